/*
 * Enters the boosted-trees model in the learner table for regression and classification. Fit
 * passes the request on with its task, which tells the two apart; both suffixes share one
 * predictor and differ in the kind of answer they give. Explain reads the sealed JSON and reports
 * the number of trees and the objective.
 */
#include "xgbtrees/trees_learner.h"

#include <cstdlib>

#include "xgbtrees/xgbtrees.h"

namespace xgbtrees {
namespace {

class Trees final : public base::Learner {
 public:
  // Belongs to its own group, so it runs when a training names that group. The ranks count
  // separately for each task: 5 among regressions, 2 among classifications.
  Trees()
      : Learner({.name = "trees",
                 .group = kGroup,
                 .regression = base::TaskRole{.suffix = kRegressionSuffix,
                                              .choice_rank = 5,
                                              .skip_context = "Runallxp Skipping trees - ",
                                              .skip_context_streaming = "Runallxp Skipping trees - "},
                 .classification = base::TaskRole{
                     .suffix = kClassificationSuffix,
                     .choice_rank = 2,
                     .skip_context = "Runall Logisticregression skipping trees - "}}) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    return Run(q.task, q.data, q.filename, q.modelruns, q.metric, q.context);
  }
  std::vector<base::ModelKind> Kinds() const override {
    return {{kRegressionSuffix, Predict, OpenPredictor, base::AnswerKind::kPrediction,
             "sarvopredict Trees predict error - ", nullptr, false},
            {kClassificationSuffix, Predict, OpenPredictor, base::AnswerKind::kPredictionLog,
             "sarvopredict Trees predict error - ", nullptr, false}};
  }
  kova::Status Explain(const std::string& path, const std::vector<std::string>&,
                       kova::json::Json& out) const override {
    auto j = base::ReadSealedJson(path);
    if (!j.ok()) return j.error();
    using kova::json::Json;
    // The library keeps its counts as texts.
    const Json learner = j->value("learner", Json::object());
    // Each level falls back to an empty object, so a model without one of these keys reports 0
    // trees or an empty objective and does not fail.
    const Json booster = learner.value("gradient_booster", Json::object());
    const Json param =
        booster.value("model", Json::object()).value("gbtree_model_param", Json::object());
    out["Kind"] = "trees";
    // Read as text and then converted: "42" gives 42, and a text that is no number gives 0.
    out["Trees"] = std::atoi(param.value("num_trees", "0").c_str());
    out["Objective"] = learner.value("objective", Json::object()).value("name", "");
    return kova::Status::Ok();
  }
};

}  // namespace

const base::Learner& TreesLearner() { return base::TheLearner<Trees>(); }

}  // namespace xgbtrees
