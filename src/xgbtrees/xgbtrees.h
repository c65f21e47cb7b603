// Gradient-boosted decision trees: each model run draws its settings, boosts with
// early stopping on a validation part of the training rows and is scored on the
// test rows; the best run's model (XGBoost's JSON form) is sealed as
// "./models/" + stem + "_jsonxgr" (regression) or "_jsonxgc" (0/1 classification).
#pragma once

#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/random.h"
#include "common/result.h"
#include "modelscore/modelscore.h"

namespace xgbtrees {

inline constexpr const char* kRegressionSuffix = "_jsonxgr";
inline constexpr const char* kClassificationSuffix = "_jsonxgc";

// The learner group that adds these learners to the drivers' tables.
inline constexpr const char* kGroup = "trees";

using Task = base::Task;

// One run's drawn settings.
struct Settings {
  int max_depth = 6;
  double eta = 0.1;
  double subsample = 1;
  double colsample_bytree = 1;
  double min_child_weight = 1;
  double alpha = 0;   // L1
  double lambda = 1;  // L2
  int seed = 0;
};

// Draws one run's settings from `rng`.
Settings DrawSettings(kova::RandomSource& rng);

// Boosting threads: KOVA_TREE_THREADS when it is a positive integer, at most the
// machine's cores; 1 otherwise. Trainings run side by side on request threads and
// small boosting rounds gain little from more, while busy cores make the library's
// waiting threads very slow.
int Threads();

// The test-row score the runs are chosen by (higher is better): forecast
// accuracy for regression, the share of rows on the right side of 0.5 for
// classification.
double Score(Task task, const std::vector<double>& ytrue, const std::vector<double>& ypred);

struct Trained {
  std::string model_json;  // XGBoost's JSON model text
  double accuracy = -1;
  int rounds = 0;
  Settings settings;
  int runs = 0;  // runs made: fewer than asked once a time budget is spent
};

// Runs `modelruns` runs with settings drawn from `rng` and answers the best by
// `metric` on the test rows; the task's default metric (fa, accuracy) or one of
// the other task's ranks by Score. The answer's accuracy is always Score.
// Classification needs every dependent value to be 0 or 1.
kova::Result<Trained> TrainBest(Task task, const base::Rows& xtrain,
                                const std::vector<double>& ytrain, const base::Rows& xtest,
                                const std::vector<double>& ytest, int modelruns,
                                kova::RandomSource& rng,
                                modelscore::Metric metric = modelscore::Metric::kFa,
                                const base::TrainingContext& context = {});

// TrainBest with the context's random stream, the best model sealed under the
// training file's stem and the task's suffix.
base::TrainResult Run(Task task, const base::Dataset& data, const std::string& filepath,
                      int modelruns, modelscore::Metric metric = modelscore::Metric::kFa,
                      const base::TrainingContext& context = {});

// A model held in memory (XGBoost's JSON text) as a row predictor.
kova::Result<base::RowPredictor> PredictorFromJson(const std::string& model_json);

// Opens the sealed model once; the callable predicts one input text ("v1,v2,...";
// a piece that is not a number counts as 0; the count must be the model's).
// Classification models answer the probability of class 1.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);

// OpenPredictor and one call; value -1 on error.
base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy);

}  // namespace xgbtrees
