// Tuning constants evaluates one tree with substituted constants instead of building a
// tree per candidate; these cases hold that path to the tree-rebuilding one, bit for bit.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <span>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/cmaes/cmaes.h"
#include "engine/evolve/pool.h"
#include "engine/symreg/gp.h"
#include "engine/symreg/op/eval.h"
#include "engine/symreg/program.h"

namespace symreg {
namespace {

uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

op::Columns Columns(int rows, kova::Rng& rng) {
  op::Columns X(2);
  for (int i = 0; i < rows; ++i) {
    X[0].push_back(rng.Float64() * 10 - 5);
    X[1].push_back(rng.Float64() * 10 - 5);
  }
  return X;
}

std::shared_ptr<ProgramContext> Context(const op::Columns& X, const std::vector<double>& Y) {
  auto ctx = std::make_shared<ProgramContext>();
  EXPECT_TRUE(ctx->SetFuncs("add,sub,mul,div,sin,if,max").ok());
  ctx->LossMetric = std::make_shared<metrics::MSE>();
  ctx->ParsimonyCoeff = 0.001;
  ctx->ConstMin = -5;
  ctx->ConstMax = 5;
  ctx->PConst = 0.5;
  ctx->PFull = 0.5;
  ctx->PLeaf = 0.2;
  ctx->MinHeight = 2;
  ctx->MaxHeight = 6;
  ctx->X = X;
  ctx->Y = Y;
  ctx->Setup();
  return ctx;
}

TEST(ConstTuningTest, SubstitutedConstantsMatchARebuiltTree) {
  kova::Rng rng(11);
  // Row counts below, at and across the evaluator's block size.
  for (int rows : {1, 40, 256, 300}) {
    const op::Columns X = Columns(rows, rng);
    std::vector<double> Y(rows);
    for (int i = 0; i < rows; ++i) Y[i] = 3 * X[0][i] - 2 * X[1][i] + 40;
    auto ctx = Context(X, Y);
    for (int t = 0; t < 30; ++t) {
      const Program p(ctx, ctx->newOperator(rng));
      op::Operator::Share(p.Op);  // the evaluators below keep its compiled form
      const size_t n = op::GetConsts(p.Op).size();
      // Every constant replaced, and only a leading part of them.
      for (size_t given : {n, n / 2}) {
        std::vector<double> values(given);
        for (double& v : values) v = rng.NormFloat64() * 3;
        const Program rebuilt(ctx, op::SetConsts(p.Op, values));

        std::vector<double> fast(rows), plain(rows);
        op::Evaluator ev;
        ev.Eval(*p.Op, X, fast.data(), values);
        ev.Eval(*rebuilt.Op, X, plain.data());
        for (int i = 0; i < rows; ++i) {
          ASSERT_EQ(Bits(fast[i]), Bits(plain[i])) << rebuilt.String() << " row " << i;
        }

        // Repeated calls for the same tree reuse its compiled form: a shorter list after
        // a longer one must bring back the tree's own values for the rest.
        op::Evaluator tuning, fresh;
        std::vector<double> longer(n + 1, 7.25), again(rows), want(rows);
        tuning.Eval(*p.Op, X, again.data(), longer);
        tuning.Eval(*p.Op, X, again.data(), values);
        fresh.Eval(*rebuilt.Op, X, want.data());
        for (int i = 0; i < rows; ++i) {
          ASSERT_EQ(Bits(again[i]), Bits(want[i])) << rebuilt.String() << " row " << i;
        }

        kova::Status s1, s2;
        const double f1 = p.FitnessWithConsts(values, &s1);
        const double f2 = rebuilt.Fitness(&s2);
        EXPECT_EQ(Bits(f1), Bits(f2)) << rebuilt.String();
        EXPECT_EQ(s1.ok(), s2.ok());
      }
    }
  }
}

// Subtrees without constants are computed once per tuned tree and read as columns
// after: the values, node count and columns read stay those of the rebuilt tree.
TEST(ConstTuningTest, ConstantFreeSubtreesMatchTheRebuiltTree) {
  using namespace op;  // NOLINT
  // 300 rows over two blocks; one big value in the second makes its sine take the
  // library function while the first block keeps the fast one.
  op::Columns X(2);
  kova::Rng rng(3);
  for (int i = 0; i < 300; ++i) {
    X[0].push_back(rng.Float64() * 6 - 3);
    X[1].push_back(i == 290 ? 2.5e6 : rng.Float64() * 6 - 3);
  }
  const Op shared = Mul(Sin(Var(1)), Add(Var(0), Var(1)));
  const Op cases[] = {
      Add(Mul(Const(2), shared), Const(1)),
      Add(shared, Mul(shared, Const(0.5))),                       // one subtree twice
      Sub(If(Var(0), Sin(Var(1)), Const(3)), Max(Var(0), Cos(Var(0)))),
      Mul(Add(Var(0), Var(4)), Const(2)),                         // a missing column
      Add(Mul(Sin(Var(0)), Var(1)), Mul(Var(3), Const(2))),       // one after computed ones
      Add(Div(Var(0), Square(Var(1))), Const(-1)),
      Mul(Var(0), Var(1)),                                        // no constant at all
      Add(Neg(Abs(Inv(Var(0)))), Min(Const(4), Var(1))),
  };
  Evaluator tuning;  // one evaluator for all: each tree replaces the last one's form
  for (const Op& tree : cases) {
    Operator::Share(tree);
    const size_t n = GetConsts(tree).size();
    for (int round = 0; round < 3; ++round) {
      std::vector<double> values(n);
      for (double& v : values) v = rng.NormFloat64() * 3;
      std::vector<double> got(300), want(300);
      tuning.Eval(*tree, X, got.data(), values);
      const unsigned nodes = tuning.LastNodeCount(), vars = tuning.LastVarsRead();
      Evaluator plain;
      const Op rebuilt = SetConsts(tree, values);
      plain.Eval(*rebuilt, X, want.data());
      for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(Bits(got[i]), Bits(want[i])) << rebuilt->String() << " row " << i;
      }
      EXPECT_EQ(nodes, plain.LastNodeCount()) << tree->String();
      EXPECT_EQ(vars, plain.LastVarsRead()) << tree->String();
    }
  }
  // Fewer rows of the same columns compile the tree again.
  std::vector<double> head(100), want(100);
  const std::vector<double> values = {0.75, -2};
  const std::array<const double*, 2> cols = {X[0].data(), X[1].data()};
  tuning.Eval(*cases[0], cols, 300, std::vector<double>(300).data(), values);
  tuning.Eval(*cases[0], cols, 100, head.data(), values);
  Evaluator plain;
  plain.Eval(*SetConsts(cases[0], values), cols, 100, want.data());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Bits(head[i]), Bits(want[i])) << "row " << i;
}

