// The formula engine: evaluation with its safe forms, exact scaling, constant tuning,
// the search's determinism and the simplifier's forms and printers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>

#include "engine/evolve/pool.h"
#include "engine/formulas/program.h"
#include "engine/formulas/search.h"
#include "engine/formulas/simplify.h"
#include "engine/formulas/tune.h"

namespace formulas {
namespace {

// Programs are lists of nodes in postfix order, operands before the function that takes them:
// {X(0), C(2), F(Op::kDiv)} is input 0 divided by 2, so 3 gives 1.5. These three helpers fill just
// the node field their kind needs and leave the others 0.
Node C(double v) { return {Op::kConst, 0, v}; }
Node X(uint32_t i) { return {Op::kVar, i, 0}; }
Node F(Op op) { return {op, 0, 0}; }

// Rows spread over [lo, hi) for each of `inputs` inputs, by a fixed lattice.
Columns Grid(size_t inputs, size_t rows, double lo, double hi) {
  // Data is stored by column, so a value is x[input][row]; a test that needs one row gathers it
  // from the columns.
  Columns x(inputs, std::vector<double>(rows));
  for (size_t c = 0; c < inputs; ++c) {
    for (size_t r = 0; r < rows; ++r) {
      // The terms are never negative, so fmod leaves u in [0, 1) and the values in [lo, hi). Row 0
      // of column 0 has u = 0 and gives exactly lo; row 0 of column 1 has 0.618 * 7 + 0.31 =
      // 4.636, so u = 0.636. The factor c + 1 and the shifts by c keep the columns from being
      // copies of each other, and no random source is involved, so a failure repeats.
      const double u = std::fmod(0.618033988749895 * static_cast<double>(r * (c + 1) + 7 * c) + 0.31 * c, 1.0);
      x[c][r] = lo + (hi - lo) * u;
    }
  }
  return x;
}

TEST(FormulaEvaluation, EachFunctionAndItsDomainEnds) {
  struct Case {
    Program p;
    double x0;
    double want;
  };
  const double nan_free = 1;  // every safe form answers a number
  // Subtraction and division take the node written first as the left operand: {C(3), X(0), X(0),
  // kSub, kDiv} is 3 / (x - x), which reaches the zero divisor by computation and must still give
  // 1.
  const Case cases[] = {
      {{X(0), C(2), F(Op::kAdd)}, 3, 5},
      {{X(0), C(2), F(Op::kSub)}, 3, 1},
      {{X(0), C(2), F(Op::kMul)}, 3, 6},
      {{X(0), C(2), F(Op::kDiv)}, 3, 1.5},
      {{C(2), X(0), F(Op::kDiv)}, 0, 1},  // division by 0 gives 1
      {{X(0), C(0), F(Op::kDiv)}, 3, 1},  // by a number 0 too
      {{C(3), X(0), X(0), F(Op::kSub), F(Op::kDiv)}, 2, 1},
      {{X(0), F(Op::kExp)}, 1, std::exp(1.0)},
      {{X(0), F(Op::kLog)}, std::exp(2.0), 2},
      {{X(0), F(Op::kLog)}, -std::exp(2.0), 2},  // log of the magnitude
      {{X(0), F(Op::kLog)}, 0, 0},
      {{X(0), F(Op::kSqrt)}, 9, 3},
      {{X(0), F(Op::kSqrt)}, -9, 3},
      {{X(0), F(Op::kSquare)}, -3, 9},
      {{X(0), F(Op::kCube)}, -2, -8},
      {{X(0), F(Op::kSin)}, 0.5, std::sin(0.5)},
      {{X(0), F(Op::kCos)}, 0.5, std::cos(0.5)},
  };
  Evaluator eval;
  for (const Case& c : cases) {
    ASSERT_TRUE(WellFormed(c.p, 1));
    // Many rows through the block loop (past one block), and one row alone.
    Columns x(1, std::vector<double>(700, c.x0));
    std::vector<double> out(700);
    eval.Run(c.p, x, 0, 700, out.data());
    for (double v : out) ASSERT_DOUBLE_EQ(v, c.want) << OpName(c.p.back().op);
    // One takes a pointer to a row of inputs. These programs read a single input, so the address
    // of x0 serves as the row.
    EXPECT_DOUBLE_EQ(Evaluator::One(c.p, &c.x0), c.want);
    EXPECT_TRUE(std::isfinite(out[0]) || !nan_free);
  }
}

TEST(FormulaEvaluation, RangesOfRowsMatchOneRowAtATime) {
  const Columns x = Grid(3, 1000, -2, 2);
  // In usual notation this is (x0 * x1 - sin(x2) * 1.5)^2. It holds two intermediate results at
  // once, so a block that mixed up its stack slots would show.
  const Program p = {X(0), X(1), F(Op::kMul), X(2), F(Op::kSin), C(1.5), F(Op::kMul), F(Op::kSub), F(Op::kSquare)};
  Evaluator eval;
  std::vector<double> out(600);
  // The range is half open and starts away from 0, while the output is filled from its first
  // element: row 300 lands in out[0], row 899 in out[599].
  eval.Run(p, x, 300, 900, out.data());
  for (size_t r = 300; r < 900; ++r) {
    const double row[3] = {x[0][r], x[1][r], x[2][r]};
    // Equality is exact here, not within a tolerance: the block path and the single-row path must
    // round alike.
    ASSERT_EQ(out[r - 300], Evaluator::One(p, row));
  }
}

TEST(FormulaScaling, ExactLeastSquares) {
  const Columns x = Grid(1, 200, -1, 3);
  std::vector<double> y(200);
  // The target is an exact linear function of x0 squared, so with f = x0 * x0 the best scale is
  // -3.25, the best offset 7.5, and the remaining error is rounding alone.
  for (size_t r = 0; r < 200; ++r) y[r] = -3.25 * x[0][r] * x[0][r] + 7.5;
  Evaluator eval;
  const Program p = {X(0), F(Op::kSquare)};
  std::vector<double> f(200);
  eval.Run(p, x, 0, 200, f.data());
  const Scaling s = FitScaling(f.data(), y.data(), 200);
  EXPECT_NEAR(s.a, -3.25, 1e-12);
  EXPECT_NEAR(s.b, 7.5, 1e-12);
  EXPECT_LT(s.mse, 1e-24);
  // A constant program: the offset is the mean and the scale nothing.
  std::vector<double> flat(200, 4);
  // A constant f has variance 0, so the usual slope, covariance over variance, would be 0 / 0. The
  // scale has to come out as exactly 0 and must not be a NaN.
  const Scaling c = FitScaling(flat.data(), y.data(), 200);
  EXPECT_EQ(c.a, 0);
  double mean = 0;
  for (double v : y) mean += v / 200;
  EXPECT_NEAR(c.b, mean, 1e-12);
}

TEST(FormulaTuning, RecoversConstantsInsideFunctions) {
  struct Case {
    Program start;                    // constants off their true values
    std::vector<double> want;         // the constants' true values, in node order
    double (*truth)(double, double);  // a * f + b is allowed: only the shape's constants matter
  };
  // The outer scale and offset are fitted apart from the program. In the sine case the truth is 4
  // * sin(1.7 * x) - 1, yet just 1.7 is expected among the program's constants; 4 and -1 belong to
  // the scaling.
  const Case cases[] = {
      {{X(0), C(1), F(Op::kMul), F(Op::kExp)}, {0.7}, [](double x, double) { return std::exp(0.7 * x); }},
      {{X(0), C(0.5), F(Op::kAdd), X(1), F(Op::kDiv)}, {2.0}, [](double x, double z) { return (x + 2.0) / z; }},
      {{X(0), C(1.2), F(Op::kMul), F(Op::kSin)}, {1.7}, [](double x, double) { return 4 * std::sin(1.7 * x) - 1; }},
  };
  // Inputs stay in [0.5, 2.5), so the quotient case never meets a zero divisor and its safe form
  // does not disturb the fit.
  const Columns x = Grid(2, 400, 0.5, 2.5);
  for (const Case& c : cases) {
    std::vector<double> y(400);
    for (size_t r = 0; r < 400; ++r) y[r] = c.truth(x[0][r], x[1][r]);
    // Tuning writes the new constants into the program it is given, so it works on a copy and the
    // values are read back from that copy, in node order.
    Program p = c.start;
    Evaluator eval;
    const TuneResult t = TuneConstants(p, x, y.data(), 400, 30, eval);
    std::vector<double> got;
    for (const Node& n : p) {
      if (n.op == Op::kConst) got.push_back(n.value);
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6);
    // A small error together with the right constants shows that the returned scaling fits the
    // tuned program, not the starting one.
    EXPECT_LT(t.scaling.mse, 1e-12);
  }
}

// Prints a * p + b after simplification. Input 0 is named x1, input 1 x2 and so on. The same facts
// go to both steps, since whether an input can be negative decides if a root or logarithm needs
// abs around it.
std::string PrintOf(const Program& p, double a, double b, Notation n, std::vector<bool> nonneg = {true, true, true}) {
  InputFacts facts{std::move(nonneg)};
  return Print(Simplify(p, a, b, facts), n, {"x1", "x2", "x3"}, facts);
}

TEST(FormulaSimplify, CanonicalFormsAsAPersonWritesThem) {
  struct Case {
    Program p;
    double a, b;
    std::string want;
    std::vector<bool> nonneg = {true, true, true};
  };
  // The scale and offset take part in the simplification. With a = 2 and b = 1, x + x + x becomes
  // 3*x1, then 6*x1 + 1; with a = 1.5, exp(x + log 2) becomes 2*exp(x1), then 3*exp(x1). Signs are
  // normalised too: x1/(x2 - x1) is written -x1/(x1 - x2).
  const Case cases[] = {
      // constants folded
      {{C(2), C(3), F(Op::kAdd), X(0), F(Op::kMul)}, 1, 0, "5*x1"},
      // like terms collected
      {{X(0), X(0), F(Op::kAdd), X(0), F(Op::kAdd)}, 2, 1, "6*x1 + 1"},
      {{X(0), X(1), F(Op::kMul), X(1), X(0), F(Op::kMul), F(Op::kSub)}, 3, 2, "2"},
      // like factors collected, cancelled
      {{X(0), X(1), F(Op::kMul), X(0), F(Op::kDiv)}, 1, 0, "x2"},
      {{X(0), X(0), F(Op::kMul), X(0), F(Op::kMul)}, 2.5, 0, "2.5*x1^3"},
      {{X(0), X(1), F(Op::kMul), X(2), F(Op::kDiv)}, 1, 0, "x1*x2/x3"},
      {{X(0), X(1), X(2), F(Op::kMul), F(Op::kDiv)}, 2, 0, "2*x1/(x2*x3)"},
      // powers of powers, square roots of inputs never below 0
      {{X(0), F(Op::kSquare), F(Op::kCube)}, 1, 0, "x1^6"},
      {{X(0), F(Op::kSqrt), F(Op::kSquare)}, 1, 0, "x1"},
      {{X(0), F(Op::kSqrt)}, 1, 0, "sqrt(abs(x1))", {false}},
      {{X(0), F(Op::kLog)}, 1, 0, "log(x1)"},
      // small products of sums multiplied out, powers of sums and quotients kept
      {{X(0), C(1), F(Op::kAdd), F(Op::kSquare)}, 1, 0, "(x1 + 1)^2"},
      {{X(0), C(1), F(Op::kAdd), X(1), C(2), F(Op::kSub), F(Op::kMul)}, 1, 0, "x1*x2 - 2*x1 + x2 - 2"},
      {{X(1), X(0), F(Op::kSub), F(Op::kSquare), X(2), F(Op::kSquare), F(Op::kAdd), F(Op::kSqrt)}, 1, 0,
       "sqrt((x1 - x2)^2 + x3^2)", {false, false, false}},
      {{X(0), C(1), F(Op::kAdd), X(0), C(2), F(Op::kAdd), F(Op::kDiv)}, 1, 0, "(x1 + 1)/(x1 + 2)"},
      {{X(0), C(1), F(Op::kAdd), X(0), C(1), F(Op::kAdd), F(Op::kDiv)}, 3, 0, "3"},
      {{X(0), X(1), X(0), F(Op::kSub), F(Op::kDiv)}, 1, 0, "-x1/(x1 - x2)"},
      {{X(0), X(1), F(Op::kMul), X(2), X(1), F(Op::kSub), F(Op::kDiv)}, -1, 0, "x1*x2/(x2 - x3)"},
      {{X(0), X(2), F(Op::kSub), X(1), X(2), F(Op::kSub), F(Op::kMul), X(2), X(0), F(Op::kSub), F(Op::kDiv)}, 1, 0,
       "-x2 + x3"},
      {{X(0), C(1), F(Op::kAdd), X(0), F(Op::kMul), X(0), F(Op::kSquare), F(Op::kSub)}, 1, 0, "x1"},
      // functions of numbers folded, a scale goes inside the sum
      {{C(0), F(Op::kExp), X(0), F(Op::kSin), F(Op::kAdd)}, -2, 0, "-2*sin(x1) - 2"},
      {{X(0), F(Op::kExp), F(Op::kLog)}, 1, 0, "x1"},
      {{X(0), C(std::log(2.0)), F(Op::kAdd), F(Op::kExp)}, 1.5, 0, "3*exp(x1)"},
  };
  for (const Case& c : cases) {
    // The whole string is compared, so the order of terms and factors, the spacing and the placing
    // of parentheses are part of what is fixed here.
    EXPECT_EQ(PrintOf(c.p, c.a, c.b, Notation::kInfix, c.nonneg), c.want);
  }
}

TEST(FormulaSimplify, FourNotations) {
  // This is x1^2 * exp(x2) / x3 + log(x2). With a = 2 and b = -1 the scale is spread over both
  // terms and the offset becomes a last term.
  const Program p = {X(0), F(Op::kSquare), X(1), F(Op::kExp), F(Op::kMul), X(2), F(Op::kDiv), X(1), F(Op::kLog), F(Op::kAdd)};
  // Just the second input may be negative, so abs appears inside the logarithm and nowhere else.
  const std::vector<bool> mixed = {true, false, true};
  EXPECT_EQ(PrintOf(p, 2, -1, Notation::kInfix, mixed), "2*x1^2*exp(x2)/x3 + 2*log(abs(x2)) - 1");
  EXPECT_EQ(PrintOf(p, 2, -1, Notation::kPython, mixed), "2*x1**2*np.exp(x2)/x3 + 2*np.log(np.abs(x2)) - 1");
  // Numbers carry a decimal point in C, where a quotient of two integer literals would be cut to
  // an integer; the exponent passed to pow stays a plain 2.
  EXPECT_EQ(PrintOf(p, 2, -1, Notation::kC, mixed), "2.0*pow(x1, 2)*exp(x2)/x3 + 2.0*log(fabs(x2)) - 1.0");
  EXPECT_EQ(PrintOf(p, 2, -1, Notation::kLatex, mixed),
            "\\frac{2 {x_{1}}^{2} \\exp\\left(x_{2}\\right)}{x_{3}} + 2 \\log\\left(\\left|x_{2}\\right|\\right) - 1");
}

TEST(FormulaSimplify, NumbersKeepTheModelsValue) {
  // Output is rounded to 13 significant digits at most and trailing zeros are dropped. That hides
  // the noise of binary arithmetic: 0.1 + 0.2 is stored as 0.30000000000000004 and prints as 0.3.
  EXPECT_EQ(FormatNumber(2.0000000000000004, Notation::kInfix), "2");
  EXPECT_EQ(FormatNumber(0.1 + 0.2, Notation::kInfix), "0.3");
  EXPECT_EQ(FormatNumber(1.2345678901234567, Notation::kInfix), "1.234567890123");
  EXPECT_EQ(FormatNumber(-2.5e-7, Notation::kPython), "-2.5e-7");
  EXPECT_EQ(FormatNumber(6.02e23, Notation::kLatex), "6.02 \\cdot 10^{23}");
  EXPECT_EQ(FormatNumber(3, Notation::kC), "3.0");
}

// Writes the printed forms and rows to a Python script that evaluates them the way a
// reader would paste them, and answers its values.
std::vector<std::vector<double>> RunPrinted(const std::vector<std::string>& exprs, const Columns& x, size_t rows) {
  const std::string path = ::testing::TempDir() + "/formula_check.py";
  {
    // The stream lives in its own block so that the script is flushed and closed before the
    // interpreter opens it.
    std::ofstream py(path);
    // The bare names from math let the infix and C forms run as Python unchanged, and np serves
    // the Python form.
    py << "import math\nimport numpy as np\nfrom math import exp, log, sqrt, sin, cos, fabs, pow\n";
    py << "rows = [";
    for (size_t r = 0; r < rows; ++r) {
      char buf[120];
      // Seventeen significant digits bring a double back exactly, so Python computes on the same
      // inputs. Three such numbers take at most 24 characters each, which fits the buffer with the
      // punctuation.
      std::snprintf(buf, sizeof buf, "(%.17g, %.17g, %.17g),", x[0][r], x[1][r], x[2][r]);
      py << buf;
    }
    py << "]\n";
    for (size_t k = 0; k < exprs.size(); ++k) {
      py << "for x1, x2, x3 in rows:\n    print(repr(float(" << exprs[k] << ")))\n";
    }
  }
  std::vector<std::vector<double>> out(exprs.size());
  // The deleter closes the pipe on each way out. If the pipe cannot be opened the result lists
  // stay empty, and the caller's check of their size then fails.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("/usr/bin/python3 " + path).c_str(), "r"), pclose);
  if (!pipe) return out;
  char line[128];
  size_t k = 0, r = 0;
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    out[k].push_back(std::strtod(line, nullptr));
    // The script prints one value per line, all rows of the first expression before the second.
    // With 20 rows, the 21st line therefore starts out[1].
    if (++r == rows) {
      r = 0;
      ++k;
    }
  }
  return out;
}

TEST(FormulaSimplify, PrintedFormsPredictWhatTheModelPredicts) {
  const Columns x = Grid(3, 20, 0.5, 3);
  const Program progs[] = {
      {X(0), C(1.37), F(Op::kMul), X(1), F(Op::kDiv), F(Op::kSin), X(2), F(Op::kSqrt), F(Op::kMul)},
      {X(0), X(1), F(Op::kSub), F(Op::kCube), C(0.123456789), X(2), F(Op::kMul), F(Op::kExp), F(Op::kAdd)},
      {X(0), F(Op::kLog), X(1), F(Op::kCos), F(Op::kDiv), X(0), X(2), F(Op::kAdd), F(Op::kSquare), F(Op::kSub)},
  };
  InputFacts facts{{true, true, true}};
  for (const Program& p : progs) {
    const double a = 3.14159265358979, b = -0.577215664901532;
    const Expr e = Simplify(p, a, b, facts);
    std::vector<std::string> forms;
    for (Notation n : {Notation::kPython, Notation::kC}) forms.push_back(Print(e, n, {"x1", "x2", "x3"}, facts));
    std::string infix = Print(e, Notation::kInfix, {"x1", "x2", "x3"}, facts);
    // Python reads ^ as exclusive or, so each one becomes **. The inserted text contains no ^,
    // hence the loop ends.
    for (size_t i; (i = infix.find('^')) != std::string::npos;) infix.replace(i, 1, "**");
    forms.push_back(infix);
    const auto got = RunPrinted(forms, x, 20);
    for (size_t k = 0; k < forms.size(); ++k) {
      // An expression that Python cannot parse or evaluate leaves fewer lines than rows, so the
      // count is checked before the values are indexed.
      ASSERT_EQ(got[k].size(), 20u) << forms[k];
      for (size_t r = 0; r < 20; ++r) {
        const double row[3] = {x[0][r], x[1][r], x[2][r]};
        const double model = a * Evaluator::One(p, row) + b;
        // Printed constants are rounded, so exact equality cannot be asked. The tolerance is
        // absolute near 0 and relative for large values: 1e-9 at 0 and about 1e-7 at 100.
        EXPECT_NEAR(got[k][r], model, 1e-9 * (1 + std::fabs(model))) << forms[k];
        // Evaluating the expression directly tells an error of the simplifier from one of the
        // printers.
        EXPECT_NEAR(Evaluate(e, row), model, 1e-9 * (1 + std::fabs(model)));
      }
    }
  }
}

std::vector<double> Target(const Columns& x, double (*f)(double, double)) {
  std::vector<double> y(x[0].size());
  for (size_t r = 0; r < y.size(); ++r) y[r] = f(x[0][r], x[1][r]);
  return y;
}

TEST(FormulaSearch, FindsAnExactFormulaAndRepeatsItWhateverTheThreads) {
  const Columns x = Grid(2, 300, 1, 4);
  const std::vector<double> y = Target(x, [](double a, double b) { return 2.5 * a * a / b + 1; });
  SearchConfig conf;
  conf.population = 200;
  conf.generations = 40;
  conf.seed = 42;
  const SearchResult alone = Search(x, y, conf);
  // The configuration holds a plain pointer to the pool, so the pool has to outlive the search
  // that uses it. Seed and settings stay the same, leaving the pool as the sole difference between
  // the two runs.
  evolve::ThreadPool pool(1);
  conf.pool = &pool;
  const SearchResult shared = Search(x, y, conf);
  ASSERT_FALSE(alone.front.empty());
  ASSERT_EQ(alone.front.size(), shared.front.size());
  for (size_t k = 0; k < alone.front.size(); ++k) {
    EXPECT_EQ(alone.front[k].program, shared.front[k].program);
    // Errors are compared exactly, so no sum or random draw may depend on which thread did the
    // work.
    EXPECT_EQ(alone.front[k].error, shared.front[k].error);
  }
  // The front: sizes rise while errors fall, and its best is the formula.
  for (size_t k = 1; k < alone.front.size(); ++k) {
    EXPECT_GT(alone.front[k].size(), alone.front[k - 1].size());
    EXPECT_LT(alone.front[k].error, alone.front[k - 1].error);
  }
  EXPECT_LT(alone.front.back().error, 1e-20);
}

}  // namespace
}  // namespace formulas
