// The fitted linear model, its batch prediction and single predictions from a
// sealed model file.
#pragma once

#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"

namespace predict {

// What the learner sees of a fitted model.
class Predict {
 public:
  virtual ~Predict() = default;
  // Number of rows PredictValues delivers.
  virtual std::size_t PredictLength() const = 0;
  // One value per row of the rows to predict, in row order, replacing the sink's
  // content; with donorm 1 each row is normalised with the model's means and
  // ranges first. The rows themselves are left as they are.
  virtual void PredictValues(std::vector<double>& sink, int donorm) const = 0;
};

struct predictSlice final : Predict {
  std::vector<double> Theta;                // intercept, then one weight per input column
  std::vector<double> M;                    // column means of the training rows
  std::vector<double> S;                    // column ranges of the training rows
  const base::Rows* predictData = nullptr;  // the rows to predict; never stored

  std::size_t PredictLength() const override {
    return predictData == nullptr ? 0 : predictData->size();
  }
  void PredictValues(std::vector<double>& sink, int donorm) const override;
};

// The stored text: {"Theta": [...], "M": [...], "S": [...]} indented one blank
// per level. A value that is not a finite number cannot be encoded.
kova::Result<std::string> MarshalModel(const predictSlice& model);
// Reads a stored text; "Theta", "M" and "S" must be arrays of numbers of
// matching lengths.
kova::Result<predictSlice> UnmarshalModel(const std::string& text);

// Opens the sealed model of <key> in the models folder (usedeploy 0) or
// "<cwd>/deploy/<key>" once; the returned callable predicts one input text
// ("v1,v2,..."; a piece that is not a number counts as 0). An input with more
// or fewer values than the model has columns is an error with value -1.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);

// The same predictor kept open between requests, with the form that predicts
// rows already read as numbers.
kova::Result<base::SharedModel> OpenShared(const std::string& model_key, int usedeploy);

// OpenPredictor and one call; value -1 on error.
base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy);

}  // namespace predict
