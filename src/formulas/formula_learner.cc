/*
 * Registers the formula search as a learner with a regression role, by forwarding training,
 * prediction and description to the functions of formulas.h; the class keeps no state of its own.
 */
#include "formulas/formula_learner.h"

#include "formulas/formulas.h"

namespace formulas {
namespace {

class Formulas final : public base::Learner {
 public:
  Formulas()
      : Learner({.name = "formulas",
                 .group = kGroup,
                 .regression = base::TaskRole{.suffix = kSuffix,
                                              .choice_rank = 6,
                                              .skip_context = "Runallxp Skipping formulas - ",
                                              .skip_context_streaming = "Runallxp Skipping formulas - "}}) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    return Run(q.data, q.filename, q.modelruns, q.context);
  }
  std::vector<base::ModelKind> Kinds() const override {
    // One model kind with two ways to predict: OpenPredictor loads the model once and answers many
    // rows from it, while Predict takes a model key and a single row.
    return {{kSuffix, Predict, OpenPredictor, base::AnswerKind::kPrediction,
             "sarvopredict Formulas predict error - ", nullptr, false}};
  }
  kova::Status Explain(const std::string& path, const std::vector<std::string>& inputs,
                       kova::json::Json& out) const override {
    return Describe(path, inputs, out);
  }
};

}  // namespace

const base::Learner& FormulaLearner() { return base::TheLearner<Formulas>(); }

}  // namespace formulas
