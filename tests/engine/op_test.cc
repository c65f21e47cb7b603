#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "common/json.h"
#include "engine/symreg/op/eval.h"
#include "engine/symreg/op/op.h"

namespace {

using namespace op;  // NOLINT

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Straightforward per-row reference of the evaluation rules.
double Ref(const Operator& o, const Columns& X, size_t r) {
  auto a = [&] { return Ref(*o.Operand(0), X, r); };
  auto b = [&] { return Ref(*o.Operand(1), X, r); };
  switch (o.kind()) {
    case Kind::kConst: return o.Value();
    case Kind::kVar: return X[o.Index()][r];
    case Kind::kAbs: return std::fabs(a());
    case Kind::kNeg: return -a();
    case Kind::kCos: return std::cos(a());
    case Kind::kSin: return std::sin(a());
    case Kind::kSquare: return std::pow(a(), 2);
    case Kind::kInv: return a() == 0 ? 1 : 1 / a();
    case Kind::kAdd: return a() + b();
    case Kind::kSub: return a() - b();
    case Kind::kMul: return a() * b();
    case Kind::kDiv: return b() == 0 ? 1 : a() / b();
    case Kind::kMax: return b() > a() ? b() : a();
    case Kind::kMin: return b() < a() ? b() : a();
    case Kind::kIf: return Ref(*o.Operand(0), X, r) > 0 ? Ref(*o.Operand(2), X, r)
                                                         : Ref(*o.Operand(1), X, r);
  }
  return kNaN;
}

bool SameValue(double a, double b, double tol) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b));
}

const char* FuncName(Kind k) {
  switch (k) {
    case Kind::kAbs: return "abs";
    case Kind::kCos: return "cos";
    case Kind::kInv: return "inv";
    case Kind::kNeg: return "neg";
    case Kind::kSin: return "sin";
    case Kind::kSquare: return "square";
    case Kind::kAdd: return "add";
    case Kind::kDiv: return "div";
    case Kind::kMax: return "max";
    case Kind::kMin: return "min";
    case Kind::kMul: return "mul";
    case Kind::kSub: return "sub";
    default: return "if";
  }
}

Op RandomTree(kova::RandomSource& rng, int depth, const std::vector<Kind>& funcs, unsigned ncols) {
  if (depth == 0 || rng.Float64() < 0.2) {
    if (rng.Float64() < 0.3) return Const(rng.Float64() * 10 - 5);
    return Var(static_cast<unsigned>(rng.Intn(ncols)));
  }
  Kind k = funcs[static_cast<size_t>(rng.Intn(static_cast<int64_t>(funcs.size())))];
  auto node = *ParseFunc(FuncName(k));
  for (unsigned i = 0; i < node->Arity(); ++i) {
    node = node->SetOperand(i, RandomTree(rng, depth - 1, funcs, ncols));
  }
  return node;
}

const std::vector<Kind> kAllFuncs = {Kind::kAbs, Kind::kCos, Kind::kInv, Kind::kNeg, Kind::kSin,
                                     Kind::kSquare, Kind::kAdd, Kind::kDiv, Kind::kMax,
                                     Kind::kMin, Kind::kMul, Kind::kSub, Kind::kIf};

