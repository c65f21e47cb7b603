/*
 * Turns a sealed program model into standalone Python or C source text. ProgramSource reads the
 * file, rebuilds the model its flavor names, and has Expr turn each program's operation tree into
 * one nested expression. Language supplies the spelling of columns, constants and calls, so a
 * single tree walk serves both targets. The expressions are then wrapped in a predict function
 * placed after a fixed block of helper functions, which the generated calls rely on. Errors return
 * before any output text is put together.
 */
#include "symreg/export.h"

#include <cstdint>
#include <functional>

#include "base/learner.h"
#include "engine/symreg/meta/boosting.h"
#include "engine/symreg/program.h"

namespace symreg {
namespace {

using op::Kind;

// The column a program's variable reads: itself, or the boosting round's chosen column.
using Column = std::function<size_t(unsigned)>;

// Column 3 is written "X[:, 3]" in Python, a whole column handled at once, and "x[3]" in C, one
// value of a single row. Expressions built from these are therefore vectorised in one language and
// scalar in the other.
struct Language {
  bool python;
  std::string Var(size_t column) const {
    return python ? "X[:, " + std::to_string(column) + "]" : "x[" + std::to_string(column) + "]";
  }
  // Non-finite values need names the target language knows, so they are matched before the number
  // text is used. In C a whole number such as 3 becomes 3.0, which keeps arithmetic between two
  // constants in double instead of int.
  std::string Const(double v) const {
    const std::string t = op::FormatConst(v);
    if (t == "NaN") return python ? "np.nan" : "NAN";
    if (t == "+Inf") return python ? "np.inf" : "INFINITY";
    if (t == "-Inf") return python ? "-np.inf" : "-INFINITY";
    return python || t.find('.') != std::string::npos ? t : t + ".0";
  }
  std::string Call(const char* py, const char* c, const std::vector<std::string>& args) const {
    std::string s = std::string(python ? py : c) + "(";
    for (size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + args[i];
    return s + ")";
  }
};

// Recurses from the root down, with `column` translating each variable's index into an input
// column. A null node, such as the root of an empty program, becomes the constant 0.
std::string Expr(const op::Op& node, const Language& l, const Column& column) {
  if (!node) return l.Const(0);
  auto sub = [&](unsigned i) { return Expr(node->Operand(i), l, column); };
  switch (node->kind()) {
    case Kind::kConst: return l.Const(node->Value());
    case Kind::kVar: return l.Var(column(node->Index()));
    case Kind::kAbs: return l.Call("np.abs", "fabs", {sub(0)});
    case Kind::kCos: return l.Call("np.cos", "cos", {sub(0)});
    case Kind::kSin: return l.Call("np.sin", "sin", {sub(0)});
    case Kind::kInv: return l.Call("_inv", "kova_inv", {sub(0)});
    case Kind::kNeg: return "(-" + sub(0) + ")";
    // The operand is rendered once but its text appears twice, so nested squares grow quickly: a
    // square of a square holds four copies of the inner expression.
    case Kind::kSquare: {
      const std::string a = sub(0);
      return "(" + a + " * " + a + ")";
    }
    // The parentheses keep the tree's own grouping: Mul(Add(x0, x1), x2) becomes "((x[0] + x[1]) *
    // x[2])" in C, where bare text would multiply first.
    case Kind::kAdd: return "(" + sub(0) + " + " + sub(1) + ")";
    case Kind::kSub: return "(" + sub(0) + " - " + sub(1) + ")";
    case Kind::kMul: return "(" + sub(0) + " * " + sub(1) + ")";
    case Kind::kDiv: return l.Call("_div", "kova_div", {sub(0), sub(1)});
    case Kind::kMax: return l.Call("_max", "kova_max", {sub(0), sub(1)});
    case Kind::kMin: return l.Call("_min", "kova_min", {sub(0), sub(1)});
    // Operand 0 is the condition, 1 the value for a condition of zero or less, 2 the value for a
    // positive one. The order must match the parameters (c, lower, upper) of both helpers.
    case Kind::kIf: return l.Call("_if", "kova_if", {sub(0), sub(1), sub(2)});
  }
  return l.Const(0);
}

// The evaluator's protected operations, written once per language.
constexpr const char* kPythonHead =
    "import numpy as np\n"
    "\n"
    "# Division and inverse are protected: a zero divisor gives 1.\n"
    "def _div(a, b):\n"
    "    with np.errstate(divide='ignore', invalid='ignore'):\n"
    "        return np.where(np.asarray(b) == 0, 1.0, np.divide(a, b))\n"
    "\n"
    "def _inv(a):\n"
    "    with np.errstate(divide='ignore', invalid='ignore'):\n"
    "        return np.where(np.asarray(a) == 0, 1.0, np.divide(1.0, a))\n"
    "\n"
    "def _max(a, b):\n"
    "    return np.where(np.asarray(b) > a, b, a)\n"
    "\n"
    "def _min(a, b):\n"
    "    return np.where(np.asarray(b) < a, b, a)\n"
    "\n"
    "def _if(c, lower, upper):\n"
    "    return np.where(np.asarray(c) > 0, upper, lower)\n"
    "\n";

// These must give the same answers as the Python helpers, and their names must match those Expr
// writes. The comparisons settle ties and NaN: when `b > a` is false, kova_max returns a, so (1,
// NaN) gives 1 but (NaN, 1) gives NaN. A NaN condition in kova_if picks lower.
constexpr const char* kCHead =
    "#include <math.h>\n"
    "\n"
    "/* Division and inverse are protected: a zero divisor gives 1. */\n"
    "static double kova_div(double a, double b) { return b == 0 ? 1.0 : a / b; }\n"
    "static double kova_inv(double a) { return a == 0 ? 1.0 : 1.0 / a; }\n"
    "static double kova_max(double a, double b) { return b > a ? b : a; }\n"
    "static double kova_min(double a, double b) { return b < a ? b : a; }\n"
    "static double kova_if(double c, double lower, double upper) { return c > 0 ? upper : lower; }\n"
    "\n";

std::string InputsComment(const std::vector<std::string>& inputs, bool python) {
  std::string s = python ? "# Columns of X, in order:" : "/* x[i], in order:";
  for (size_t i = 0; i < inputs.size(); ++i) s += (i ? ", " : " ") + inputs[i];
  return s + (python ? "\n" : " */\n");
}

}  // namespace

// The language is checked before the file is read. `inputs` is used only for the comment in the
// output; the expressions address columns by number.
kova::Result<std::string> ProgramSource(const std::string& path, const std::string& language,
                                        const std::vector<std::string>& inputs) {
  if (language != "python" && language != "c") return kova::MakeError("no program source in " + language);
  const Language l{language == "python"};
  auto j = base::ReadSealedJson(path);
  if (!j.ok()) return j.error();
  const std::string flavor = j->value("flavor", "");
  const kova::json::Json stored = j->contains("model") ? (*j)["model"] : kova::json::Json();
  // Each term the prediction adds to its start: one program, or the boosting rounds.
  double start = 0;
  // A vanilla model puts exactly one entry in `terms`; a boosting model leaves it empty and fills
  // `steps`. The output code below tells the two apart by that, so a boosting model with no rounds
  // still yields a function that returns its start value.
  std::vector<std::pair<std::string, std::string>> steps;  // factor text, expression
  std::vector<std::string> terms;
  if (flavor == "vanilla") {
    Program p;
    if (auto st = p.UnmarshalJSON(stored); !st.ok()) return st.error();
    if (p.GP && p.GP->classification()) return kova::MakeError("a classification program has no source export");
    terms.push_back(Expr(p.Op, l, [](unsigned i) { return static_cast<size_t>(i); }));
  } else if (flavor == "boosting") {
    meta::GradientBoosting gb;
    if (auto st = gb.UnmarshalJSON(stored); !st.ok()) return st.error();
    if (gb.Loss && gb.Loss->Classification()) return kova::MakeError("a classification model has no source export");
    start = gb.YMean;
    for (size_t i = 0; i < gb.Programs.size(); ++i) {
      // Variables of a round number the columns that round used. With UsedCols[i] = {4, 7},
      // variable 1 reads input column 7, while variable 2, past the end of the list, reads column
      // 2. Without a list each variable reads its own index.
      const std::vector<int64_t>* used = !gb.UsedCols.empty() && i < gb.UsedCols.size() ? &gb.UsedCols[i] : nullptr;
      auto column = [used](unsigned v) {
        return used != nullptr && v < used->size() ? static_cast<size_t>((*used)[v]) : static_cast<size_t>(v);
      };
      // F - rate * step * u, as the model moves its sum each round.
      steps.emplace_back(l.Const(gb.LearningRate) + " * " + l.Const(i < gb.Steps.size() ? gb.Steps[i] : 1.0),
                         Expr(gb.Programs[i].Op, l, column));
    }
  } else {
    return kova::MakeError("unknown program flavor \"" + flavor + "\"");
  }
  std::string out;
  if (l.python) {
    out = kPythonHead + InputsComment(inputs, true) + "def predict(X):\n    X = np.asarray(X, dtype=np.float64)\n";
    if (!terms.empty()) {
      // Adding to a zero vector gives one answer per row even when the expression is a bare
      // constant and would otherwise be a scalar.
      out += "    return np.zeros(X.shape[0]) + " + terms[0] + "\n";
    } else {
      out += "    f = np.full(X.shape[0], " + l.Const(start) + ")\n";
      // One statement per round keeps the subtractions in training order, and so their rounding.
      // With start 10, rate 0.1, step 2 and a program value of 3, f becomes 10 - 0.1 * 2 * 3 =
      // 9.4.
      for (const auto& [factor, u] : steps) out += "    f = f - " + factor + " * " + u + "\n";
      out += "    return f\n";
    }
  } else {
    out = kCHead + InputsComment(inputs, false) + "double kova_predict(const double* x) {\n";
    if (!terms.empty()) {
      out += "  return " + terms[0] + ";\n";
    } else {
      out += "  double f = " + l.Const(start) + ";\n";
      for (const auto& [factor, u] : steps) out += "  f = f - " + factor + " * " + u + ";\n";
      out += "  return f;\n";
    }
    out += "}\n";
  }
  return out;
}

}  // namespace symreg
