/*
 * Evaluates postfix programs and measures how well their output fits a target. A stack drives it
 * all: leaves push a value and a binary operation turns two into one, so the structural helpers
 * need little more than a running count of arities. Evaluator::Run keeps a block of rows per stack
 * level, Evaluator::One a single number. Neither checks its program, nor do SubtreeStart and
 * Depth; WellFormed is the test a program must be able to pass before it reaches them. FitScaling
 * takes an evaluated column and fits a line from it to the target.
 */
#include "engine/formulas/program.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/symreg/op/trig.h"

namespace formulas {
namespace {

// Indexed by the numeric value of Op, so the order must follow the enum; OpFromName turns a
// position back into an Op.
constexpr const char* kNames[kOpCount] = {"const", "var",  "add",    "sub",  "mul", "div", "exp",
                                          "log",   "sqrt", "square", "cube", "sin", "cos"};
// Rows evaluated together: the block of every stack level stays in the first cache.
constexpr size_t kBlock = 256;

// a = a op b over n rows; division by 0 gives 1. Divided unconditionally, so that the
// select becomes a blend.
void BinaryRows(Op op, double* a, const double* b, size_t n) {
  switch (op) {
    case Op::kAdd:
      for (size_t i = 0; i < n; ++i) a[i] += b[i];
      break;
    case Op::kSub:
      for (size_t i = 0; i < n; ++i) a[i] -= b[i];
      break;
    case Op::kMul:
      for (size_t i = 0; i < n; ++i) a[i] *= b[i];
      break;
    default:
      for (size_t i = 0; i < n; ++i) {
        const double q = a[i] / b[i];
        a[i] = b[i] == 0 ? 1.0 : q;
      }
      break;
  }
}

// The same with a number for b.
void BinaryConst(Op op, double* a, double c, size_t n) {
  switch (op) {
    case Op::kAdd:
      for (size_t i = 0; i < n; ++i) a[i] += c;
      break;
    case Op::kSub:
      for (size_t i = 0; i < n; ++i) a[i] -= c;
      break;
    case Op::kMul:
      for (size_t i = 0; i < n; ++i) a[i] *= c;
      break;
    default:
      if (c == 0) {
        std::fill(a, a + n, 1.0);
      } else {
        for (size_t i = 0; i < n; ++i) a[i] /= c;
      }
      break;
  }
}

}  // namespace

int Arity(Op op) {
  switch (op) {
    case Op::kConst:
    case Op::kVar:
      return 0;
    case Op::kAdd:
    case Op::kSub:
    case Op::kMul:
    case Op::kDiv:
      return 2;
    default:
      return 1;
  }
}

const char* OpName(Op op) { return kNames[static_cast<int>(op)]; }

std::optional<Op> OpFromName(const std::string& name) {
  for (int i = 0; i < kOpCount; ++i) {
    if (name == kNames[i]) return static_cast<Op>(i);
  }
  return std::nullopt;
}

size_t SubtreeStart(const Program& p, size_t root) {
  // `need` counts the subtrees still to be found while walking left. For x0 x1 add with the root
  // at 2, add raises it from 1 to 2, x1 lowers it to 1 and x0 to 0, so the start is 0.
  int need = 1;
  size_t i = root + 1;
  while (need > 0) {
    --i;
    need += Arity(p[i].op) - 1;
  }
  return i;
}

// A stack entry is the depth of a finished subtree: x0 x1 add exp goes 1, then 1 1, then 2, then
// 3.
int Depth(const Program& p) {
  std::vector<int> stack;
  for (const Node& n : p) {
    const int k = Arity(n.op);
    int d = 0;
    for (int j = 0; j < k; ++j) {
      d = std::max(d, stack.back());
      stack.pop_back();
    }
    stack.push_back(d + 1);
  }
  return stack.empty() ? 0 : stack.back();
}

bool WellFormed(const Program& p, size_t inputs) {
  int height = 0;
  for (const Node& n : p) {
    // Must come before Arity, which answers 1 for a value it does not know.
    if (static_cast<int>(n.op) >= kOpCount) return false;
    if (n.op == Op::kVar && n.var >= inputs) return false;
    const int k = Arity(n.op);
    if (height < k) return false;
    height += 1 - k;
  }
  // x0 x1 ends at height 2 and an empty program at 0, so both fail here.
  return height == 1;
}

double SafeDiv(double a, double b) { return b == 0 ? 1.0 : a / b; }
// A zero gives 0 instead of minus infinity, so one such row does not make the whole fit infinite.
double SafeLog(double a) { return a == 0 ? 0.0 : std::log(std::fabs(a)); }
double SafeSqrt(double a) { return std::sqrt(std::fabs(a)); }

void Evaluator::Run(const Program& p, const Columns& x, size_t begin, size_t end, double* out) {
  // Stack height never exceeds the node count.
  const size_t levels = p.size() + 1;
  if (scratch_.size() < levels * kBlock) scratch_.resize(levels * kBlock);
  double* s = scratch_.data();
  for (size_t b0 = begin; b0 < end; b0 += kBlock) {
    const size_t n = std::min(kBlock, end - b0);
    size_t top = 0;  // levels in use
    for (size_t k = 0; k < p.size(); ++k) {
      const Node& node = p[k];
      // A leaf that is a binary operation's right operand is read in place.
      if (Arity(node.op) == 0 && k + 1 < p.size() && Arity(p[k + 1].op) == 2) {
        // In postfix the left operand is complete at this point, so level top - 1 exists and takes
        // the result, and `top` does not change. For x0 2 mul, x0 fills level 0, then 2 and mul
        // are handled in one step. After the increment p[k] is the operation.
        ++k;
        double* a = s + (top - 1) * kBlock;
        if (node.op == Op::kConst) {
          BinaryConst(p[k].op, a, node.value, n);
        } else {
          BinaryRows(p[k].op, a, x[node.var].data() + b0, n);
        }
        continue;
      }
      double* r = s + top * kBlock;        // the next free level
      double* a = r - 2 * kBlock;          // binary: left argument (result goes here)
      double* u = r - kBlock;              // unary argument / binary right argument
      switch (node.op) {
        case Op::kConst:
          std::fill(r, r + n, node.value);
          ++top;
          break;
        case Op::kVar:
          std::memcpy(r, x[node.var].data() + b0, n * sizeof(double));
          ++top;
          break;
        case Op::kAdd:
        case Op::kSub:
        case Op::kMul:
        case Op::kDiv:
          BinaryRows(node.op, a, u, n);
          --top;
          break;
        case Op::kExp:
          for (size_t i = 0; i < n; ++i) u[i] = std::exp(u[i]);
          break;
        case Op::kLog:
          for (size_t i = 0; i < n; ++i) u[i] = SafeLog(u[i]);
          break;
        case Op::kSqrt:
          for (size_t i = 0; i < n; ++i) u[i] = std::sqrt(std::fabs(u[i]));
          break;
        case Op::kSquare:
          for (size_t i = 0; i < n; ++i) u[i] *= u[i];
          break;
        case Op::kCube:
          for (size_t i = 0; i < n; ++i) u[i] = u[i] * u[i] * u[i];
          break;
        case Op::kSin:
          op::trig::KTrig<false>(u, u, n);
          break;
        case Op::kCos:
          op::trig::KTrig<true>(u, u, n);
          break;
      }
    }
    // `out` starts at row `begin`, not at row 0: with begin 100 the first block goes to out[0].
    std::memcpy(out + (b0 - begin), s, n * sizeof(double));
  }
}

double Evaluator::One(const Program& p, const double* row) {
  // The stack is never higher than the node count, so programs of up to 64 nodes need no heap
  // allocation.
  double stack[64] = {};
  std::vector<double> big;
  double* s = stack;
  if (p.size() > 64) {
    big.resize(p.size());
    s = big.data();
  }
  size_t top = 0;
  for (const Node& node : p) {
    switch (node.op) {
      case Op::kConst: s[top++] = node.value; break;
      case Op::kVar: s[top++] = row[node.var]; break;
      case Op::kAdd: --top; s[top - 1] += s[top]; break;
      case Op::kSub: --top; s[top - 1] -= s[top]; break;
      case Op::kMul: --top; s[top - 1] *= s[top]; break;
      case Op::kDiv: --top; s[top - 1] = SafeDiv(s[top - 1], s[top]); break;
      case Op::kExp: s[top - 1] = std::exp(s[top - 1]); break;
      case Op::kLog: s[top - 1] = SafeLog(s[top - 1]); break;
      case Op::kSqrt: s[top - 1] = SafeSqrt(s[top - 1]); break;
      case Op::kSquare: s[top - 1] *= s[top - 1]; break;
      case Op::kCube: s[top - 1] = s[top - 1] * s[top - 1] * s[top - 1]; break;
      case Op::kSin: op::trig::KTrig<false>(&s[top - 1], &s[top - 1], 1); break;
      case Op::kCos: op::trig::KTrig<true>(&s[top - 1], &s[top - 1], 1); break;
    }
  }
  return s[0];
}

// Closed-form fit: with p = 1 2 3 and y = 3 5 7 the means are 2 and 5, spp is 2 and spy is 4, so a
// = 2, b = 5 - 2*2 = 1 and the error is 0. Without rows all fields stay 0.
Scaling FitScaling(const double* p, const double* y, size_t n) {
  Scaling s;
  if (n == 0) return s;
  double mp = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mp += p[i];
    my += y[i];
  }
  mp /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double spp = 0, spy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dp = p[i] - mp;
    spp += dp * dp;
    spy += dp * (y[i] - my);
  }
  // An overflow or NaN in the program's output shows up in these sums; a and b then stay 0 and the
  // infinite error marks the fit as unusable.
  if (!std::isfinite(spp) || !std::isfinite(spy)) {
    s.mse = std::numeric_limits<double>::infinity();
    return s;
  }
  // A constant program explains nothing: the offset alone is the mean.
  if (spp > 1e-24 * (1 + mp * mp) * static_cast<double>(n)) s.a = spy / spp;
  s.b = my - s.a * mp;
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = y[i] - (s.a * p[i] + s.b);
    sse += e * e;
  }
  s.mse = std::isfinite(sse) ? sse / static_cast<double>(n) : std::numeric_limits<double>::infinity();
  return s;
}

}  // namespace formulas
