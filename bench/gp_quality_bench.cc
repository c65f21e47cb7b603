// Quality of the genetic-programming learner on data from known formulas: each
// benchmark draws 1,000 rows, trains on the first 750 as the learner does (several
// model runs with freshly drawn settings, best by forecast accuracy on the test
// rows), and reports the test R² and the simplified formula it found.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algoutils/accuracy.h"
#include "common/random.h"
#include "engine/evolve/pool.h"
#include "engine/symreg/gp.h"
#include "engine/symreg/metrics/metrics.h"
#include "symreg/adaptor.h"

namespace {

constexpr int kRows = 1000;
constexpr int kTrain = 750;
constexpr int kModelRuns = 4;

using Formula = double (*)(double, double, double);

double R2(const std::vector<double>& y, const std::vector<double>& p) {
  return metrics::R2().Apply(y, p).score;
}

// kRows rows of y = f(a, b, c) with a, b, c uniform in [-3, 3); the first kTrain train.
struct Data {
  op::Columns X = op::Columns(3), XTest = op::Columns(3);
  std::vector<double> Y, YTest;
};

Data MakeData(Formula f) {
  kova::Rng data_rng(2024);
  Data d;
  for (int i = 0; i < kRows; ++i) {
    const double a = data_rng.Float64() * 6 - 3;
    const double b = data_rng.Float64() * 6 - 3;
    const double c = data_rng.Float64() * 6 - 3;
    auto& x = i < kTrain ? d.X : d.XTest;
    x[0].push_back(a);
    x[1].push_back(b);
    x[2].push_back(c);
    (i < kTrain ? d.Y : d.YTest).push_back(f(a, b, c));
  }
  return d;
}

void Quality(benchmark::State& state, Formula f) {
  const auto [X, XTest, Y, YTest] = MakeData(f);
  auto pool = std::make_shared<evolve::ThreadPool>();
  const symreg::SettingDraws draws = symreg::ContextDraws();
  double best_r2 = 0, top_r2 = -INFINITY;
  std::string formula;
  for (auto _ : state) {
    double best_acc = -INFINITY;
    for (int run = 0; run < kModelRuns; ++run) {
      symreg::GPConfig conf = symreg::NewDefaultGPConfig(draws);
      conf.Pool = pool;
      auto gp = symreg::NewGP(conf);
      if (!gp.ok()) continue;
      (void)gp->Fit(X, Y, {}, {}, {}, {}, false);
      auto pred = gp->Predict(XTest, false);
      if (!pred.ok()) continue;
      const double acc = algoutils::Forecastaccuracy(YTest, *pred);
      top_r2 = std::max(top_r2, R2(YTest, *pred));
      if (acc > best_acc) {
        best_acc = acc;
        best_r2 = R2(YTest, *pred);
        formula = op::Simplify(gp->BestProgram()->Op)->String();
      }
    }
  }
  // test_r2: the run the learner would keep (best forecast accuracy);
  // top_r2: the best of all runs.
  state.counters["test_r2"] = best_r2;
  state.counters["top_r2"] = top_r2;
  state.SetLabel(formula);
}

// One boosting run of the boosting learner (freshly drawn settings), validated on
// the test rows as the learner does.
void Boosting(benchmark::State& state, Formula f) {
  const auto [X, XTest, Y, YTest] = MakeData(f);
  double r2 = 0;
  size_t rounds = 0;
  for (auto _ : state) {
    symreg::BoostingSettings cmd = symreg::DrawBoostingSettings();
    cmd.pool = std::make_shared<evolve::ThreadPool>();
    auto done = cmd.FitBoosting("bench.csv", "y", X, Y, XTest, YTest);
    if (!done.ok()) continue;
    r2 = R2(YTest, *done->model->Predict(XTest, false));
    rounds = done->model->Programs.size();
  }
  state.counters["test_r2"] = r2;
  state.counters["rounds_kept"] = static_cast<double>(rounds);
}

void BM_BoostingSquareMinusHalf(benchmark::State& s) {
  Boosting(s, [](double a, double b, double) { return a * a - b / 2; });
}
void BM_BoostingRational(benchmark::State& s) {
  Boosting(s, [](double a, double b, double) { return (a + 1) / (b * b + 1); });
}

void BM_ProductPlusVariable(benchmark::State& s) {
  Quality(s, [](double a, double b, double c) { return a * b + c; });
}
void BM_SquareMinusHalf(benchmark::State& s) {
  Quality(s, [](double a, double b, double) { return a * a - b / 2; });
}
void BM_Rational(benchmark::State& s) {
  Quality(s, [](double a, double b, double) { return (a + 1) / (b * b + 1); });
}

BENCHMARK(BM_ProductPlusVariable)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SquareMinusHalf)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rational)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostingSquareMinusHalf)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostingRational)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
