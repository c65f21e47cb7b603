/*
 * Plugs ridge regression into the shared learner interface: training and prediction are handed on
 * to Run, PredictSarvo and OpenPredictor, while Explain reads the sealed model itself.
 */
#include "ridgereg/ridge_learner.h"

#include "ridgereg/ridgereg.h"

namespace ridgereg {
namespace {

// Comes to "_jsonrdg". The constructor and Kinds both give it out, so it has to match the ending
// of the keys that Run seals.
const std::string kModelSuffix = std::string("_json") + kSuffix;

class Ridge final : public base::Learner {
 public:
  Ridge()
      : Learner({.name = "ridge",
                 .regression = base::TaskRole{.suffix = kModelSuffix,
                                              .choice_rank = 4,
                                              .skip_context = "Runallxp Skipping Ridge Regressions - ",
                                              .skip_context_streaming = "Runallxp Skipping Ridge regression - "}}) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    return Run(q.data.XTrain, q.data.YTrain, q.data.XTest, q.data.YTest, q.filename, q.depvar,
               q.modelruns, q.context);
  }
  std::vector<base::ModelKind> Kinds() const override {
    return {{kModelSuffix, PredictSarvo, OpenPredictor, base::AnswerKind::kPrediction,
             "sarvopredict Ridge regression predict error - ", nullptr, false}};
  }
  kova::Status Explain(const std::string& path, const std::vector<std::string>& inputs,
                       kova::json::Json& out) const override {
    // The model is read before out is touched, so a failure leaves out as it was.
    auto stored = readModel(path);
    if (!stored.ok()) return stored.error();
    out["Kind"] = "ridge";
    // A model stored without an intercept reports 0, which adds nothing to a prediction.
    out["Intercept"] = stored->intercept.value_or(0.0);
    out["Coefficients"] = base::NamedCoefficients(inputs, stored->coefficients);
    return kova::Status::Ok();
  }
};

}  // namespace

const base::Learner& RidgeLearner() { return base::TheLearner<Ridge>(); }

}  // namespace ridgereg
