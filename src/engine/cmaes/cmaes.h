// Covariance matrix adaptation evolution strategy, kept in Cholesky form: the
// covariance is never stored, only a lower-triangular factor A with C = A·Aᵀ,
// updated by rank-one Cholesky updates. Used to tune the constants of programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace cmaes {

// Permuted congruential generator with a 128-bit state given as two words; the
// minimiser owns one so that its draws never touch any other source.
class Pcg {
 public:
  Pcg(uint64_t hi, uint64_t lo);
  uint64_t Uint64();
  double Float64();      // uniform in [0, 1)
  double NormFloat64();  // standard normal
  // The next count standard normals: the values count calls of NormFloat64 give,
  // drawn in batches so that the logarithms and roots of several pairs overlap.
  void NormFloat64s(double* out, size_t count);

 private:
  unsigned __int128 state_;
  bool has_spare_ = false;
  double spare_ = 0;
};

// Objective: lower is better. NaN counts as +inf.
using Objective = std::function<double(const std::vector<double>&)>;
// Evaluates a whole generation at once (fs[k] = f(xs[k])), so callers can spread
// the work over threads; fs arrives sized to xs.
using BatchObjective =
    std::function<void(const std::vector<std::vector<double>>& xs, std::vector<double>& fs)>;

struct Settings {
  // Offspring per generation; 0 means 4 + floor(3 ln n).
  int population = 0;
  // Initial global step size, relative to the per-coordinate scale below.
  double initial_step = 0.3;
  // The initial factor is diag(max(|x0_i|, min_scale)), so large constants
  // are explored on their own scale.
  double min_scale = 1.0;
  // Stopping rules (the first that holds ends the run).
  // 0 means 100 + 150 (n+3)^2 / sqrt(population).
  int64_t max_iterations = 0;
  // Objective evaluations; 0 means no limit besides max_iterations. The default
  // keeps a tuning run comparable in cost to a typical search it follows.
  int64_t max_evaluations = 10000;
  // Best values of the recent history and of the current generation all within this.
  double tol_fun = 1e-12;
  // Every coordinate's standard deviation and path below tol_x times the initial step.
  double tol_x = 1e-12;
  // Objective value at or below which the run stops (minus infinity: never).
  double stop_fitness = -1e300;
  // The run stops once the best value found has not fallen by more than this
  // fraction of itself over the last 10 + 30 n / population generations
  // (0: never on this account).
  double tol_stall = 0;
  // Asked after each generation: true ends the run with the best found so far (a
  // spent time budget). Empty: never.
  std::function<bool()> stop;
};

enum class StopReason {
  kMaxIterations,
  kMaxEvaluations,
  kTolFun,
  kTolX,
  kStopFitness,
  kStalled,     // the best value stopped improving (tol_stall)
  kStopped,     // the caller's stop answered true
  kNumerical,  // the factor or the step size stopped being finite or positive
};

std::string StopReasonName(StopReason reason);

struct Outcome {
  std::vector<double> x;  // best point ever evaluated (x0 when nothing beat it)
  double f = 0;           // its objective value
  int64_t evaluations = 0;
  int64_t iterations = 0;
  StopReason reason = StopReason::kMaxIterations;
};

// Default offspring count for dimension n.
int DefaultPopulation(int n);

// Minimises f starting from x0. Fails only on unusable input: an empty or
// non-finite start point, a population below 2 or a non-positive step size.
kova::Result<Outcome> Minimize(const Objective& f, const std::vector<double>& x0,
                               const Settings& settings, Pcg& rng);
// The same search with generation-wise evaluation; identical results for the same f.
kova::Result<Outcome> Minimize(const BatchObjective& f, const std::vector<double>& x0,
                               const Settings& settings, Pcg& rng);

}  // namespace cmaes
