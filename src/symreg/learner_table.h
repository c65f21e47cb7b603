// The regression learners as data: the driver runs and chooses through these rows.
#pragma once

#include <string>
#include <vector>

#include "base/learner.h"

namespace symreg {

struct RegressionLearner {
  std::string suffix;             // "_jsonlgr", ...
  int choice_rank = 0;            // lower is preferred on ties
  bool streaming = true;          // runs in streaming trainings
  bool announces_double = false;  // streaming: keeps the doubled total of runs
  bool simple_when_streaming = false;
  // Skip line when the learner fails: ERROR when not streaming, WARN when streaming.
  std::string skip_context;
  std::string skip_context_streaming;
  base::TrainFn train;
  std::string group = base::kDefaultGroup;  // runs when a training names this group
};

// Rows in run order.
const std::vector<RegressionLearner>& RegressionLearners();

// A successful learner's place in the preference order and its accuracy.
struct Choice {
  int rank;
  double accuracy;
};

// Index of the chosen model: the most preferred one unless a later one in the
// preference order is strictly more accurate. `choices` must not be empty.
size_t ChooseModel(const std::vector<Choice>& choices);


}  // namespace symreg