TEST(OpEval, RowRules) {
  // Rows chosen to hit zero divisors, NaN, signed zero and the If/Max/Min ties.
  Columns X = {{0, -2, 3, kNaN, -0.0, 1e200}, {0, 4, -0.0, 1, 0, 5}};
  struct Case {
    const char* name;
    Op tree;
    std::vector<double> want;
  };
  std::vector<Case> cases = {
      {"div by zero gives 1", Div(Var(1), Var(0)), {1, -2, -0.0, kNaN, 1, 5e-200}},
      {"nan divisor divides", Div(Const(1), Const(kNaN)), {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
      {"inv", Inv(Var(0)), {1, -0.5, 1.0 / 3, kNaN, 1, 1e-200}},
      {"abs clears sign", Abs(Var(0)), {0, 2, 3, kNaN, 0, 1e200}},
      {"neg", Neg(Var(0)), {-0.0, 2, -3, kNaN, 0, -1e200}},
      {"square overflows", Square(Var(0)), {0, 4, 9, kNaN, 0, kInf}},
      {"max keeps left on nan", Max(Var(0), Var(1)), {0, 4, 3, kNaN, -0.0, 1e200}},
      {"min keeps left on nan", Min(Var(0), Var(1)), {0, -2, -0.0, kNaN, -0.0, 5}},
      {"if zero and nan take lower", If(Var(0), Const(10), Const(20)), {10, 10, 20, 10, 10, 20}},
      {"const fills rows", Const(2.5), {2.5, 2.5, 2.5, 2.5, 2.5, 2.5}},
      {"var copies", Var(1), {0, 4, -0.0, 1, 0, 5}},
  };
  for (const auto& c : cases) {
    auto got = c.tree->Eval(X);
    ASSERT_EQ(got.size(), X[0].size()) << c.name;
    for (size_t r = 0; r < got.size(); ++r) {
      EXPECT_TRUE(SameValue(got[r], c.want[r], 0)) << c.name << " row " << r << ": " << got[r];
      if (!std::isnan(got[r])) {
        EXPECT_EQ(std::signbit(got[r]), std::signbit(c.want[r])) << c.name << " row " << r;
      }
    }
  }
}

TEST(OpEval, MatchesReferenceAcrossBlocks) {
  kova::Rng rng(7);
  const size_t rows = 3 * Evaluator::kBlockRows + 17;  // several blocks and a tail
  Columns X(3, std::vector<double>(rows));
  for (auto& col : X) {
    for (auto& v : col) v = rng.Float64() * 20 - 10;
  }
  X[0][5] = 0;
  X[1][300] = 1e7;  // beyond the fast sine range
  X[2][9] = kNaN;
  for (int t = 0; t < 300; ++t) {
    Op tree = RandomTree(rng, 6, kAllFuncs, 3);
    auto got = tree->Eval(X);
    for (size_t r = 0; r < rows; ++r) {
      ASSERT_TRUE(SameValue(got[r], Ref(*tree, X, r), 1e-9))
          << tree->String() << " row " << r << " got " << got[r] << " want " << Ref(*tree, X, r);
    }
  }
}

// The node's rows computed one node at a time: each node evaluated alone over its
// operands' rows as columns (constants stay constants), so no two operations ever
// share a pass over the rows.
std::vector<double> NodeByNode(const Operator& o, const Columns& X) {
  const size_t rows = X[0].size();
  if (o.kind() == Kind::kConst) return std::vector<double>(rows, o.Value());
  if (o.kind() == Kind::kVar) return X[o.Index()];
  Columns operands;
  Op alone = *ParseFunc(FuncName(o.kind()));
  for (unsigned i = 0; i < o.Arity(); ++i) {
    const Op& child = o.operands()[i];
    if (child->kind() == Kind::kConst) {
      alone = alone->SetOperand(i, Const(child->Value()));
    } else {
      operands.push_back(NodeByNode(*child, X));
      alone = alone->SetOperand(i, Var(static_cast<unsigned>(operands.size() - 1)));
    }
  }
  if (operands.empty()) operands.push_back(std::vector<double>(rows, 0.0));
  return alone->Eval(operands);
}

// A whole tree gives, bit for bit, what its nodes give one at a time: however the
// evaluator merges operations into one pass (a parent computing its child's rows in
// place), each keeps its own rounding and operand order. With the tree's own values
// as tuned constants too.
TEST(OpEval, WholeTreesMatchTheirNodesOneAtATime) {
  kova::Rng rng(31);
  const std::vector<Kind> binary = {Kind::kAdd, Kind::kDiv, Kind::kMax,
                                    Kind::kMin, Kind::kMul, Kind::kSub};
  for (size_t rows : {size_t{1}, size_t{7}, Evaluator::kBlockRows, Evaluator::kBlockRows * 2 + 3}) {
    Columns X(3, std::vector<double>(rows));
    for (auto& col : X)
      for (auto& v : col) v = rng.Float64() * 6 - 3;
    X[1][0] = 0;  // a zero divisor
    X[2][rows - 1] = kNaN;
    for (int t = 0; t < 200; ++t) {
      const Op tree = RandomTree(rng, 7, t % 2 == 0 ? binary : kAllFuncs, 3);
      const auto want = NodeByNode(*tree, X);
      const auto got = tree->Eval(X);
      Evaluator ev;
      std::vector<double> tuned(rows);
      ev.Eval(*tree, X, tuned.data(), GetConsts(tree));
      // Then other values through the same compiled program.
      std::vector<double> other = GetConsts(tree);
      for (double& c : other) c += 0.5;
      std::vector<double> retuned(rows);
      ev.Eval(*tree, X, retuned.data(), other);
      const auto want_other = NodeByNode(*SetConsts(tree, other), X);
      for (size_t r = 0; r < rows; ++r) {
        ASSERT_TRUE(SameValue(retuned[r], want_other[r], 0)) << tree->String() << " retuned, row " << r;
      }
      for (size_t r = 0; r < rows; ++r) {
        // Every number bit for bit, zeros with their sign; a NaN is a NaN whatever its sign
        // bit (which operand of a commutative operation a NaN comes from is the compiler's).
        ASSERT_TRUE(SameValue(got[r], want[r], 0) &&
                    (std::isnan(got[r]) || std::signbit(got[r]) == std::signbit(want[r])))
            << tree->String() << " row " << r << ": " << got[r] << " vs " << want[r];
        ASSERT_TRUE(SameValue(tuned[r], want[r], 0)) << tree->String() << " tuned, row " << r;
      }
    }
  }
}

TEST(OpEval, SineAndCosineAgreeWithLibrary) {
  std::vector<double> xs;
  for (double x = -1e5; x <= 1e5; x += 7.31) xs.push_back(x);
  for (double x : {0.0, -0.0, 1e-300, 1.5707963267948966, 3.141592653589793, 99999.9, 1e5, 2e5,
                   1e300, kInf, -kInf, kNaN}) {
    xs.push_back(x);
  }
  Columns X = {xs};
  auto s = Sin(Var(0))->Eval(X);
  auto c = Cos(Var(0))->Eval(X);
  for (size_t i = 0; i < xs.size(); ++i) {
    ASSERT_TRUE(SameValue(s[i], std::sin(xs[i]), 1e-15)) << xs[i];
    ASSERT_TRUE(SameValue(c[i], std::cos(xs[i]), 1e-15)) << xs[i];
  }
}

// Sine and cosine take the fast path or the library's per run of 256 rows counted from
// the first: each run gives what it gives evaluated alone, whatever the block size, so
// trees keep their values (and searches their results) bit for bit.
TEST(OpEval, TrigPathIsChosenPerRunOf256Rows) {
  kova::Rng rng(23);
  const size_t rows = 4 * 256 + 40;
  std::vector<double> xs(rows);
  for (auto& x : xs) x = rng.Float64() * 200 - 100;
  xs[256 + 3] = 3e5;  // the second run takes the library's functions
  xs[3 * 256 + 7] = -2e5;  // and the fourth
  const Columns X = {xs};
  for (const Op& tree : {Sin(Var(0)), Cos(Mul(Var(0), Const(1.5))), Add(Sin(Var(0)), Cos(Var(0)))}) {
    const auto whole = tree->Eval(X);
    for (size_t first = 0; first < rows; first += 256) {
      const size_t len = std::min<size_t>(256, rows - first);
      const Columns run = {std::vector<double>(xs.begin() + first, xs.begin() + first + len)};
      const auto alone = tree->Eval(run);
      for (size_t r = 0; r < len; ++r)
        ASSERT_TRUE(SameValue(whole[first + r], alone[r], 0))
            << tree->String() << " row " << first + r;
    }
  }
}

// Constant subtrees are computed once when the tree is compiled; the value must be the
// one the row kernels give, bit for bit, or search results would depend on tree shape.
TEST(OpEval, ConstantSubtreesMatchTheRowKernels) {
  const std::vector<double> cs = {0.0, -0.0, 0.5, -2.75, 3.141592653589793, 1e-7, 12345.678,
                                  2e5, 0.0, kNaN};
  std::vector<Kind> kinds = kAllFuncs;
  for (Kind k : kinds) {
    for (double c0 : cs) {
      for (double c1 : {0.0, 1.5, -3.0}) {
        auto fresh = [&] { return *ParseFunc(FuncName(k)); };
        Op with_consts = fresh();
        Op with_cols = fresh();
        for (unsigned i = 0; i < ArityOf(k); ++i) {
          double v = i == 0 ? c0 : c1;
          with_consts = with_consts->SetOperand(i, Const(v));
          with_cols = with_cols->SetOperand(i, Var(i));
        }
        Columns X = {{c0, c0}, {c1, c1}, {c1, c1}};
        // Multiplying by a column keeps the folded value flowing through a row kernel.
        auto got = Mul(with_consts, Var(0))->Eval(X);
        auto want = Mul(with_cols, Var(0))->Eval(X);
        ASSERT_TRUE(SameValue(got[1], want[1], 0)) << with_consts->String() << ": " << got[1]
                                                   << " vs " << want[1];
        auto alone = with_consts->Eval(X);
        ASSERT_TRUE(SameValue(alone[0], with_cols->Eval(X)[0], 0)) << with_consts->String();
      }
    }
  }
}

// Tuning constants compiles without folding, so an operation on two constants and one
// on a constant and a row both run as instructions; repeated calls change only values.
TEST(OpEval, TunedConstantsOfUnfoldedOperations) {
  Columns X = {{0.5, -2, 4}};
  Op tree = Add(Mul(Div(Const(1.5), Const(2)), Var(0)), Sub(Var(0), Const(7)));
  Evaluator ev;
  std::vector<double> out(3);
  for (auto values : {std::vector<double>{3, 4, 0.25}, std::vector<double>{-1, 8, 2},
                      std::vector<double>{6, 0}}) {
    ev.Eval(*tree, X, out.data(), values);
    auto want = SetConsts(tree, [&] {
                  std::vector<double> all = GetConsts(tree);
                  for (size_t k = 0; k < values.size(); ++k) all[k] = values[k];
                  return all;
                }())->Eval(X);
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(out[r], want[r]) << "row " << r;
  }
}

// Node blocks are kept per thread for reuse: trees made on one thread and dropped on
// another, before and after the maker ended, and many of them at once, stay sound.
TEST(OpNodes, TreesOutliveAndCrossTheirThreads) {
  auto grow = [](int depth) {
    Op t = Var(0);
    for (int i = 0; i < depth; ++i) t = Add(Mul(t, Const(i)), Var(1));
    return t;
  };
  std::vector<Op> made;
  std::thread maker([&] {
    for (int k = 0; k < 50; ++k) made.push_back(grow(200));
    Op dropped = grow(5000);  // more blocks than a thread keeps after it is dropped
    dropped.reset();
    for (int k = 0; k < 50; ++k) made.push_back(grow(200));
  });
  maker.join();
  Op here = grow(300);
  std::thread dropper([&] {
    EXPECT_EQ(CountOps(here), 1201u);
    here.reset();  // dropped on a thread that ends with the blocks it kept
    made.resize(50);
  });
  dropper.join();
  for (const Op& t : made) EXPECT_EQ(t->Eval({{1}, {2}})[0], grow(200)->Eval({{1}, {2}})[0]);
  made.clear();
  EXPECT_EQ(grow(3)->String(), grow(3)->String());
}

TEST(OpEval, MissingColumnsReadAsNaN) {
  Columns X = {{1, 2}};
  auto got = Add(Var(0), Var(3))->Eval(X);
  EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]));
}

