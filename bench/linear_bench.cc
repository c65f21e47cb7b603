// The two linear learners on 100,000 training-sized rows of 8 features,
// 5 model runs each (50 sub-models), plus single-row predictions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/random.h"
#include "lineargradient/lineargradient.h"
#include "ridgereg/ridgereg.h"

namespace {

constexpr int kRows = 100000;
constexpr int kFeatures = 8;

struct Data {
  base::Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
};

// Builds the rows once, on first use, and shares them between the training benchmarks. The target
// is linear, 50 plus weights 0.5, 1.0, up to 4.0 times the features, with normal noise added, so a
// linear learner can fit it closely.
const Data& Rows() {
  static const Data d = [] {
    kova::Rng rng(42);
    Data out;
    // The first 75,000 rows train and the remaining 25,000 test; rows are independent draws, so no
    // shuffle is needed.
    const int train = kRows * 3 / 4;
    for (int i = 0; i < kRows; ++i) {
      std::vector<double> x(kFeatures);
      double y = 50;
      for (int j = 0; j < kFeatures; ++j) {
        x[j] = 100 * rng.Float64();
        y += (j + 1) * 0.5 * x[j];
      }
      y += rng.NormFloat64();
      (i < train ? out.xtrain : out.xtest).push_back(std::move(x));
      (i < train ? out.ytrain : out.ytest).push_back(y);
    }
    return out;
  }();
  return d;
}

// Runs in a private folder so the sealed models land somewhere harmless.
void InScratchFolder() {
  // The static initialiser runs once per process, so every benchmark can call this and all end up
  // in the same folder, where they find each other's models.
  static const std::string dir = [] {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/kova_linear_bench_XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    std::filesystem::current_path(d);
    ::setenv("KOVA_MODEL_PASSPHRASE", "bench-passphrase", 1);
    return d;
  }();
}

void BM_LinearGradientRun(benchmark::State& state) {
  InScratchFolder();
  const Data& d = Rows();
  for (auto _ : state) {
    auto r = lineargradient::RunConfigured(learn::LearnConfiguration{}, d.xtrain, d.ytrain, d.xtest,
                                           d.ytest, "bench.csv", 5);
    // An empty model key counts as a failure even when the status is ok.
    if (!r.status.ok() || r.model_key.empty()) state.SkipWithError("linear gradient failed");
    state.counters["accuracy"] = r.accuracy;
  }
}
BENCHMARK(BM_LinearGradientRun)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RidgeRun(benchmark::State& state) {
  InScratchFolder();
  const Data& d = Rows();
  for (auto _ : state) {
    auto r = ridgereg::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "bench.csv", "y", 5);
    if (!r.status.ok()) state.SkipWithError(r.status.message().c_str());
    state.counters["accuracy"] = r.accuracy;
  }
}
BENCHMARK(BM_RidgeRun)->Unit(benchmark::kMillisecond)->Iterations(3);

// Trains nothing itself: the model must already be in the scratch folder. BM_LinearGradientRun is
// registered earlier and so runs first; keep that order. The key is passed on every call, so
// whatever the lookup costs is part of the measured time.
void BM_LinearGradientPredictSarvo(benchmark::State& state) {
  InScratchFolder();
  for (auto _ : state) {
    auto p = predict::PredictSarvo("bench_jsonlgr", "1,2,3,4,5,6,7,8", 0);
    if (!p.status.ok()) state.SkipWithError(p.status.message().c_str());
    benchmark::DoNotOptimize(p.value);
  }
}
BENCHMARK(BM_LinearGradientPredictSarvo)->Unit(benchmark::kMicrosecond);

void BM_RidgeOpenedPredictor(benchmark::State& state) {
  InScratchFolder();
  // Opened before the loop, so only the calls to the returned predictor are timed. Like the
  // benchmark above, it needs the model that an earlier training benchmark, here BM_RidgeRun,
  // leaves in the folder.
  auto open = ridgereg::OpenPredictor("bench_jsonrdg", 0);
  if (!open.ok()) {
    state.SkipWithError(open.message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(open.value()("1,2,3,4,5,6,7,8").value);
}
BENCHMARK(BM_RidgeOpenedPredictor)->Unit(benchmark::kMicrosecond);

}  // namespace
