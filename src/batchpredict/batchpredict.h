// Many rows through one opened model: the rows from a request body or a file, the
// predictions on both processors, and the answer as one JSON array in row order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/columns.h"
#include "base/learner.h"
#include "common/result.h"

namespace batchpredict {

// One row's input text as "/sarvopredict" takes it in "inputdata", or why the row
// cannot be one.
struct Row {
  std::string_view text;  // into the body, or into Batch::texts
  std::string error;      // not empty: the row is answered with this error
};

struct Batch {
  std::vector<Row> rows;
  // Texts built from a JSON body (CSV rows are views of the body itself); a
  // vector, so that moving the batch keeps them where the rows point.
  std::vector<char> texts;
};

// A JSON array of arrays (each inner value a number or a text holding one), or CSV:
// one row per line, values in the model's field order, no header; blank lines and
// a trailing "\r" are ignored. An error for a body that is neither. CSV rows point
// into `body`, which must outlive the batch.
kova::Result<Batch> ParseRows(std::string_view body);

// At least as many as the rows ParseRows would find, counted without parsing: the
// lines of CSV, the opening brackets of JSON but the outer one.
size_t MostRows(std::string_view body);

// Predicts every row with `model` (called from up to `threads` threads at once,
// each with its own contiguous part of the rows): rows read as numbers when the
// model has that form (a row that does not read goes through `predict` for its own
// answer), else together when it has a many-row form, else one by one.
std::vector<base::PredictResult> PredictAll(const base::SharedModel& model,
                                            const std::vector<Row>& rows, int threads = 2);
// The same, one row per call.
std::vector<base::PredictResult> PredictAll(const base::RowPredictor& predict,
                                            const std::vector<Row>& rows, int threads = 2);

// The value as "/sarvopredict" answers it: rounded half away from zero to 3 places.
double Rounded(double value);

// Rows of a model kept with an input schema, encoded as its features: each good row's
// text then points into `encoded` (kept alive by the caller); a row the schema cannot
// read gets its error.
void EncodeRows(const base::InputSchema& schema, std::vector<Row>& rows, std::vector<std::string>& encoded);

// "[v1,v2,{"ERROR":"..."},...]": one entry per row, in order.
std::string RenderAnswers(const std::vector<base::PredictResult>& results);

}  // namespace batchpredict
