// Throughput of the formula engine's evaluation, on the workload of engine_bench.cc
// (100 random trees of 10 to 60 nodes over 5 inputs in [-5, 5]), and of its search.
//
// node_evals/s = tree nodes x rows evaluated / time (CPU time for one thread, wall
// time summed over threads for two).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "common/random.h"
#include "engine/formulas/program.h"
#include "engine/formulas/search.h"

namespace {

using formulas::Node;
using formulas::Op;
using formulas::Program;

constexpr uint32_t kInputs = 5;

// Appends one random subtree in postfix order, operands before their function. `internal` is the
// exact number of function nodes the subtree will hold; at zero it is a single leaf.
void Grow(kova::RandomSource& rng, int internal, const std::vector<Op>& funcs, Program& out) {
  if (internal <= 0) {
    // Three leaves in ten are constants in [-2, 2); the rest pick one of the kInputs columns.
    if (rng.Float64() < 0.3) out.push_back({Op::kConst, 0, rng.Float64() * 4 - 2});
    else out.push_back({Op::kVar, static_cast<uint32_t>(rng.Intn(kInputs)), 0});
    return;
  }
  const Op f = funcs[static_cast<size_t>(rng.Intn(static_cast<int64_t>(funcs.size())))];
  const int left = internal - 1;
  if (formulas::Arity(f) == 1) {
    Grow(rng, left, funcs, out);
  } else {
    // Shares the remaining function nodes between the two operands. With internal = 4, left is 3;
    // drawing l = 1 gives the first operand one function and the second two, which with this node
    // makes 4 again.
    const int l = static_cast<int>(rng.Intn(left + 1));
    Grow(rng, l, funcs, out);
    Grow(rng, left - l, funcs, out);
  }
  // Pushed only after the operands are complete; pushing it earlier would break the postfix order.
  out.push_back({f, 0, 0});
}

struct Workload {
  formulas::Columns x;
  std::vector<Program> trees;
  // Sum of all tree sizes, the per-row work used for the node_evals/s counter.
  double nodes = 0;
};

// The fixed seed makes a workload repeatable for given arguments. The columns are drawn before the
// trees from the same generator, so a different row count also leads to different trees; the rate
// stays comparable because it is scaled by `nodes`.
Workload MakeWorkload(size_t rows, const std::vector<Op>& funcs) {
  Workload w;
  kova::Rng rng(17);
  w.x.assign(kInputs, std::vector<double>(rows));
  for (auto& col : w.x) {
    for (auto& v : col) v = rng.Float64() * 10 - 5;
  }
  while (w.trees.size() < 100) {
    Program p;
    // Draws 5 to 30 function nodes. With binary functions only, k of them give 2k + 1 nodes, so 5
    // yields 11 but 30 yields 61, which the size check rejects. Five unary functions over a leaf
    // give 6 nodes and are rejected too.
    Grow(rng, 5 + static_cast<int>(rng.Intn(26)), funcs, p);
    if (p.size() < 10 || p.size() > 60) continue;
    w.nodes += static_cast<double>(p.size());
    w.trees.push_back(std::move(p));
  }
  return w;
}

// `set` stands for `funcs` in the cache key, so each distinct function list needs its own number;
// a shared number would return trees built from the other list.
void RunEval(benchmark::State& state, const std::vector<Op>& funcs, int set) {
  static std::map<std::pair<size_t, int>, Workload> cache;
  static std::mutex mu;
  const size_t rows = static_cast<size_t>(state.range(0));
  const Workload* w;
  {
    // With two benchmark threads, the lock lets one build the workload while the other waits. The
    // pointer stays valid after the lock is released because std::map never moves its elements on
    // insertion.
    std::lock_guard lock(mu);
    auto key = std::make_pair(rows, set);
    if (!cache.count(key)) cache.emplace(key, MakeWorkload(rows, funcs));
    w = &cache.at(key);
  }
  std::vector<double> out(rows);
  // The evaluator and the output buffer belong to one thread; only the constant workload is
  // shared.
  formulas::Evaluator ev;
  for (auto _ : state) {
    for (const auto& t : w->trees) {
      ev.Run(t, w->x, 0, rows, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  // Counts this thread's work only; the benchmark library sums the counters over threads before
  // turning them into a rate.
  const double evals = w->nodes * static_cast<double>(rows) * static_cast<double>(state.iterations());
  state.counters["node_evals/s"] = benchmark::Counter(evals, benchmark::Counter::kIsRate);
}

void BM_FormulaEvalArith(benchmark::State& state) { RunEval(state, {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv}, 0); }
void BM_FormulaEvalTrig(benchmark::State& state) { RunEval(state, {Op::kAdd, Op::kSub, Op::kMul, Op::kSin, Op::kCos}, 1); }
void BM_FormulaEvalAll(benchmark::State& state) {
  RunEval(state, {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv, Op::kExp, Op::kLog, Op::kSqrt, Op::kSquare, Op::kCube,
                  Op::kSin, Op::kCos}, 2);
}
BENCHMARK(BM_FormulaEvalArith)->Arg(5000)->Arg(100000);
BENCHMARK(BM_FormulaEvalTrig)->Arg(5000)->Arg(100000);
BENCHMARK(BM_FormulaEvalAll)->Arg(5000)->Arg(100000);
BENCHMARK(BM_FormulaEvalArith)->Arg(5000)->Arg(100000)->Threads(2)->UseRealTime();

// A whole search: 500 formulas x 20 generations on 1,500 rows of a known law, with
// constant tuning; the counter is formulas judged per second.
void BM_FormulaSearch(benchmark::State& state) {
  kova::Rng rng(3);
  formulas::Columns x(3, std::vector<double>(1500));
  std::vector<double> y(1500);
  for (size_t r = 0; r < 1500; ++r) {
    // Inputs lie in [1, 5), which keeps the divisor x[2] in the law below away from zero.
    for (auto& col : x) col[r] = 1 + 4 * rng.Float64();
    y[r] = x[0][r] * x[1][r] / x[2][r] + std::sin(x[0][r]);
  }
  double judged = 0;
  for (auto _ : state) {
    formulas::SearchConfig conf;
    conf.generations = 20;
    conf.seed = 5;
    judged += static_cast<double>(formulas::Search(x, y, conf).evaluations);
  }
  state.counters["formulas/s"] = benchmark::Counter(judged, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FormulaSearch)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
