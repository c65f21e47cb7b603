// A full optimisation (statistics, 50000 + 20000 candidate predictions, the
// stored answer) on a ridge and on a linear-gradient model with 8 features.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/dataset.h"
#include "kovaoptimize/kovaoptimize.h"
#include "lineargradient/lineargradient.h"
#include "ridgereg/ridgereg.h"

namespace {

// Outcome of one training. A non-empty `error` means the other fields must not be used, even if
// `opener` is already set.
struct Trained {
  kovaoptimize::AlgoInfo info;
  kovaoptimize::Opener opener;
  std::string error;
};

// A working folder with the training file; both models trained once.
const std::string& WorkDir() {
  // Runs once per process. The working directory has to change before the file is opened, since
  // opt8.csv is a relative name.
  static const std::string dir = [] {
    std::string d = "/tmp/kova_optimize_bench_" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    std::filesystem::current_path(d);
    ::setenv("KOVA_MODEL_PASSPHRASE", "bench passphrase", 1);
    std::FILE* f = std::fopen("opt8.csv", "w");
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(1, 10);
    std::fputs("Date,f1,f2,f3,f4,f5,f6,f7,f8,y\n", f);
    for (int r = 0; r < 400; ++r) {
      double x[8], y = 5;
      for (int c = 0; c < 8; ++c) {
        x[c] = u(gen);
        // The signs alternate and the weights grow: 1.5, -1.5, 4.5, -3 and so on to 10.5, -6.
        // Pushing y one way therefore means raising some features and lowering others.
        y += (c % 2 == 0 ? 1.5 : -0.75) * (c + 1) * x[c];
      }
      std::fprintf(f, "r%d", r);
      for (double v : x) std::fprintf(f, ",%.4f", v);
      std::fprintf(f, ",%.4f\n", y);
    }
    std::fclose(f);
    // The lambda can't capture d, so it rebuilds the path from the process id. The error_code
    // overload reports a failed removal through ec instead of throwing while the process exits.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all("/tmp/kova_optimize_bench_" + std::to_string(::getpid()), ec);
    });
    return d;
  }();
  return dir;
}

// Failures are returned in `error` rather than reported here, because this runs from a static
// initialiser that has no benchmark state.
Trained Train(bool ridge) {
  const std::string path = WorkDir() + "/opt8.csv";
  Trained t;
  auto ds = base::LoadDataFromCSVCol(path, "y", 0.75);
  if (!ds.ok()) {
    t.error = ds.message();
    return t;
  }
  base::TrainResult r;
  if (ridge) {
    r = ridgereg::Run(ds->XTrain, ds->YTrain, ds->XTest, ds->YTest, path, "y", 1);
    // The opener has to belong to the learner that trained the model, so each branch sets its own.
    t.opener = ridgereg::OpenPredictor;
  } else {
    auto cfg = lineargradient::ReadLearnerOptions({}, "y", 1);
    if (!cfg.ok()) {
      t.error = cfg.message();
      return t;
    }
    r = lineargradient::RunConfigured(*cfg, ds->XTrain, ds->YTrain, ds->XTest, ds->YTest, path, 1);
    t.opener = predict::OpenPredictor;
  }
  // An ok status without a model key is also a failure, reported as "no model".
  if (!r.status.ok() || r.model_key.empty()) {
    t.error = "training failed: " + (r.status.ok() ? std::string("no model") : r.status.message());
    return t;
  }
  t.info.Filename = path;
  t.info.DependentVariable = "y";
  t.info.Algo = r.model_key;
  // Repeats the header of opt8.csv without the target y; the two must change together.
  t.info.Fieldnames = "Date,f1,f2,f3,f4,f5,f6,f7,f8";
  return t;
}

void Run(benchmark::State& state, bool ridge) {
  // Both models are trained on the first call from either benchmark, outside the timed loop. Index
  // 0 is linear gradient and 1 is ridge, matching the lookup below. A failed training is kept as
  // well, so later calls skip with the same message.
  static Trained models[2] = {Train(false), Train(true)};
  const Trained& t = models[ridge ? 1 : 0];
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  kovaoptimize::Settings s;
  s.algokey = "opt8_json";
  s.constraints = "Best";
  // The benchmark argument goes straight into ismin, so each model is measured with both 1 and 0.
  s.ismin = state.range(0);
  for (auto _ : state) {
    auto answer = kovaoptimize::Optimize(s, t.info, t.opener);
    if (!answer.ok()) {
      state.SkipWithError(answer.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->data());
  }
  // Items are candidate predictions: 50000 + 20000 per optimisation, so three iterations count
  // 210000.
  state.SetItemsProcessed(state.iterations() *
                          (kovaoptimize::kFirstPhaseCount + kovaoptimize::kSecondPhaseCount));
}

void BM_OptimizeRidge8(benchmark::State& state) { Run(state, true); }
void BM_OptimizeLinearGradient8(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_OptimizeRidge8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OptimizeLinearGradient8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
