// Gradient boosting of expression programs: an additive model that starts at the
// target mean and, round by round, moves against a program fitted to the loss
// gradients, with a line-searched step, early stopping and best-round trimming.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "common/result.h"
#include "engine/symreg/gp.h"
#include "engine/symreg/metrics/metrics.h"
#include "engine/symreg/op/op.h"
#include "engine/symreg/program.h"

namespace meta {

// Finds a step length for a function of the step.
class LineSearcher {
 public:
  virtual ~LineSearcher() = default;
  virtual double Solve(const std::function<double(double)>& f) const = 0;
};

// Golden-section search on [Min, Max] to within Tol.
class GoldenLineSearch final : public LineSearcher {
 public:
  GoldenLineSearch(double min, double max, double tol) : Min(min), Max(max), Tol(tol) {}
  double Solve(const std::function<double(double)>& f) const override;
  double Min, Max, Tol;
};

class GradientBoosting {
 public:
  symreg::GPConfig GPConfig;
  unsigned NRounds = 0;
  unsigned NEarlyStoppingRounds = 0;
  double LearningRate = 0;
  std::shared_ptr<const meta::LineSearcher> LineSearcher;  // null: step 1
  metrics::DiffMetricPtr Loss;
  double RowSampling = 1, ColSampling = 1;
  std::vector<symreg::Program> Programs;
  std::vector<double> Steps;
  std::vector<std::vector<int64_t>> UsedCols;  // empty unless columns are sampled
  std::vector<double> ValScores, TrainScores;
  double YMean = 0;
  bool UseBestRounds = false;
  unsigned MonitorEvery = 1;
  std::shared_ptr<kova::RandomSource> RNG;
  // Rounds the last fit made (early stopping may end it before NRounds); not stored.
  unsigned RoundsRun = 0;

  // Validation data (XVal, YVal) is optional: empty YVal means none.
  kova::Status Fit(const op::Columns& X, const std::vector<double>& Y,
                   const std::vector<double>& W, const op::Columns& XVal,
                   const std::vector<double>& YVal, const std::vector<double>& WVal,
                   bool verbose);
  kova::Result<std::vector<double>> Predict(const op::Columns& X, bool proba) const;

  // Stored form; scores or steps that are not finite cannot be written.
  kova::Result<kova::json::Json> MarshalJSON() const;
  // Reads a stored model (prediction only); on failure the model is unchanged.
  kova::Status UnmarshalJSON(const kova::json::Json& j);
};

GradientBoosting NewGradientBoosting(const symreg::GPConfig& conf, unsigned nRounds,
                                     unsigned nEarlyStoppingRounds, double learningRate,
                                     std::shared_ptr<const LineSearcher> lineSearcher,
                                     metrics::DiffMetricPtr loss, double rowSampling,
                                     double colSampling, bool useBestRounds,
                                     unsigned monitorEvery,
                                     std::shared_ptr<kova::RandomSource> rng);

// "The '%s' metric can't be used for gradient boosting because it is not differentiable"
kova::Error errNotDifferentiable(const std::string& metric_name);

}  // namespace meta
