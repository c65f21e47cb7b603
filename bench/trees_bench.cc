// One row through an opened trees model: the cost a single-row prediction request
// pays inside the learner (10 inputs, 10 drawn runs on 331 training rows).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/random.h"
#include "xgbtrees/xgbtrees.h"

namespace {

// What the timed loop needs from training. An empty predict marks a failed setup, which the
// benchmark checks before it runs.
struct Model {
  base::RowPredictor predict;
  std::string row;
  int rounds = 0;
};

// The static local is built on the first call only, and C++ makes other threads wait for it, so
// both thread counts time the same model and training stays out of the loop.
const Model& Trained() {
  static const Model m = [] {
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(0, 1);
    base::Rows xtrain, xtest;
    std::vector<double> ytrain, ytest;
    // The first 331 rows train and the remaining 111 are held out.
    for (int r = 0; r < 442; ++r) {
      std::vector<double> x(10);
      for (double& v : x) v = u(gen);
      // Only the first three inputs drive the target: x[0] = 0.6 with x[1] = x[2] = 0.5 gives
      // 157.5 plus noise below 10.
      const double y = 100 + 50 * (x[0] > 0.5) + 30 * x[1] * x[2] + 10 * u(gen);
      (r < 331 ? xtrain : xtest).push_back(x);
      (r < 331 ? ytrain : ytest).push_back(y);
    }
    kova::Rng rng(7);
    auto best = xgbtrees::TrainBest(xgbtrees::Task::kRegression, xtrain, ytrain, xtest, ytest, 10,
                                    rng);
    Model out;
    if (!best.ok()) return out;
    auto p = xgbtrees::PredictorFromJson(best->model_json);
    if (p.ok()) out.predict = *p;
    out.rounds = best->rounds;
    char buf[32];
    for (size_t i = 0; i < xtest[0].size(); ++i) {
      std::snprintf(buf, sizeof buf, "%.5f", xtest[0][i]);
      out.row += (i ? "," : "") + std::string(buf);
    }
    return out;
  }();
  return m;
}

void BM_TreesPredictRow(benchmark::State& state) {
  const Model& m = Trained();
  if (!m.predict) {
    state.SkipWithError("training failed");
    return;
  }
  // DoNotOptimize keeps the compiler from dropping a prediction whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(m.predict(m.row).value);
  state.counters["rounds"] = m.rounds;
}
BENCHMARK(BM_TreesPredictRow)->Threads(1)->Threads(2);

}  // namespace
