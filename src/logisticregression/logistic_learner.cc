/*
 * Adapts logistic regression to the shared learner interface. Training, prediction and opening a
 * model are forwarded to Run, Predict and OpenPredictor, while Explain reads a sealed model and
 * reports its weights under the input names. The same suffix constant marks both the training role
 * and the stored model kind, which ties a trained model to the functions that read it.
 */
#include "logisticregression/logistic_learner.h"

#include "logisticregression/learner.h"

namespace logisticregression {
namespace {

class Logistic final : public base::Learner {
 public:
  Logistic()
      : Learner({.name = "logistic regression",
                 .classification = base::TaskRole{
                     .suffix = kSuffix,
                     .choice_rank = 1,
                     .skip_context = "Runall Logisticregression skipping logisticregression - "}}) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    return Run(q.data.XTrain, q.data.YTrain, q.data.XTest, q.data.YTest, q.modelruns, q.filename,
               q.fixed_boundary, q.context);
  }
  std::vector<base::ModelKind> Kinds() const override {
    return {{kSuffix, Predict, OpenPredictor, base::AnswerKind::kPredictionLog,
             "sarvopredict LogisticPredict error - ", nullptr, false}};
  }
  kova::Status Explain(const std::string& path, const std::vector<std::string>& inputs,
                       kova::json::Json& out) const override {
    auto j = base::ReadSealedJson(path);
    if (!j.ok()) return j.error();
    const kova::json::Json params =
        j->is_object() && j->contains("Parameters") ? (*j)["Parameters"] : *j;
    std::vector<double> theta;
    if (params.is_array()) {
      for (const auto& v : params)
        if (v.is_number()) theta.push_back(v.get<double>());
    }
    // The check guards theta[0] and theta.begin() + 1 below, and out is still untouched if it
    // fails. Parameters {0.5, 2, -1} give the intercept 0.5 and the coefficients {2, -1}.
    if (theta.empty()) return kova::MakeError("the logistic model holds no parameters");
    out["Kind"] = "logistic";
    out["Intercept"] = theta[0];
    out["Coefficients"] =
        base::NamedCoefficients(inputs, std::vector<double>(theta.begin() + 1, theta.end()));
    out["Note"] = "weights of the inputs after each row is scaled to unit range";
    return kova::Status::Ok();
  }
};

}  // namespace

const base::Learner& LogisticLearner() { return base::TheLearner<Logistic>(); }

}  // namespace logisticregression
