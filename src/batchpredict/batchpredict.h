// Many rows through one opened model: the rows from a request body or a file, the
// predictions on both processors, and the answer as one JSON array in row order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/learner.h"
#include "common/result.h"

namespace batchpredict {

// One row's input text as "/sarvopredict" takes it in "inputdata", or why the row
// cannot be one.
struct Row {
  std::string text;
  std::string error;  // not empty: the row is answered with this error
};

// A JSON array of arrays (each inner value a number or a text holding one), or CSV:
// one row per line, values in the model's field order, no header; blank lines and
// a trailing "\r" are ignored. An error for a body that is neither.
kova::Result<std::vector<Row>> ParseRows(std::string_view body);

// Predicts every row with `predict` (called from up to `threads` threads at once,
// each with its own contiguous part of the rows).
std::vector<base::PredictResult> PredictAll(const base::RowsPredictor& predict,
                                            const std::vector<Row>& rows, int threads = 2);
// The same, one row per call.
std::vector<base::PredictResult> PredictAll(const base::RowPredictor& predict,
                                            const std::vector<Row>& rows, int threads = 2);

// The value as "/sarvopredict" answers it: rounded half away from zero to 3 places.
double Rounded(double value);

// "[v1,v2,{"ERROR":"..."},...]": one entry per row, in order.
std::string RenderAnswers(const std::vector<base::PredictResult>& results);

}  // namespace batchpredict
