// Time of each regression learner (modelruns 5) and of the whole driver on a
// 100,000-row, 8-feature training file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/dataset.h"
#include "common/random.h"
#include "learning/pipeline.h"
#include "learning/table.h"

namespace {

constexpr int kRows = 100000;
constexpr int kFeatures = 8;

// Works in its own folder so models and the registry stay out of the source tree.
const std::string& Workdir() {
  // Creates the folder and the data once, and moves the process there. The folder name is fixed,
  // so a later run reuses the folder and overwrites bench.csv.
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() / "kova_runallxp_bench";
    std::filesystem::create_directories(d);
    std::filesystem::current_path(d);
    // The final 0 keeps a passphrase that is already set in the environment.
    setenv("KOVA_MODEL_PASSPHRASE", "bench", 0);
    kova::Rng rng(7);
    std::ofstream out(d + "/bench.csv");
    out << "Date";
    for (int j = 0; j < kFeatures; ++j) out << ",x" << j;
    out << ",y\n";
    for (int i = 0; i < kRows; ++i) {
      double y = 100;
      out << i;
      for (int j = 0; j < kFeatures; ++j) {
        double x = rng.Float64() * 10;
        // Even columns weigh 2.0 and odd ones -1.5, so the target is linear in the features apart
        // from the noise added on output.
        y += (j % 2 ? -1.5 : 2.0) * x;
        out << ',' << x;
      }
      out << ',' << y + rng.NormFloat64() << '\n';
    }
    return d;
  }();
  return dir;
}

// The argument is a position in the list of regression learners. The file is loaded before the
// loop, so only Fit is timed.
void BM_Learner(benchmark::State& state) {
  const base::Learner& learner = *learning::LearnersFor(base::Task::kRegression, {base::kDefaultGroup})
                                       .at(static_cast<size_t>(state.range(0)));
  // Labels the result with the learner's suffix, since the position alone doesn't tell which
  // learner ran.
  state.SetLabel(learner.Role(base::Task::kRegression)->suffix);
  auto data = base::LoadDataFromCSVCol(Workdir() + "/bench.csv", "y", 0.75);
  if (!data.ok()) {
    state.SkipWithError(data.message().c_str());
    return;
  }
  for (auto _ : state) {
    base::TrainRequest req{*data, Workdir() + "/bench.csv", "y", 5, 10};
    auto r = learner.Fit(req);
    state.counters["accuracy"] = r.accuracy;
  }
}
// DenseRange includes both ends, giving positions 0 to 4; at() throws if the list is shorter.
BENCHMARK(BM_Learner)->DenseRange(0, 4)->Unit(benchmark::kSecond)->Iterations(1);

// The plan carries a file name instead of loaded rows, so unlike BM_Learner the timing includes
// reading the CSV.
void BM_Runallxp(benchmark::State& state) {
  for (auto _ : state) {
    learning::TrainingPlan plan;
    plan.filename = Workdir() + "/bench.csv";
    plan.depvar = "y";
    plan.modelruns = 5;
    auto r = learning::Train(plan);
    if (!r.status.ok()) state.SkipWithError(r.status.message().c_str());
  }
}
BENCHMARK(BM_Runallxp)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
