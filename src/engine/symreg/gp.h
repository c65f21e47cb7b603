// The genetic-programming estimator: fits one expression program to data by the
// evolutionary search, optionally tunes its constants with CMA-ES, and predicts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/random.h"
#include "common/result.h"
#include "engine/evolve/ga.h"
#include "engine/evolve/pool.h"
#include "engine/symreg/metrics/metrics.h"
#include "engine/symreg/op/op.h"
#include "engine/symreg/program.h"

namespace symreg {

struct GPConfig {
  metrics::MetricPtr LossMetric;
  metrics::MetricPtr EvalMetric;  // null: the loss metric
  double ParsimonyCoeff = 0;
  bool PolishBest = false;
  std::string Funcs;
  double ConstMin = 0, ConstMax = 0;
  double PConst = 0, PFull = 0, PLeaf = 0;
  unsigned MinHeight = 0, MaxHeight = 0;
  // Offspring taller than this are dropped for their parent; 0: no limit.
  unsigned MaxOffspringHeight = 0;
  unsigned NPopulations = 1, NIndividuals = 0, NGenerations = 0;
  double PHoistMutation = 0, PSubtreeMutation = 0, PPointMutation = 0;
  double PointMutationRate = 0;
  double PSubtreeCrossover = 0;
  // The search ends once this many generations in a row have not lowered the best
  // fitness by more than a relative StallGain (0: 1e-6); 0: every generation runs.
  unsigned NStallGenerations = 0;
  double StallGain = 0;
  // Asked before each generation after the first (and before polishing): true ends
  // the search with the best program so far, as a spent time budget asks. Empty: never.
  std::function<bool()> Stop;
  // Polishing ends once its best error has not fallen by more than this fraction of
  // itself over its history window; 0: a millionth.
  double PolishStall = 0;
  // Source of the search and of polishing; null: the search seeds from the clock.
  std::shared_ptr<kova::RandomSource> RNG;
  // Without RNG: the seed of the search (unset: the clock); polishing keeps its fixed seed.
  std::optional<int64_t> SearchSeed;
  // Worker threads for evaluation, shared across fits; null: one pool per search.
  std::shared_ptr<evolve::ThreadPool> Pool;
  // Asked before each batch of evaluations (a generation, a round of constant
  // tuning): false keeps it on the calling thread. Empty: spread when worth it.
  std::function<bool()> Spread;
};

// Where the randomised configurations draw from: an index source and the two list
// helpers (the learners pass the process-wide source and the clock-seeded helpers;
// tests pass fixed ones).
struct SettingDraws {
  kova::RandomSource* rng = nullptr;
  // The integers min..max, each once, in some order.
  std::function<std::vector<int64_t>(int64_t min, int64_t max)> RandInts;
  // n floats in [min, max).
  std::function<std::vector<double>(double min, double max, int n)> RandFloats;
};

// True (stop), asked before each generation, once `patience` generations in a row
// have not lowered the best fitness by more than `min_gain` of itself (0: 1e-6): a
// search that has settled rarely moves again, and its best program is kept either way.
std::function<bool(const evolve::GA&)> StallStop(unsigned patience, double min_gain);

// Randomised settings for one model run, drawn in a fixed order.
GPConfig NewDefaultGPConfig(const SettingDraws& draws);
// Small, fast settings: 5 individuals, 1 generation, trees of height 1 to 3.
GPConfig NewDefaultGPConfigSimple(const SettingDraws& draws);

// "The GP has not been trained yet"
extern const char* const kErrNotTrained;

class GP {
 public:
  GPConfig Config;
  metrics::MetricPtr EvalMetric;  // the metrics actually used
  metrics::MetricPtr LossMetric;  // lower is better (bigger-is-better ones negated)
  evolve::GA GA;
  unsigned nClasses = 0;
  // Generations the last fit made (fewer than NGenerations when it stalled).
  unsigned GenerationsRun = 0;
  // Validation data: kept, not used by the estimator.
  op::Columns XVal;
  std::vector<double> YVal, WVal;

  // Settings, training data, function tables and variation operators shared with
  // every program of the search.
  const ProgramContext& Context() const { return *ctx_; }

  kova::Status Fit(const op::Columns& X, const std::vector<double>& Y,
                   const std::vector<double>& W, const op::Columns& XVal,
                   const std::vector<double>& YVal, const std::vector<double>& WVal,
                   bool verbose);
  kova::Result<Program> BestProgram() const;
  kova::Result<std::vector<double>> Predict(const op::Columns& X, bool proba) const;
  kova::Result<double> PredictPartial(const std::vector<double>& x, bool proba) const;
  // The configuration, one "label: value" line per setting.
  std::string String() const;

 private:
  friend kova::Result<GP> NewGP(const GPConfig& config);
  kova::Status polishBest();

  std::shared_ptr<ProgramContext> ctx_;
};

kova::Result<GP> NewGP(const GPConfig& config);

// Console progress display started for the length of a verbose fit. Bars may be
// added while it runs; with none it shows nothing.
class ProgressDisplay {
 public:
  ProgressDisplay() = default;
  ~ProgressDisplay() { Stop(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Start() { running_ = true; }
  // Shows the final state of every bar once and ends the display.
  void Stop();
  // A bar with a label; returns its number for Set.
  size_t AddBar(std::string label, double total);
  void Set(size_t bar, double done);
  bool running() const { return running_; }

 private:
  struct Bar {
    std::string label;
    double total = 0, done = 0;
  };
  bool running_ = false;
  std::vector<Bar> bars_;
};

}  // namespace symreg
