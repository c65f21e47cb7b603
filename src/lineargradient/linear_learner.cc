/*
 * Offers linear gradient as a learner for regression. Fit passes the training request on to Run,
 * Kinds names the functions that predict from a stored model, and Explain reads such a model back
 * and restates it as an intercept and one weight per input. The task role and the model kind both
 * use kModelSuffix, so they have to change together.
 */
#include "lineargradient/linear_learner.h"

#include "encryption/encryption.h"
#include "lineargradient/lineargradient.h"
#include "lineargradient/linear/predict.h"

namespace lineargradient {
namespace {

const std::string kModelSuffix = std::string("_json") + kSuffix;

class Linear final : public base::Learner {
 public:
  Linear()
      : Learner({.name = "linear gradient",
                 .regression = base::TaskRole{.suffix = kModelSuffix,
                                              .choice_rank = 2,
                                              .skip_context = "Runallxp Skipping lineargradient - ",
                                              .skip_context_streaming = "Runallxp Skipping lineargradient - ",
                                              .announces_double = true}}) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    return Run(q.data.XTrain, q.data.YTrain, q.data.XTest, q.data.YTest, q.filename, q.depvar,
               q.modelruns, q.totruns, q.context);
  }
  std::vector<base::ModelKind> Kinds() const override {
    return {{kModelSuffix, predict::PredictSarvo, predict::OpenPredictor,
             base::AnswerKind::kPrediction, "sarvopredict LGRP predict error - ",
             predict::OpenShared, false}};
  }
  kova::Status Explain(const std::string& path, const std::vector<std::string>& inputs,
                       kova::json::Json& out) const override {
    auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
    if (!text.ok()) return text.error();
    auto m = predict::UnmarshalModel(*text);
    if (!m.ok()) return m.error();
    // Stored on inputs scaled by (x - mean) / range; given back on the inputs as they come.
    double intercept = m->Theta[0];
    std::vector<double> weights;
    for (size_t i = 0; i < m->M.size(); ++i) {
      // A column with S of 0 gets weight 0, which avoids the division. With Theta {5, 4}, M {10}
      // and S {2} the weight is 4 / 2 = 2 and the intercept 5 - 2 * 10 = -15; an input of 10 gives
      // 5 in both forms.
      const double w = m->S[i] != 0 ? m->Theta[i + 1] / m->S[i] : 0;
      weights.push_back(w);
      intercept -= w * m->M[i];
    }
    out["Kind"] = "linear";
    out["Intercept"] = intercept;
    out["Coefficients"] = base::NamedCoefficients(inputs, weights);
    return kova::Status::Ok();
  }
};

}  // namespace

const base::Learner& LinearLearner() { return base::TheLearner<Linear>(); }

}  // namespace lineargradient