TEST(OpSimplify, Rules) {
  struct Case {
    Op tree;
    std::string want;
  };
  std::vector<Case> cases = {
      {Div(Var(0), Const(0)), "1"},
      {Inv(Const(0)), "1"},
      {Inv(Const(4)), "0.25"},
      {Inv(Inv(Var(1))), "x1"},
      {Div(Const(0), Var(0)), "0"},
      {If(Const(0), Var(0), Var(1)), "x1"},
      {If(Const(-1), Var(0), Var(1)), "x0"},
      {Abs(Neg(Var(0))), "|x0|"},
      {Abs(Neg(Abs(Var(0)))), "|x0|"},
      {Abs(Const(-2)), "2"},
      {Mul(Const(-1), Const(3)), "-3"},
      {Mul(Var(0), Const(-1)), "-x0"},
      {Mul(Const(1), Add(Var(0), Const(0))), "x0"},
      {Mul(Var(2), Const(0)), "0"},
      {Add(Const(2), Const(3)), "5"},
      {Add(Var(1), Const(0)), "x1"},
      {Sub(Var(2), Var(2)), "0"},
      {Sub(Var(2), Var(1)), "x2-x1"},
      {Sub(Const(0), Var(1)), "-x1"},
      {Sub(Const(0), Const(4)), "-4"},
      {Sub(Const(5), Const(4)), "1"},
      {Sub(Var(0), Const(0)), "x0"},
      {Div(Var(1), Var(1)), "1"},
      {Div(Var(1), Const(-1)), "-x1"},
      {Div(Var(1), Const(1)), "x1"},
      {Div(Const(3), Const(2)), "1.5"},
      {Div(Const(-1), Var(0)), "1/-x0"},
      {Div(Const(-1), Const(-1)), "1"},
      {Div(Const(1), Var(0)), "1/x0"},
      {Neg(Neg(Var(0))), "x0"},
      {Neg(Const(2)), "-2"},
      {Square(Neg(Var(0))), "x0²"},
      {Square(Const(3)), "9"},
      {Sin(Const(0)), "0"},
      {Cos(Const(0)), "1"},
      {Max(Const(2), Const(3)), "3"},
      {Min(Const(2), Const(3)), "2"},
      {Max(Var(0), Const(3)), "max(x0, 3)"},
      {Add(Mul(Const(2), Const(3)), Var(0)), "6+x0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Simplify(c.tree)->String(), c.want) << c.tree->String();
  }
  // Leaves return themselves; an unchanged tree keeps its meaning.
  Op v = Var(3);
  EXPECT_EQ(Simplify(v), v);
}

// A node that Simplify gave back whole is not walked again; the rules still apply
// to new parents around it, and the answers are the same from any thread.
TEST(OpSimplify, ASimpleSubtreeStaysSimpleUnderNewParents) {
  const Op s = Mul(Add(Var(0), Var(1)), Sin(Var(2)));
  ASSERT_EQ(Simplify(s), s);
  EXPECT_EQ(Simplify(s), s);
  struct Case {
    Op tree;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{Mul(Const(1), s), s->String()},
                                         {Sub(s, Const(0)), s->String()},
                                         {Neg(Neg(s)), s->String()},
                                         {Add(s, Add(Const(2), Const(3))), s->String() + "+5"},
                                         {Div(s, Const(-1)), Neg(s)->String()}}) {
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(Simplify(c.tree)->String(), c.want) << c.tree->String() << " pass " << pass;
    }
  }
  const Op changed = Add(Mul(Const(2), Const(3)), s);
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = Simplify(changed)->String(); });
  for (auto& t : threads) t.join();
  for (const std::string& text : seen) EXPECT_EQ(text, "6+" + s->String());
}

