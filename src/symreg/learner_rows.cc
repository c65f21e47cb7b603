// Each learner's row for the regression driver and the prediction dispatch.
#include "symreg/learner_rows.h"

#include "lineargradient/lineargradient.h"
#include "lineargradient/linear/predict.h"
#include "logisticregression/learner.h"
#include "logisticregression/runall.h"
#include "neuralnet/neuralkov.h"
#include "ridgereg/ridgereg.h"
#include "symreg/adaptor.h"
#include "xgbtrees/xgbtrees.h"

namespace symreg {

// Built on the first call and kept for the life of the process, so references to its rows stay
// valid. RegressionRows builds a new vector on each call.
const std::vector<RegressionLearner>& RegressionLearners() {
  static const std::vector<RegressionLearner> rows = RegressionRows();
  return rows;
}

// Run order: linear gradient, programs, boosting, network, ridge, then the trees
// (their own group). Preference on ties: programs, boosting, linear gradient,
// network, ridge, trees.
std::vector<RegressionLearner> RegressionRows() {
  // Each block fills one row and moves it in, so the order of the blocks is the run order. The
  // `train` functions capture nothing; they only pick from the request the arguments their learner
  // takes, in that learner's own order.
  std::vector<RegressionLearner> rows;
  {
    RegressionLearner r;
    r.suffix = "_jsonlgr";
    // Ranks are independent of position, and the lower one is preferred on a tie: this row runs
    // first, yet gives way to the programs (0) and boosting (1).
    r.choice_rank = 2;
    r.announces_double = true;
    r.skip_context = "Runallxp Skipping lineargradient - ";
    r.skip_context_streaming = "Runallxp Skipping lineargradient - ";
    r.train = [](const base::TrainRequest& q) {
      return lineargradient::Run(q.data.XTrain, q.data.YTrain, q.data.XTest, q.data.YTest,
                                 q.filename, q.depvar, q.modelruns, q.totruns);
    };
    rows.push_back(std::move(r));
  }
  {
    RegressionLearner r;
    r.suffix = "_jsongp";
    r.choice_rank = 0;
    r.simple_when_streaming = true;
    r.skip_context = "Runallxp Skipping SYMREG - ";
    r.skip_context_streaming = "Runallxp Skipping SYMREG - ";
    // The program learner takes its inputs by column (XCols, XTestCols), unlike the linear
    // gradient and ridge rows, which pass XTrain and XTest. Whether the small, fast settings are
    // used depends here on q.dosimple alone.
    r.train = [](const base::TrainRequest& q) {
      return symreg::Run(q.data.XCols, q.data.YTrain, q.data.XTestCols, q.data.YTest, q.filename,
                         q.depvar, q.modelruns, q.totruns, q.dosimple);
    };
    rows.push_back(std::move(r));
  }
  {
    RegressionLearner r;
    r.suffix = "_jsongb";
    r.choice_rank = 1;
    // This is the one row that turns streaming off, and the one that leaves skip_context_streaming
    // unset.
    r.streaming = false;
    r.skip_context = "Runallxp Skipping XGB - ";
    r.train = [](const base::TrainRequest& q) {
      return symreg::Rungb(q.data.XCols, q.data.YTrain, q.data.XTestCols, q.data.YTest,
                           q.filename, q.depvar, q.modelruns, q.totruns, q.mrun2);
    };
    rows.push_back(std::move(r));
  }
  {
    RegressionLearner r;
    r.suffix = "_jsonnn";
    r.choice_rank = 3;
    r.skip_context = "Runallxp Skipping Neural networks - ";
    r.skip_context_streaming = "Runallxp Skipping Neural Networks - ";
    // The argument order differs from the other learners: the full set (xall, yall) comes first,
    // then the test rows, and XTrain last, without YTrain. Swapping matrices of the same type
    // would still compile.
    r.train = [](const base::TrainRequest& q) {
      return neuralkov::Run(q.data.xall, q.data.yall, q.data.XTest, q.data.YTest, q.data.XTrain,
                            q.filename, q.depvar, q.modelruns, q.totruns, q.mode, q.metric);
    };
    rows.push_back(std::move(r));
  }
  {
    RegressionLearner r;
    r.suffix = "_jsonrdg";
    r.choice_rank = 4;
    r.skip_context = "Runallxp Skipping Ridge Regressions - ";
    r.skip_context_streaming = "Runallxp Skipping Ridge regression - ";
    r.train = [](const base::TrainRequest& q) {
      return ridgereg::Run(q.data.XTrain, q.data.YTrain, q.data.XTest, q.data.YTest, q.filename,
                           q.depvar, q.modelruns);
    };
    rows.push_back(std::move(r));
  }
  {
    RegressionLearner r;
    // PredictionRows uses the same constant, so a model stored under this suffix finds its reader.
    r.suffix = xgbtrees::kRegressionSuffix;
    r.choice_rank = 5;
    // The rows above keep the default group; the trees are set apart here, and LearnerGroups picks
    // the name up from this field.
    r.group = xgbtrees::kGroup;
    r.skip_context = "Runallxp Skipping trees - ";
    r.skip_context_streaming = "Runallxp Skipping trees - ";
    r.train = [](const base::TrainRequest& q) {
      return xgbtrees::Run(xgbtrees::Task::kRegression, q.data, q.filename, q.modelruns,
                           q.metric);
    };
    rows.push_back(std::move(r));
  }
  return rows;
}

// Starts with the default group, so the list is never empty, then adds further groups in order of
// first appearance, regression rows before classification rows. A group shared by several learners
// is listed once.
std::vector<std::string> LearnerGroups() {
  std::vector<std::string> groups = {base::kDefaultGroup};
  auto add = [&groups](const std::string& g) {
    if (!base::InGroups(g, groups)) groups.push_back(g);
  };
  for (const auto& r : RegressionLearners()) add(r.group);
  for (const auto& r : logisticregression::ClassificationLearners()) add(r.group);
  return groups;
}

// FindDispatch returns the first row whose text ends the key, so a suffix that is itself the
// ending of another must come after it. A key "a_jsongp_jsonrdg" goes to ridge, since only the
// ending counts. A learner added to RegressionRows needs its suffix here as well, or its models
// find no row.
std::vector<DispatchRow> PredictionRows() {
  // Both program suffixes share one row because the flavor stored in the file tells the two kinds
  // of model apart. Rows that stop after the error text leave `share` empty. The logistic and tree
  // classification rows are the ones that answer with kPredictionLog.
  return {
      {{"_jsongb", "_jsongp"}, symreg::Predict, symreg::OpenPredictor, AnswerKind::kPrediction,
       "sarvopredict Predict error - ", symreg::OpenShared},
      {{"_jsonlgt"}, logisticregression::Predict, logisticregression::OpenPredictor,
       AnswerKind::kPredictionLog, "sarvopredict LogisticPredict error - "},
      {{"_jsonlgr"}, predict::PredictSarvo, predict::OpenPredictor, AnswerKind::kPrediction,
       "sarvopredict LGRP predict error - ", predict::OpenShared},
      {{"_jsonnn"}, neuralkov::PredictSarvo, neuralkov::OpenPredictor, AnswerKind::kPrediction,
       "sarvopredict Neural Net predict error - ", neuralkov::OpenShared},
      {{"_jsonrdg"}, ridgereg::PredictSarvo, ridgereg::OpenPredictor, AnswerKind::kPrediction,
       "sarvopredict Ridge regression predict error - "},
      {{xgbtrees::kRegressionSuffix}, xgbtrees::Predict, xgbtrees::OpenPredictor,
       AnswerKind::kPrediction, "sarvopredict Trees predict error - "},
      {{xgbtrees::kClassificationSuffix}, xgbtrees::Predict, xgbtrees::OpenPredictor,
       AnswerKind::kPredictionLog, "sarvopredict Trees predict error - "},
  };
}

}  // namespace symreg