// The whole search with polishing against the search without it followed by the
// plain tree-rebuilding polish, on fixed seeds, with and without a pool, at the
// default stall tolerance and a looser one.
TEST(ConstTuningTest, PolishedProgramMatchesTreeRebuildingPolish) {
  kova::Rng data_rng(5);
  const op::Columns X = Columns(40, data_rng);
  std::vector<double> Y(40);
  for (int i = 0; i < 40; ++i) Y[i] = 3 * X[0][i] - 2 * X[1][i] + 40 + (i % 3) * 0.01;
  auto pool = std::make_shared<evolve::ThreadPool>(1);
  int improvements = 0;

  for (double stall : {0.0, 1e-3}) {
    SCOPED_TRACE(stall);
    for (uint64_t seed : {1u, 2u, 3u}) {
      for (bool with_pool : {false, true}) {
        auto config = [&](bool polish) {
          GPConfig c;
          c.LossMetric = std::make_shared<metrics::MSE>();
          c.ParsimonyCoeff = 0.00001;
          c.PolishBest = polish;
          c.PolishStall = stall;
          c.Funcs = "add,sub,mul,div";
          c.ConstMin = -5;
          c.ConstMax = 5;
          c.PConst = 0.5;
          c.PFull = 0.5;
          c.PLeaf = 0.2;
          c.MinHeight = 2;
          c.MaxHeight = 5;
          c.NIndividuals = 30;
          c.NGenerations = 8;
          c.PHoistMutation = 0.1;
          c.PSubtreeMutation = 0.2;
          c.PPointMutation = 0.2;
          c.PointMutationRate = 0.3;
          c.PSubtreeCrossover = 0.4;
          c.RNG = std::make_shared<kova::Rng>(static_cast<int64_t>(seed));
          if (with_pool) c.Pool = pool;
          return c;
        };
        auto fast = NewGP(config(true));
        ASSERT_TRUE(fast.ok());
        ASSERT_TRUE(fast->Fit(X, Y, {}, {}, {}, {}, false).ok());

        const GPConfig plain_config = config(false);
        auto plain = NewGP(plain_config);
        ASSERT_TRUE(plain.ok());
        ASSERT_TRUE(plain->Fit(X, Y, {}, {}, {}, {}, false).ok());
        auto best = plain->BestProgram();
        ASSERT_TRUE(best.ok());
        const std::vector<double> consts = op::GetConsts(best->Op);
        ASSERT_FALSE(consts.empty());

        // Polishing by building a tree for every candidate.
        const uint64_t polish_seed = plain_config.RNG->Uint64();
        cmaes::Pcg prng(polish_seed, polish_seed);
        cmaes::Settings settings;
        settings.population =
            15 + static_cast<int>(std::floor(3 * std::log(static_cast<double>(consts.size()))));
        settings.tol_stall = stall > 0 ? stall : 1e-6;  // the estimator's polish ends the same way
        auto out = cmaes::Minimize(
            [&](const std::vector<double>& v) {
              auto f = Program(best->GP, op::SetConsts(best->Op, v)).Evaluate();
              return f.ok() ? *f : std::numeric_limits<double>::infinity();
            },
            consts, settings, prng);
        ASSERT_TRUE(out.ok());
        const Program polished(best->GP, op::SetConsts(best->Op, out->x));
        auto pf = polished.Evaluate();
        ASSERT_TRUE(pf.ok());
        const bool improved = *pf < plain->GA.HallOfFame[0].Fitness;
        improvements += improved ? 1 : 0;
        const std::string expected = improved ? polished.String() : best->String();

        auto got = fast->BestProgram();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->String(), expected) << "seed " << seed;
        EXPECT_EQ(Bits(fast->GA.HallOfFame[0].Fitness), Bits(plain->GA.HallOfFame[0].Fitness));
        const std::vector<double> want = improved ? out->x : consts;
        const std::vector<double> have = op::GetConsts(got->Op);
        ASSERT_EQ(have.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(Bits(have[k]), Bits(want[k]));
      }
    }
  }
  // The comparison means something only when polishing changed programs.
  EXPECT_GT(improvements, 0);
}

}  // namespace
}  // namespace symreg