TEST(OpSimplify, ResultsSimplifyToThemselves) {
  // Simplification marks the nodes it builds as simple; a fresh copy of its result,
  // with no node marked, must come back unchanged.
  kova::Rng rng(21);
  const double kValues[] = {0, 1, -1, 2, -0.5};
  for (int i = 0; i < 400; ++i) {
    Op tree = RandomTree(rng, 1 + i % 6, kAllFuncs, 2);
    std::vector<double> consts(GetConsts(tree).size());
    for (double& v : consts) v = kValues[rng.Intn(5)];
    tree = SetConsts(tree, consts);
    const Op simple = Simplify(tree);
    EXPECT_EQ(Simplify(simple), simple);
    auto copy = ParseOp(SerializeOp(simple));
    ASSERT_TRUE(copy.ok());
    const Op again = Simplify(*copy);
    ASSERT_EQ(again, *copy) << tree->String() << " -> " << simple->String() << " -> "
                            << again->String();
  }
}

TEST(OpString, Display) {
  struct Case {
    Op tree;
    std::string want;
  };
  std::vector<Case> cases = {
      {Sub(Var(0), Add(Var(1), Var(2))), "x0-x1+x2"},
      {Mul(Add(Var(0), Const(1)), Var(1)), "(x0+1)*x1"},
      {Square(Add(Var(0), Var(1))), "(x0+x1)²"},
      {Square(Var(0)), "x0²"},
      {Square(Neg(Var(0))), "-x0²"},
      {Div(Var(0), Mul(Var(1), Var(2))), "x0/(x1*x2)"},
      {Abs(Sub(Var(0), Var(1))), "|(x0-x1)|"},
      {Neg(Var(3)), "-x3"},
      {Inv(Add(Var(0), Const(0.5))), "1/(x0+0.5)"},
      {Sin(Add(Var(0), Var(1))), "sin(x0+x1)"},
      {Cos(Var(0)), "cos(x0)"},
      {Max(Var(0), Add(Var(1), Var(2))), "max(x0, x1+x2)"},
      {Min(Var(0), Var(1)), "min(x0, x1)"},
      {If(Var(0), Add(Var(1), Var(2)), Const(3)), "if(x0 < 0 then (x1+x2) else 3)"},
      {Const(1e21), "1000000000000000000000"},
      {Const(-0.000001), "-0.000001"},
      {Const(0.1), "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tree->String(), c.want);
  EXPECT_EQ(Var(12)->Name(), "x12");
  EXPECT_EQ(Const(2.5)->Name(), "2.5");
  EXPECT_EQ(Add(nullptr, nullptr)->Name(), "add");
}

TEST(OpParse, FunctionLists) {
  auto ok = ParseFuncs("add,sub,mul,div,if,square", ",");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 6u);
  EXPECT_EQ((*ok)[4]->Name(), "if");
  EXPECT_EQ((*ok)[4]->Arity(), 3u);
  EXPECT_EQ((*ok)[5]->Arity(), 1u);

  struct Bad {
    std::string names;
    std::string message;
  };
  for (const auto& b : std::vector<Bad>{
           {"add, sub", "Unknown function name ' sub'"},
           {"", "Unknown function name ''"},
           {"add,,mul", "Unknown function name ''"},
           {"add,pow", "Unknown function name 'pow'"},
           {"const", "Unknown function name 'const'"},
       }) {
    auto r = ParseFuncs(b.names, ",");
    ASSERT_FALSE(r.ok()) << b.names;
    EXPECT_EQ(r.message(), b.message);
  }
}

TEST(OpStore, ExactForm) {
  Op tree = Mul(Var(0), Const(2.5));
  EXPECT_EQ(kova::json::Dump(ToJson(SerializeOp(tree))),
            R"({"type":"func","value":"mul","operands":[{"type":"var","value":"0","operands":[]},)"
            R"({"type":"const","value":"2.5","operands":[]}]})");
  EXPECT_EQ(SerializeOp(Const(0.1)).Value, "0.1");
  EXPECT_EQ(SerializeOp(Const(1e21)).Value, "1000000000000000000000");
  EXPECT_EQ(SerializeOp(Const(1.5e-7)).Value, "0.00000015");
}

TEST(OpStore, RoundTripKeepsDisplayAndValues) {
  kova::Rng rng(11);
  Columns X(2, std::vector<double>(50));
  for (auto& col : X) {
    for (auto& v : col) v = rng.Float64() * 4 - 2;
  }
  for (int t = 0; t < 200; ++t) {
    Op tree = RandomTree(rng, 5, kAllFuncs, 2);
    tree = SetConsts(tree, [&] {
      auto cs = GetConsts(tree);
      for (auto& c : cs) c = rng.NormFloat64() * std::pow(10.0, static_cast<double>(rng.Intn(40) - 20));
      return cs;
    }());
    std::string text = kova::json::Dump(ToJson(SerializeOp(tree)));
    kova::json::Json j;
    ASSERT_TRUE(kova::json::Parse(text, j));
    auto serial = SerialOpFromJson(j);
    ASSERT_TRUE(serial.ok());
    auto back = ParseOp(*serial);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ((*back)->String(), tree->String());
    EXPECT_EQ(GetConsts(*back), GetConsts(tree));
    auto a = tree->Eval(X), b = (*back)->Eval(X);
    for (size_t r = 0; r < a.size(); ++r) ASSERT_TRUE(SameValue(a[r], b[r], 0));
  }
}

TEST(OpStore, ParseFailures) {
  struct Case {
    SerialOp rec;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {{"func", "pow", {}}, "Unknown function name 'pow'"},
      {{"func", "add", {{"var", "0", {}}, {"func", "bad", {}}}}, "Unknown function name 'bad'"},
      {{"var", "x1", {}}, "invalid variable index"},
      {{"var", "-1", {}}, "invalid variable index"},
      {{"const", "abc", {}}, "invalid constant"},
      {{"func", "add", {{"var", "0", {}}}}, "function 'add' needs 2 operands"},
  };
  for (const auto& c : cases) {
    auto r = ParseOp(c.rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << r.message();
  }
  // Operands beyond the arity are parsed and ignored; non-finite constants read back.
  auto extra = ParseOp({"func", "neg", {{"var", "1", {}}, {"const", "+Inf", {}}}});
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ((*extra)->String(), "-x1");
  auto inf = ParseOp(SerializeOp(Const(-kInf)));
  ASSERT_TRUE(inf.ok());
  EXPECT_EQ((*inf)->Value(), -kInf);
}

TEST(OpTree, WalkSelectReplace) {
  // Pre-order: add(0) mul(1) x0(2) 2(3) neg(4) x1(5)
  Op tree = Add(Mul(Var(0), Const(2)), Neg(Var(1)));
  std::vector<std::string> names;
  std::vector<unsigned> depths;
  walk(tree, [&](const Op& n, unsigned depth, unsigned pos) {
    EXPECT_EQ(pos, names.size());
    names.push_back(n->Name());
    depths.push_back(depth);
    return false;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"add", "mul", "x0", "2", "neg", "x1"}));
  EXPECT_EQ(depths, (std::vector<unsigned>{0, 1, 2, 2, 1, 2}));
  unsigned visited = 0;
  walk(tree, [&](const Op&, unsigned, unsigned pos) {
    ++visited;
    return pos == 2;
  });
  EXPECT_EQ(visited, 3u);

  EXPECT_EQ(CountOps(tree), 6u);
  EXPECT_EQ(Height(tree), 2u);
  EXPECT_EQ(Height(Var(0)), 0u);
  EXPECT_EQ(Height(Op{}), 0u);
  EXPECT_EQ(Height(Add(Var(0), Sin(Neg(Var(1))))), 3u);
  EXPECT_EQ(Count(tree, [](const Op& n) { return n->Arity() == 0; }), 3u);
  EXPECT_EQ(Select(tree, 4)->Name(), "neg");
  EXPECT_EQ(Select(tree, 6), nullptr);

  Op rep = Var(9);
  EXPECT_EQ(ReplaceAt(tree, 0, rep), rep);
  EXPECT_EQ(ReplaceAt(tree, CountOps(tree), rep), tree);
  EXPECT_EQ(ReplaceAt(tree, 1, rep)->String(), "x9+-x1");
  EXPECT_EQ(ReplaceAt(tree, 5, rep)->String(), "x0*2+-x9");
  // The untouched operand is shared, not copied.
  EXPECT_EQ(ReplaceAt(tree, 5, rep)->Operand(0), tree->Operand(0));
  const Op deep = ReplaceAt(tree, 3, rep);
  EXPECT_EQ(deep->String(), "x0*x9+-x1");
  EXPECT_EQ(deep->Operand(1), tree->Operand(1));
  EXPECT_EQ(deep->Operand(0)->Operand(0), tree->Operand(0)->Operand(0));

  auto is_var = [](const Op& n) { return n->kind() == Kind::kVar; };
  auto to_const = [](const Op&) { return Const(7); };
  EXPECT_EQ(Replace(tree, is_var, to_const, true)->String(), "7*2+-x1");
  EXPECT_EQ(Replace(tree, is_var, to_const, false)->String(), "7*2+-7");
  EXPECT_EQ(tree->String(), "x0*2+-x1");
}

TEST(OpTree, SampleAndConsts) {
  Op tree = Add(Mul(Var(0), Const(2)), Sub(Const(-1), Const(4)));
  kova::Rng rng(3);
  auto zero = [](const Op&, unsigned, kova::RandomSource&) { return 0.0; };
  auto [root, pos] = Sample(tree, zero, rng);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(root, tree);
  // Only the node at position 4 has weight: it is always picked.
  auto only4 = [n = 0u](const Op&, unsigned, kova::RandomSource&) mutable {
    return n++ == 4 ? 1.0 : 0.0;
  };
  for (int i = 0; i < 5; ++i) {
    auto w = only4;
    EXPECT_EQ(Sample(tree, w, rng).second, 4u);
  }
  // Uniform weights reach every position.
  std::vector<int> hits(CountOps(tree));
  for (int i = 0; i < 2000; ++i) {
    ++hits[Sample(tree, [](const Op&, unsigned, kova::RandomSource&) { return 1.0; }, rng).second];
  }
  for (int h : hits) EXPECT_GT(h, 200);

  EXPECT_EQ(GetConsts(tree), (std::vector<double>{2, -1, 4}));
  Op set = SetConsts(tree, {5, 6, 7});
  EXPECT_EQ(set->String(), "x0*5+6-7");
  EXPECT_EQ(tree->String(), "x0*2+-1-4");
}

// What a walk finds, against what the nodes keep and what their sizes lead to.
unsigned WalkedHeight(const Op& tree) {
  unsigned h = 0;
  walk(tree, [&](const Op&, unsigned depth, unsigned) {
    h = std::max(h, depth);
    return false;
  });
  return h;
}

std::vector<Op> PreOrder(const Op& tree) {
  std::vector<Op> nodes;
  walk(tree, [&](const Op& n, unsigned, unsigned) {
    nodes.push_back(n);
    return false;
  });
  return nodes;
}

TEST(OpTree, KeptSizesAndPositionsMatchAWalk) {
  kova::Rng rng(11);
  const Op rep = Var(9);
  for (int i = 0; i < 150; ++i) {
    const Op tree = RandomTree(rng, 1 + i % 7, kAllFuncs, 3);
    for (const Op& t : {tree, Simplify(tree), tree->Diff(1)}) {
      const std::vector<Op> nodes = PreOrder(t);
      ASSERT_EQ(CountOps(t), nodes.size());
      ASSERT_EQ(Height(t), WalkedHeight(t));
      for (const Op& n : nodes) {
        for (unsigned k = 0; k < 3; ++k) {
          const Op& child = n->Operand(k);
          ASSERT_EQ(n->OperandIsLeaf(k), child && child->Arity() == 0) << n->String();
        }
      }
      if (nodes.size() > 300) continue;
      for (unsigned p = 0; p <= nodes.size(); ++p) {
        EXPECT_EQ(Select(t, p), p < nodes.size() ? nodes[p] : nullptr);
        unsigned seen = 0;
        const Op walked = Replace(
            t, [&](const Op&) { return seen++ == p; }, [&](const Op&) { return rep; }, true);
        const Op got = ReplaceAt(t, p, rep);
        ASSERT_EQ(got->String(), walked->String()) << t->String() << " at " << p;
        EXPECT_EQ(CountOps(got), PreOrder(got).size());
        EXPECT_EQ(Height(got), WalkedHeight(got));
      }
    }
  }
}

// Answers one given value to every Float64.
class Scripted final : public kova::RandomSource {
 public:
  explicit Scripted(double u) : u_(u) {}
  void Seed(int64_t) override {}
  uint64_t Uint64() override { return 0; }
  double Float64() override { return u_; }
  double NormFloat64() override { return 0; }

 private:
  double u_;
};

TEST(OpTree, KnownWeightsSampleAsWhenCalled) {
  // Sample computes these two weights itself: the picks and the draws must be those
  // of the same functions called through the weight.
  struct Case {
    const char* name;
    WeightFunc known;
    WeightFunc called;
  } cases[] = {
      {"structural", StructuralWeight,
       [](const Op& n, unsigned d, kova::RandomSource& r) { return StructuralWeight(n, d, r); }},
      {"uniform", UniformWeight,
       [](const Op& n, unsigned d, kova::RandomSource& r) { return UniformWeight(n, d, r); }},
  };
  kova::Rng trees(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 100; ++i) {
      const Op tree = RandomTree(trees, 1 + i % 7, kAllFuncs, 2);
      kova::Rng a(static_cast<int64_t>(i)), b(static_cast<int64_t>(i));
      for (int draw = 0; draw < 40; ++draw) {
        const auto [na, pa] = Sample(tree, c.known, a);
        const auto [nb, pb] = Sample(tree, c.called, b);
        ASSERT_EQ(pa, pb);
        ASSERT_EQ(na, nb);
      }
      EXPECT_EQ(a.Uint64(), b.Uint64());
    }
    kova::Rng a(1);
    EXPECT_EQ(Sample(Op{}, c.known, a).first, nullptr);
    // Draws that land exactly on a running sum, and the extremes.
    const Op tree = Add(Mul(Var(0), Const(2)), Sin(Var(1)));
    const double n = CountOps(tree);
    for (double u : {0.0, 1 / n, 2 / n, 0.5, 4 / n, 0.1, 0.9, 1 - 0x1p-53}) {
      Scripted sa(u), sb(u);
      EXPECT_EQ(Sample(tree, c.known, sa).second, Sample(tree, c.called, sb).second) << u;
    }
  }
}

