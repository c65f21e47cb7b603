// Throughput of tree evaluation and of a whole evolutionary search.
//
// node_evals/s = tree nodes x rows evaluated / time (CPU time for one thread, wall
// time summed over threads for two).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/random.h"
#include "engine/cmaes/cmaes.h"
#include "engine/evolve/ga.h"
#include "engine/symreg/gp.h"
#include "engine/symreg/op/eval.h"
#include "engine/symreg/op/op.h"
#include "engine/symreg/program.h"

namespace {

constexpr unsigned kCols = 5;

// Random tree with `internal` function nodes drawn from `funcs`.
op::Op RandomTree(kova::RandomSource& rng, int internal, const std::vector<op::Op>& funcs) {
  if (internal <= 0) {
    if (rng.Float64() < 0.3) return op::Const(rng.Float64() * 4 - 2);
    return op::Var(static_cast<unsigned>(rng.Intn(kCols)));
  }
  op::Op f = funcs[static_cast<size_t>(rng.Intn(static_cast<int64_t>(funcs.size())))];
  int left = internal - 1;
  if (f->Arity() == 1) return f->SetOperand(0, RandomTree(rng, left, funcs));
  int l = static_cast<int>(rng.Intn(left + 1));
  return f->SetOperand(0, RandomTree(rng, l, funcs))->SetOperand(1, RandomTree(rng, left - l, funcs));
}

struct Workload {
  op::Columns X;
  std::vector<op::Op> trees;
  double nodes = 0;
};

// 100 trees of 10 to 60 nodes.
Workload MakeWorkload(size_t rows, const std::string& funcs) {
  Workload w;
  kova::Rng rng(17);
  w.X.assign(kCols, std::vector<double>(rows));
  for (auto& col : w.X) {
    for (auto& v : col) v = rng.Float64() * 10 - 5;
  }
  auto fs = *op::ParseFuncs(funcs, ",");
  while (w.trees.size() < 100) {
    op::Op t = RandomTree(rng, 5 + static_cast<int>(rng.Intn(26)), fs);
    unsigned n = op::CountOps(t);
    if (n < 10 || n > 60) continue;
    w.trees.push_back(t);
    w.nodes += n;
  }
  return w;
}

void RunEval(benchmark::State& state, const std::string& funcs) {
  static std::map<std::pair<size_t, std::string>, Workload> cache;
  static std::mutex mu;
  size_t rows = static_cast<size_t>(state.range(0));
  const Workload* w;
  {
    std::lock_guard lock(mu);
    auto key = std::make_pair(rows, funcs);
    if (!cache.count(key)) cache.emplace(key, MakeWorkload(rows, funcs));
    w = &cache.at(key);
  }
  std::vector<double> out(rows);
  op::Evaluator ev;
  for (auto _ : state) {
    for (const auto& t : w->trees) {
      ev.Eval(*t, w->X, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  const double evals = w->nodes * static_cast<double>(rows) * static_cast<double>(state.iterations());
  state.counters["node_evals/s"] = benchmark::Counter(evals, benchmark::Counter::kIsRate);
}

void BM_EvalArith(benchmark::State& state) { RunEval(state, "add,sub,mul,div"); }
void BM_EvalTrig(benchmark::State& state) { RunEval(state, "add,sub,mul,sin,cos"); }
// The primitive set of the comparison with array-based GP (Nguyen-7 style problem).
void BM_Nguyen7(benchmark::State& state) { RunEval(state, "add,sub,mul,div,sin,cos"); }
BENCHMARK(BM_Nguyen7)->Arg(5000);

// One thread: the rate is per CPU second (per core, whatever else the machine runs).
BENCHMARK(BM_EvalArith)->Arg(5000)->Arg(100000);
BENCHMARK(BM_EvalTrig)->Arg(5000)->Arg(100000);
// Two threads: the rate is per wall-clock second, summed over both.
BENCHMARK(BM_EvalArith)->Arg(5000)->Arg(100000)->Threads(2)->UseRealTime();
BENCHMARK(BM_EvalTrig)->Arg(5000)->Arg(100000)->Threads(2)->UseRealTime();

// 100 individuals x 50 generations on 10,000 rows, parallel evaluation.
void BM_Search(benchmark::State& state) {
  kova::Rng data(5);
  auto ctx = std::make_shared<symreg::ProgramContext>();
  ctx->LossMetric = std::make_shared<metrics::MSE>();
  ctx->X.assign(3, std::vector<double>(10000));
  for (size_t r = 0; r < 10000; ++r) {
    for (auto& col : ctx->X) col[r] = data.Float64() * 4 - 2;
    ctx->Y.push_back(ctx->X[0][r] * ctx->X[1][r] - ctx->X[2][r] / (1 + ctx->X[0][r] * ctx->X[0][r]));
  }
  (void)ctx->SetFuncs("add,sub,mul,div");
  ctx->ParsimonyCoeff = 1e-5;
  ctx->ConstMin = -5;
  ctx->ConstMax = 5;
  ctx->PConst = 0.3;
  ctx->PFull = 0.4;
  ctx->PLeaf = 0.3;
  ctx->MinHeight = 3;
  ctx->MaxHeight = 7;
  ctx->PHoistMutation = ctx->PSubtreeMutation = ctx->PPointMutation = 0.2;
  ctx->PointMutationRate = 0.2;
  ctx->Setup();
  std::shared_ptr<const symreg::ProgramContext> shared = ctx;
  int64_t seed = 1;
  for (auto _ : state) {
    evolve::GAConfig c;
    c.NPops = 1;
    c.PopSize = 100;
    c.NGenerations = 50;
    c.HofSize = 1;
    c.Model = std::make_shared<evolve::gaModel>(std::make_shared<evolve::SelTournament>(3), 0.6, 0.3);
    c.ParallelEval = state.range(0) != 0;
    c.RNG = std::make_shared<kova::Rng>(seed++);
    auto ga = evolve::NewGA(c);
    auto st = ga->Minimize([&](kova::RandomSource& r) {
      return std::make_unique<symreg::Program>(shared, shared->newOperator(r));
    });
    if (!st.ok()) state.SkipWithError(st.message().c_str());
    benchmark::DoNotOptimize(ga->HallOfFame[0].Fitness);
  }
}

BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One program-learner fit as a training request makes it: 331 rows x 10 columns (the
// size of a small tabular set), search then constant polishing, fixed seed.
void BM_GPFit(benchmark::State& state) {
  kova::Rng data(7);
  op::Columns X(10, std::vector<double>(331));
  std::vector<double> Y(331);
  for (size_t r = 0; r < 331; ++r) {
    for (auto& col : X) col[r] = data.Float64() * 2 - 1;
    Y[r] = 150 + 40 * X[2][r] + 30 * X[8][r] * X[3][r] - 20 * X[4][r] / (1.5 + X[0][r]) +
           10 * data.NormFloat64();
  }
  auto pool = std::make_shared<evolve::ThreadPool>();
  for (auto _ : state) {
    symreg::GPConfig c;
    c.LossMetric = std::make_shared<metrics::MSE>();
    c.ParsimonyCoeff = 0.00001;
    c.PolishBest = state.range(0) != 0;
    c.Funcs = "add,sub,mul,div";
    c.ConstMin = -5;
    c.ConstMax = 5;
    c.PConst = 0.4;
    c.PFull = 0.4;
    c.PLeaf = 0.3;
    c.MinHeight = 3;
    c.MaxHeight = 7;
    c.NIndividuals = 60;
    c.NGenerations = 50;
    c.PHoistMutation = 0.3;
    c.PSubtreeMutation = 0.3;
    c.PPointMutation = 0.3;
    c.PointMutationRate = 0.3;
    c.PSubtreeCrossover = 0.4;
    c.RNG = std::make_shared<kova::Rng>(11);
    c.Pool = pool;
    auto gp = symreg::NewGP(c);
    if (!gp.ok()) {
      state.SkipWithError(gp.message().c_str());
      break;
    }
    auto st = gp->Fit(X, Y, {}, {}, {}, {}, false);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
    benchmark::DoNotOptimize(gp->GA.HallOfFame[0].Fitness);
    state.counters["fitness"] = gp->GA.HallOfFame[0].Fitness;
  }
}
BENCHMARK(BM_GPFit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The constant tuner's own arithmetic (sampling, factor updates, bookkeeping) on an
// objective that costs next to nothing, with the settings program polishing uses.
// items/s = objective evaluations per second.
void BM_CmaesMinimize(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x0(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x0[static_cast<size_t>(i)] = 0.5 * (i % 7) - 1.2;
  // A floor of 1 with uneven axes and neighbours coupled, as tuned constants tend to be.
  auto f = [](const std::vector<double>& x) {
    double s = 1;
    for (size_t i = 0; i < x.size(); ++i) {
      const double d = x[i] - 0.3;
      s += (1 + static_cast<double>(i % 5)) * d * d;
      if (i > 0) s += 0.2 * d * (x[i - 1] - 0.3);
    }
    return s;
  };
  cmaes::Settings settings;
  settings.population = 15 + static_cast<int>(std::floor(3 * std::log(static_cast<double>(n))));
  settings.tol_stall = 1e-6;
  int64_t evaluations = 0, iterations = 0;
  for (auto _ : state) {
    cmaes::Pcg rng(1, 1);  // the same run every time, so builds compare
    auto out = cmaes::Minimize(f, x0, settings, rng);
    if (!out.ok()) state.SkipWithError(out.message().c_str());
    evaluations += out->evaluations;
    iterations += out->iterations;
    benchmark::DoNotOptimize(out->f);
  }
  state.SetItemsProcessed(evaluations);
  state.counters["generations"] =
      benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CmaesMinimize)->Arg(10)->Arg(40)->Arg(90)->Arg(280)->Unit(benchmark::kMillisecond);

}  // namespace
