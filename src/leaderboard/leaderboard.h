// Every learner that took part in a training, with its scores on the test rows (and,
// when validation rows chose, "ChoiceRows" and each entry's "ValidationScore").
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/learner.h"
#include "base/observer.h"
#include "common/json.h"
#include "common/result.h"

namespace leaderboard {

using Scores = std::vector<std::pair<std::string, double>>;  // name, value (NaN: undefined)

// R^2, RMSE and MAE of predictions against actuals.
Scores RegressionScores(const std::vector<double>& actual, const std::vector<double>& predicted);
// Accuracy (threshold 0.5), log loss and the area under the ROC curve of
// probabilities of class 1 against 0/1 actuals.
Scores ClassificationScores(const std::vector<double>& actual,
                            const std::vector<double>& probability);

struct Entry {
  std::string learner;  // suffix
  std::string model_key;
  bool failed = false;
  std::string error;
  double score = -1;  // what the driver chose by
  Scores metrics;
  int runs = 0;
  double fit_seconds = 0;
};

// Gathers the entries while a training runs.
class Collector : public base::TrainingObserver {
 public:
  void TrainingStarted(const base::Dataset& data, bool classify, int learners) override;
  void LearnerFinished(const base::LearnerOutcome& outcome) override;

  std::vector<Entry> Entries() const;
  bool classify() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> actual_;
  bool classify_ = false;
  std::vector<Entry> entries_;
};

// The board of a committed training; `chosen` is the model key the record names.
// `metric` is the request's name of the choice metric ("rmse", "auc", ...): when it
// is not the kind's default, "ChoiceMetric" names it and each "Score" is that
// metric's value, taken from the driver's `learners` (else the entry's Metrics).
kova::json::Json ToJson(const std::string& algokey, const std::string& chosen, bool classify,
                        const std::vector<Entry>& entries, const std::string& metric = "",
                        const std::vector<base::TrainResult>& learners = {});

inline constexpr const char* kFolder = "leaderboard";

// "./leaderboard/<algokey>.json", replaced whole.
kova::Status Save(const std::string& algokey, const kova::json::Json& board);
kova::Result<kova::json::Json> Load(const std::string& algokey);

}  // namespace leaderboard
