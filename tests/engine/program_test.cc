/*
 * Checks symbolic regression programs from scoring to breeding: a formula tree is wrapped in a
 * Program, and a shared ProgramContext supplies the data, loss metric, function set and mutation
 * weights. MakeContext builds a small context of four rows, and the tests then edit it in place,
 * relying on programs to read it again at each call. Trees are shared nodes, so several checks
 * compare handles to show that an unchanged subtree is the same node and not an equal copy. Random
 * steps run from fixed seeds or a scripted source, which makes the draws repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "engine/symreg/program.h"

namespace {

using symreg::Program;
using symreg::ProgramContext;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// X holds columns, so this is two inputs over four rows, with x0 = 1, 2, 3, 4. The weights and
// limits are set before Setup(); tests that need other values change the returned context. The
// default functions all take two operands, which the node count of a full tree below depends on.
std::shared_ptr<ProgramContext> MakeContext(const std::string& funcs = "add,sub,mul,div") {
  auto ctx = std::make_shared<ProgramContext>();
  ctx->LossMetric = std::make_shared<metrics::MSE>();
  ctx->X = {{1, 2, 3, 4}, {0.5, -1, 2, 0}};
  ctx->Y = {2, 3, 6, 7};
  EXPECT_TRUE(ctx->SetFuncs(funcs).ok());
  ctx->ConstMin = -5;
  ctx->ConstMax = 5;
  ctx->PConst = 0.5;
  ctx->PFull = 0.5;
  ctx->PLeaf = 0.3;
  ctx->MinHeight = 1;
  ctx->MaxHeight = 3;
  ctx->PHoistMutation = ctx->PSubtreeMutation = ctx->PPointMutation = 0.1;
  ctx->PointMutationRate = 0.3;
  ctx->Setup();
  return ctx;
}

TEST(ProgramFitness, LossAndParsimony) {
  auto ctx = MakeContext();
  // x0 + 1 predicts 2,3,4,5: squared errors 0,0,4,4.
  op::Op tree = op::Add(op::Var(0), op::Const(1));
  Program prog(ctx, tree);
  auto fit = prog.Evaluate();
  ASSERT_TRUE(fit.ok());
  // The mean is (0 + 0 + 4 + 4) / 4 = 2, which also shows that the context's initial parsimony
  // coefficient adds nothing for this three-node tree.
  EXPECT_DOUBLE_EQ(*fit, 2);

  op::Op tree10 = op::Add(op::Add(op::Add(op::Var(0), op::Const(1)), op::Var(1)),
                          op::Sub(op::Var(0), op::Neg(op::Var(1))));
  ASSERT_EQ(op::CountOps(tree10), 10u);
  Program p10(ctx, tree10);
  // One program is scored twice with only the coefficient changed in between, so Evaluate must
  // read it from the context each time. The penalty is the coefficient times the node count: 1e-5
  // * 10 = 1e-4.
  ctx->ParsimonyCoeff = 0;
  double base = *p10.Evaluate();
  ctx->ParsimonyCoeff = 1e-5;
  EXPECT_NEAR(*p10.Evaluate() - base, 1e-4, 1e-15);
}

// A bad score has two forms: a NaN among the targets turns the loss into +inf with an ok status,
// while NaN predictions or a metric error also give a failing status. Fitness returns +inf and
// reports through its argument; Evaluate carries the failure in its result.
TEST(ProgramFitness, FailuresAndNaN) {
  auto ctx = MakeContext();
  ctx->Y = {1, kNaN, 3, 4};  // NaN loss: +inf without failure
  Program prog(ctx, op::Var(0));
  auto fit = prog.Evaluate();
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(*fit, kInf);

  ctx->Y = {1, 2, 3, 4};
  ctx->X[0][2] = kNaN;  // NaN predictions fail
  kova::Status st;
  EXPECT_EQ(prog.Fitness(&st), kInf);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "yPred contains NaNs");
  auto failed = prog.Evaluate();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "yPred contains NaNs");

  ctx->X[0][2] = 3;
  ctx->Y = {1, 2, 3};  // metric failure
  EXPECT_EQ(prog.Fitness(&st), kInf);
  EXPECT_EQ(st.message(), "Mismatched lengths: len(yTrue) != len(yPred) (3 != 4)");
}

// The loss metric decides the kind of model: with LogLoss the raw output goes through the logistic
// function, with MSE it comes back as it is even when the flag asks for a probability.
TEST(ProgramPredict, ClassifierAndInputs) {
  auto ctx = MakeContext();
  op::Columns X = {{-2, 0, 3}};
  Program raw(ctx, op::Var(0));
  EXPECT_EQ(*raw.Predict(X, true), (std::vector<double>{-2, 0, 3}));

  auto cls = MakeContext();
  cls->LossMetric = std::make_shared<metrics::LogLoss>();
  Program prog(cls, op::Var(0));
  // Raw outputs -2, 0 and 3 give probabilities of about 0.12, 0.5 and 0.95. The middle one falls
  // to class 0, so exactly 0.5 does not reach class 1.
  EXPECT_EQ(*prog.Predict(X, false), (std::vector<double>{0, 0, 1}));
  auto p = *prog.Predict(X, true);
  EXPECT_NEAR(p[0], 1 / (1 + std::exp(2.0)), 1e-15);
  EXPECT_EQ(p[1], 0.5);

  EXPECT_EQ(*raw.PredictPartial({4.5}, false), 4.5);
  Program wide(ctx, op::Add(op::Var(0), op::Var(2)));
  auto narrow = wide.PredictPartial({1, 2}, false);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.message(), "input has 2 columns, the program reads x2");
}

TEST(ProgramStore, RoundTrip) {
  auto ctx = MakeContext();
  Program prog(ctx, op::Mul(op::Var(0), op::Const(2.5)));
  auto j = prog.MarshalJSON();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(kova::json::Dump(*j),
            R"({"op":{"type":"func","value":"mul","operands":[{"type":"var","value":"0","operands":[]},)"
            R"({"type":"const","value":"2.5","operands":[]}]},"loss_metric":"mse"})");

  Program back;
  ASSERT_TRUE(back.UnmarshalJSON(*j).ok());
  EXPECT_EQ(back.String(), "x0*2.5");
  EXPECT_EQ(back.GP->LossMetric->String(), "mse");
  EXPECT_EQ(*back.PredictPartial({2}, false), 5);

  // The same formula under another metric name becomes a classifier: x0 = 2 gives the raw value 2
  // * 2.5 = 5, hence class 1 with probability 1 / (1 + e^-5), about 0.993.
  kova::json::Json logloss = *j;
  logloss["loss_metric"] = "logloss";
  Program cls;
  ASSERT_TRUE(cls.UnmarshalJSON(logloss).ok());
  EXPECT_EQ(*cls.PredictPartial({2}, false), 1);
  EXPECT_NEAR(*cls.PredictPartial({2}, true), 1 / (1 + std::exp(-5.0)), 1e-15);

  kova::json::Json bad = *j;
  bad["loss_metric"] = "nope";
  auto st = back.UnmarshalJSON(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Unknown metric name: 'nope'");
  EXPECT_EQ(back.String(), "x0*2.5");  // left unchanged
  bad = *j;
  bad["op"]["value"] = "pow";
  EXPECT_EQ(back.UnmarshalJSON(bad).message(), "Unknown function name 'pow'");
}

// Depth of every leaf, for the initialiser checks.
std::vector<unsigned> LeafDepths(const op::Op& tree) {
  std::vector<unsigned> out;
  op::walk(tree, [&](const op::Op& n, unsigned depth, unsigned) {
    if (n->Arity() == 0) out.push_back(depth);
    return false;
  });
  return out;
}

TEST(ProgramInit, GrowAndFull) {
  auto ctx = MakeContext();
  symreg::NewOpFunc new_op = [&](bool leaf, kova::RandomSource& r) { return ctx->newOp(leaf, r); };
  kova::Rng rng(1);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(op::CountOps(symreg::GrowInit(1).Apply(0, 5, new_op, rng)), 1u);
    EXPECT_EQ(op::CountOps(symreg::GrowInit(0.2).Apply(0, 0, new_op, rng)), 1u);
    for (unsigned d : LeafDepths(symreg::GrowInit(0.5).Apply(2, 4, new_op, rng))) {
      EXPECT_GE(d, 2u);
      EXPECT_LE(d, 4u);
    }
    op::Op full = symreg::FullInit().Apply(0, 3, new_op, rng);
    // A full binary tree of height 3 has 1 + 2 + 4 + 8 = 15 nodes.
    EXPECT_EQ(op::CountOps(full), 15u);
    for (unsigned d : LeafDepths(full)) EXPECT_EQ(d, 3u);
    for (unsigned d : LeafDepths(ctx->newOperator(rng))) EXPECT_LE(d, 3u);
  }
  // Leaves are constants in [ConstMin, ConstMax) or variables over the columns.
  for (int i = 0; i < 200; ++i) {
    op::Op leaf = ctx->newOp(true, rng);
    if (leaf->kind() == op::Kind::kConst) {
      EXPECT_GE(leaf->Value(), -5);
      EXPECT_LT(leaf->Value(), 5);
    } else {
      ASSERT_EQ(leaf->kind(), op::Kind::kVar);
      EXPECT_LT(leaf->Index(), 2u);
    }
  }
}

TEST(ProgramVariation, MutationKindsFollowWeights) {
  auto ctx = MakeContext();
  int point = 0, subtree = 0;
  // The two hooks count their calls. A rate of 1 selects every node, and handing back n leaves the
  // tree at three nodes, so one point mutation adds exactly 3 to the count.
  ctx->PointMutation.Rate = 1;
  ctx->PointMutation.Mutate = [&](const op::Op& n, kova::RandomSource&) {
    ++point;
    return n;
  };
  ctx->SubtreeMutation.NewOperator = [&](kova::RandomSource&) {
    ++subtree;
    return op::Var(1);
  };
  kova::Rng rng(2);
  Program prog(ctx, op::Add(op::Var(0), op::Var(1)));
  ctx->PHoistMutation = ctx->PSubtreeMutation = ctx->PPointMutation = 0;
  prog.Mutate(rng);
  EXPECT_EQ(point, 3);  // dice 0: point mutation visits all three nodes
  EXPECT_EQ(subtree, 0);
  ctx->PPointMutation = 0.7;
  for (int i = 0; i < 5; ++i) prog.Mutate(rng);
  EXPECT_EQ(subtree, 0);
  ctx->PPointMutation = 0;
  // Subtree mutation now has the only weight above zero, so a single Mutate must choose it
  // whatever is drawn.
  ctx->PSubtreeMutation = 0.2;
  prog.Mutate(rng);
  EXPECT_EQ(subtree, 1);
}

TEST(ProgramVariation, PointMutationOfLeaves) {
  auto ctx = MakeContext();
  kova::Rng a(9), b(9);
  op::Op m = ctx->mutateOperator(op::Const(2), a);
  // Generator b has the same seed and repeats the draw that a has just made: the new constant is
  // the old one times a standard normal number. A constant of 0 therefore stays 0.
  EXPECT_EQ(m->Value(), 2 * b.NormFloat64());
  EXPECT_EQ(ctx->mutateOperator(op::Const(0), a)->Value(), 0);
  // A function keeps its operands and arity.
  op::Op f = ctx->mutateOperator(op::Sub(op::Var(0), op::Var(1)), a);
  EXPECT_EQ(f->Arity(), 2u);
  EXPECT_EQ(f->Operand(1)->Index(), 1u);
  // No function of that arity: unchanged.
  op::Op s = op::Sin(op::Var(0));
  // The context knows only two-operand functions, so sin has no replacement and the same node
  // comes back.
  EXPECT_EQ(ctx->mutateOperator(s, a), s);
}

// Point mutation draws once per node, children before their parent, and gives back
// every subtree no draw touched as the very same node (the parent itself when nothing
// changed), which is what lets the search skip evaluating an unchanged child.
TEST(ProgramVariation, PointMutationDrawsInPostOrderAndSharesUntouchedSubtrees) {
  // Hands out the listed numbers in order and counts them in used; once they run out it returns
  // 0.99, above the rate of 0.3, so further nodes are left alone. The fixed normal draw of 2 makes
  // a mutated constant double.
  struct Scripted final : kova::RandomSource {
    std::vector<double> floats;
    size_t used = 0;
    void Seed(int64_t) override {}
    uint64_t Uint64() override { return 0; }
    double Float64() override { return used < floats.size() ? floats[used++] : 0.99; }
    double NormFloat64() override { return 2; }
  };
  auto ctx = MakeContext();  // rate 0.3
  const op::Op left = op::Mul(op::Var(0), op::Var(1));
  const op::Op right = op::Sub(op::Var(1), op::Const(3));
  const op::Op tree = op::Add(left, right);
  // Post-order: x0, x1, mul, x1, 3, sub, add.
  Scripted none;
  none.floats = std::vector<double>(7, 0.9);
  EXPECT_EQ(ctx->PointMutation.Apply(tree, none), tree);
  EXPECT_EQ(none.used, 7u);

  Scripted at_const;
  // Only the fifth draw, 0.1, is below the rate, and the fifth node in post-order is the constant
  // 3, which becomes 3 * 2 = 6. The nodes above it, sub and add, have to be rebuilt, while left
  // and the x1 beside the constant stay shared.
  at_const.floats = {0.9, 0.9, 0.9, 0.9, 0.1, 0.9, 0.9};
  const op::Op got = ctx->PointMutation.Apply(tree, at_const);
  EXPECT_EQ(at_const.used, 7u);
  EXPECT_EQ(got->String(), "x0*x1+x1-6");
  EXPECT_EQ(got->Operand(0), left);
  EXPECT_NE(got->Operand(1), right);
  EXPECT_EQ(got->Operand(1)->Operand(0), right->Operand(0));
}

TEST(ProgramVariation, HoistAndCrossover) {
  auto ctx = MakeContext();
  kova::Rng rng(4);
  op::Op leaf = op::Var(1);
  EXPECT_EQ(ctx->HoistMutation.Apply(leaf, rng), leaf);
  op::Op t1 = op::Add(op::Mul(op::Var(0), op::Var(1)), op::Const(3));
  op::Op t2 = op::Sub(op::Var(1), op::Div(op::Var(0), op::Const(2)));
  for (int i = 0; i < 20; ++i) {
    op::Op h = ctx->HoistMutation.Apply(t1, rng);
    EXPECT_LE(op::CountOps(h), op::CountOps(t1));
    auto [c1, c2] = ctx->SubtreeCrossover.Apply(t1, t2, rng);
    // Crossover exchanges subtrees, so nodes move between the children but none are added or lost:
    // the sum stays at 5 + 5 = 10.
    EXPECT_EQ(op::CountOps(c1) + op::CountOps(c2), op::CountOps(t1) + op::CountOps(t2));
  }
  // The exchanged subtrees are shared: whole-tree swap at both roots.
  auto only_root = [](const op::Op&, unsigned, kova::RandomSource&) { return 0.0; };
  symreg::SubtreeCrossover root{only_root};
  auto [r1, r2] = root.Apply(t1, t2, rng);
  EXPECT_EQ(r1, t2);
  EXPECT_EQ(r2, t1);

  Program p1(ctx, t1), p2(ctx, t2);
  p1.Crossover(p2, rng);
  EXPECT_EQ(t1->String(), "x0*x1+3");  // the originals are values
  auto clone = p1.Clone();
  EXPECT_EQ(static_cast<Program&>(*clone).Op, p1.Op);
}

TEST(ProgramVariation, KeptSizesMatchAWalkAfterEveryOperation) {
  // Nodes keep their height, size and which operands are leaves; whatever a
  // variation builds must keep the figures a walk finds.
  auto walked = [](const op::Op& t) {
    std::pair<unsigned, unsigned> hc{0, 0};
    op::walk(t, [&](const op::Op& n, unsigned depth, unsigned) {
      hc.first = std::max(hc.first, depth);
      ++hc.second;
      for (unsigned k = 0; k < n->Arity(); ++k) {
        EXPECT_EQ(n->OperandIsLeaf(k), n->Operand(k)->Arity() == 0) << n->String();
      }
      return false;
    });
    return hc;
  };
  struct Case {
    const char* name;
    double hoist, subtree, point;
  } cases[] = {{"hoist", 1, 0, 0}, {"subtree", 0, 1, 0}, {"point", 0, 0, 1}};
  for (const char* funcs : {"add,sub,mul,div", "abs,cos,inv,neg,sin,square,add,max,min,if"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(funcs) + " " + c.name);
      auto ctx = MakeContext(funcs);
      ctx->PHoistMutation = c.hoist;
      ctx->PSubtreeMutation = c.subtree;
      ctx->PPointMutation = c.point;
      ctx->PointMutationRate = 0.4;
      kova::Rng rng(9);
      std::vector<Program> pop;
      for (int i = 0; i < 12; ++i) pop.emplace_back(ctx, ctx->newOperator(rng));
      for (int gen = 0; gen < 15; ++gen) {
        for (size_t i = 0; i + 1 < pop.size(); i += 2) {
          pop[i].Mutate(rng);
          pop[i].Crossover(pop[i + 1], rng);
        }
        for (const Program& p : pop) {
          const auto [h, n] = walked(p.Op);
          ASSERT_EQ(op::Height(p.Op), h) << p.String();
          ASSERT_EQ(op::CountOps(p.Op), n) << p.String();
        }
      }
    }
  }
}

TEST(ProgramVariation, OffspringStayWithinTheHeightLimit) {
  // Subtree mutation and crossover grow trees without end; a limit keeps a too tall
  // child as its parent, whichever operation made it.
  for (unsigned limit : {0u, 4u, 6u}) {
    SCOPED_TRACE(limit);
    auto ctx = MakeContext();
    ctx->MaxOffspringHeight = limit;
    ctx->PHoistMutation = ctx->PPointMutation = 0;
    ctx->PSubtreeMutation = 1;
    kova::Rng rng(5);
    std::vector<Program> pop;
    for (int i = 0; i < 20; ++i) pop.emplace_back(ctx, ctx->newOperator(rng));
    unsigned tallest = 0;
    for (int gen = 0; gen < 60; ++gen) {
      for (size_t i = 0; i + 1 < pop.size(); i += 2) {
        pop[i].Mutate(rng);
        pop[i].Crossover(pop[i + 1], rng);
      }
      for (const Program& p : pop) tallest = std::max(tallest, op::Height(p.Op));
    }
    // A limit of 0 means no limit, and growth past 6 shows that the limited runs are held back by
    // theirs.
    if (limit == 0) {
      EXPECT_GT(tallest, 6u);
    } else {
      EXPECT_LE(tallest, limit);
      EXPECT_GE(tallest, 3u);  // still free to vary below it
    }
  }
  // The parent stays as it was: a tree at the limit survives a growing mutation whole.
  auto ctx = MakeContext();
  ctx->MaxOffspringHeight = 1;
  ctx->PHoistMutation = ctx->PPointMutation = 0;
  ctx->PSubtreeMutation = 1;
  // The replacement has height 2, so wherever it goes the child exceeds the limit of 1. The
  // mutation must then give back the parent itself, as the same node.
  ctx->SubtreeMutation.NewOperator = [](kova::RandomSource&) {
    return op::Mul(op::Add(op::Var(0), op::Const(2)), op::Var(1));
  };
  const op::Op parent = op::Sub(op::Var(0), op::Var(1));
  Program prog(ctx, parent);
  kova::Rng rng(3);
  prog.Mutate(rng);
  EXPECT_EQ(prog.Op, parent);
}

}  // namespace
