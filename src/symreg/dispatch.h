// The prediction dispatch table: which learner answers a model key, by the
// suffix that ends the key, tested in order.
#pragma once

#include <string>
#include <vector>

#include "base/learner.h"

namespace symreg {

enum class AnswerKind { kPrediction, kPredictionLog };

struct DispatchRow {
  std::vector<std::string> contains;  // the key ends with any of these
  base::PredictFn predict;            // single-row prediction operation
  base::OpenFn open;                  // open once, predict many rows
  AnswerKind answer;
  std::string error_context;          // ERROR line context on failure
  // Open for many threads and many requests; empty when `open`'s predictor is
  // already safe to share and opening leaves no trace besides console lines.
  base::ShareFn share;
};

// The rows in the order they are tested.
const std::vector<DispatchRow>& DispatchTable();

// The first row one of whose texts ends the model key; nullptr when none does.
const DispatchRow* FindDispatch(const std::string& model_key);

}  // namespace symreg
