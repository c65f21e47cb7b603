/*
 * Presents the neural network to the learner table as one class without fields of its own. Its
 * constructor hands the base the roles for both tasks, and its overrides pass training and
 * prediction on to functions declared elsewhere. Only Explain does its work here, by loading the
 * stored model.
 */
#include "neuralnet/network_learner.h"

#include "neuralnet/neuralkov.h"

namespace neuralkov {
namespace {

// The network's modes: regression, and binary classification answering class 1's probability.
constexpr int kRegressionMode = 4;
constexpr int kBinaryMode = 1;

class Network final : public base::Learner {
 public:
  // Preferred on ties in classification.
  Network()
      : Learner({.name = "neural network",
                 .regression = base::TaskRole{.suffix = kSuffix,
                                              .choice_rank = 3,
                                              .skip_context = "Runallxp Skipping Neural networks - ",
                                              .skip_context_streaming = "Runallxp Skipping Neural Networks - "},
                 .classification = base::TaskRole{
                     .suffix = kSuffix,
                     .choice_rank = 0,
                     .skip_context = "Runall Logisticregression skipping logisticregression NN- "}}) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    // Every task other than classification trains in the regression mode.
    const int mode = q.task == base::Task::kClassification ? kBinaryMode : kRegressionMode;
    return Run(q.data.xall, q.data.yall, q.data.XTest, q.data.YTest, q.data.XTrain, q.filename,
               q.depvar, q.modelruns, q.totruns, mode, q.metric, q.context);
  }
  // One kind serves both tasks, since both roles above carry the same kSuffix.
  std::vector<base::ModelKind> Kinds() const override {
    return {{kSuffix, PredictSarvo, OpenPredictor, base::AnswerKind::kPrediction,
             "sarvopredict Neural Net predict error - ", OpenShared, true}};
  }
  kova::Status Explain(const std::string& path, const std::vector<std::string>&,
                       kova::json::Json& out) const override {
    // The model is loaded in full just to report its layout. A failed read returns before out is
    // touched.
    auto n = readModel(path);
    if (!n.ok()) return n.error();
    out["Kind"] = "network";
    out["Layout"] = n->config().Layout;
    return kova::Status::Ok();
  }
};

}  // namespace

const base::Learner& NetworkLearner() { return base::TheLearner<Network>(); }

}  // namespace neuralkov