// Symbolic derivatives against central finite differences at smooth points.
TEST(OpDiff, MatchesFiniteDifferences) {
  std::vector<Op> trees = {
      Add(Mul(Var(0), Var(1)), Const(3)),
      Sub(Square(Var(0)), Mul(Const(2), Var(1))),
      Div(Sin(Var(0)), Add(Square(Var(1)), Const(1))),
      Mul(Cos(Mul(Var(0), Var(1))), Neg(Var(0))),
      Inv(Add(Square(Var(0)), Const(2))),
      Abs(Sub(Var(0), Const(5))),
      Max(Var(0), Mul(Const(0.5), Var(1))),
      Min(Square(Var(0)), Var(1)),
      Sin(Div(Var(0), Var(1))),
      If(Var(1), Square(Var(0)), Mul(Var(0), Var(1))),
  };
  std::vector<std::pair<double, double>> points = {{0.7, 1.3}, {-1.1, 0.4}, {2.2, -1.7}};
  const double h = 1e-6;
  for (const auto& tree : trees) {
    for (unsigned var = 0; var < 2; ++var) {
      Op d = tree->Diff(var);
      for (auto [x0, x1] : points) {
        Columns at = {{x0}, {x1}};
        Columns hi = at, lo = at;
        hi[var][0] += h;
        lo[var][0] -= h;
        double fd = (tree->Eval(hi)[0] - tree->Eval(lo)[0]) / (2 * h);
        double got = d->Eval(at)[0];
        EXPECT_NEAR(got, fd, 1e-5 * std::max(1.0, std::fabs(fd)))
            << tree->String() << " d/dx" << var << " at " << x0 << "," << x1;
      }
    }
  }
  EXPECT_EQ(Var(2)->Diff(2)->String(), "1");
  EXPECT_EQ(Var(2)->Diff(1)->String(), "0");
}

