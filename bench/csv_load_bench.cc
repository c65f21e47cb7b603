// Loading a large training file: 1,000,000 rows by 10 columns (identifier,
// eight features, target).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "base/dataset.h"

namespace {

// The file is written on the first call and its path kept in a static, so the benchmark fetches it
// before its timed loop. The process id in the name keeps concurrent runs apart.
const std::string& BigFile() {
  static const std::string path = [] {
    std::string p = "/tmp/kova_csv_bench_" + std::to_string(::getpid()) + ".csv";
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1000, 1000);
    std::fputs("Date,f1,f2,f3,f4,f5,f6,f7,f8,Target\n", f);
    for (int r = 0; r < 1000000; ++r) {
      // Zero padding gives every row a distinct identifier of equal length: row 42 becomes
      // 2020-01-01T0000042.
      std::fprintf(f, "2020-01-01T%07d", r);
      for (int c = 0; c < 9; ++c) std::fprintf(f, ",%.6f", u(gen));
      std::fputc('\n', f);
    }
    std::fclose(f);
    // atexit takes a plain function pointer, so the lambda can't capture p and has to rebuild the
    // same path.
    std::atexit([] { std::remove(("/tmp/kova_csv_bench_" + std::to_string(::getpid()) + ".csv").c_str()); });
    return p;
  }();
  return path;
}

void BM_LoadDataFromCSVCol_1Mx10(benchmark::State& state) {
  const std::string& path = BigFile();
  for (auto _ : state) {
    auto ds = base::LoadDataFromCSVCol(path, "target", 0.75);
    if (!ds.ok()) {
      state.SkipWithError(ds.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(ds->YTrain.data());
  }
  // Must match the row count written by BigFile, or the items/s figure is wrong.
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_LoadDataFromCSVCol_1Mx10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