// Kept compiled forms give the bits of a fresh compile: on the first and later
// calls, for another column layout, between tuned-constant evaluations, and for new
// trees that take the addresses of freed ones.
TEST(OpEval, KeptCompiledFormsGiveTheSameBits) {
  kova::Rng rng(11);
  Columns X(3, std::vector<double>(Evaluator::kBlockRows + 5));
  for (auto& col : X) {
    for (auto& v : col) v = rng.Float64() * 8 - 4;
  }
  const Columns narrow(X.begin(), X.begin() + 2);  // x2 missing: reads as NaN
  std::vector<Op> kept_trees;
  for (int t = 0; t < 200; ++t) {
    Op tree = RandomTree(rng, 5, kAllFuncs, 3);
    Operator::Share(tree);  // forms are kept only of trees whose owner is known
    const auto want = tree->Eval(X);
    const auto want_narrow = tree->Eval(narrow);
    Evaluator& ev = Evaluator::ThreadLocal();
    std::vector<double> got(want.size());
    Evaluator::KeepCompiled keep;
    for (int pass = 0; pass < 2; ++pass) {
      ev.Eval(*tree, X, got.data());
      for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_TRUE(SameValue(got[r], want[r], 0)) << tree->String() << " pass " << pass;
      }
      ev.Eval(*tree, narrow, got.data());
      for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_TRUE(SameValue(got[r], want_narrow[r], 0)) << tree->String() << " narrow";
      }
      // Tuning constants between kept evaluations leaves both right.
      const auto consts = GetConsts(tree);
      if (!consts.empty()) {
        ev.Eval(*tree, X, got.data(), consts);
        for (size_t r = 0; r < got.size(); ++r) {
          ASSERT_TRUE(SameValue(got[r], want[r], 1e-12)) << tree->String() << " tuned";
        }
      }
    }
    if (t % 2 == 0) kept_trees.push_back(tree);  // the rest are freed, addresses reused
  }
  // Trees kept alive still answer from their kept forms.
  std::vector<std::vector<double>> wants;
  for (const Op& tree : kept_trees) wants.push_back(tree->Eval(X));
  Evaluator::KeepCompiled keep;
  for (size_t t = 0; t < kept_trees.size(); ++t) {
    const Op& tree = kept_trees[t];
    const auto& want = wants[t];
    std::vector<double> got(want.size());
    Evaluator::ThreadLocal().Eval(*tree, X, got.data());
    for (size_t r = 0; r < got.size(); ++r) ASSERT_TRUE(SameValue(got[r], want[r], 0));
  }
}

TEST(OpEval, SharedTreesEvaluateFromManyThreads) {
  kova::Rng rng(5);
  Columns X(2, std::vector<double>(1000));
  for (auto& col : X) {
    for (auto& v : col) v = rng.Float64();
  }
  Op tree = RandomTree(rng, 6, kAllFuncs, 2);
  auto want = tree->Eval(X);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads keep compiled forms; all record the owner at once.
      std::optional<Evaluator::KeepCompiled> keep;
      if (t % 2 == 0) keep.emplace();
      for (int i = 0; i < 50; ++i) {
        Operator::Share(tree);
        auto got = tree->Eval(X);
        for (size_t r = 0; r < got.size(); ++r) {
          if (!SameValue(got[r], want[r], 0)) ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
