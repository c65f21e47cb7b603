// Formulas as flat programs: nodes in postfix order, evaluated over many rows at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace formulas {

enum class Op : uint8_t {
  kConst, kVar, kAdd, kSub, kMul, kDiv, kExp, kLog, kSqrt, kSquare, kCube, kSin, kCos
};
inline constexpr int kOpCount = 13;

struct Node {
  Op op = Op::kConst;
  uint32_t var = 0;  // kVar: the input's index
  double value = 0;  // kConst
  bool operator==(const Node&) const = default;
};

// Postfix: every node's arguments come right before it, the root is last.
using Program = std::vector<Node>;

int Arity(Op op);
// The stored name of an operation ("add", "log", ...) and back.
const char* OpName(Op op);
std::optional<Op> OpFromName(const std::string& name);

// Index of the first node of the subtree whose root is at `root`.
size_t SubtreeStart(const Program& p, size_t root);
// Depth of the whole program (a leaf alone is 1).
int Depth(const Program& p);
// True when the nodes form exactly one tree.
bool WellFormed(const Program& p, size_t inputs);

// The domain-safe forms the search evaluates and the model predicts with:
// log and sqrt of the magnitude, division by 0 gives 1.
double SafeDiv(double a, double b);
double SafeLog(double a);
double SafeSqrt(double a);

// Inputs by column: x[var][row].
using Columns = std::vector<std::vector<double>>;

// Evaluates programs over rows in blocks; holds its scratch, one per thread.
class Evaluator {
 public:
  // out[r] for rows [begin, end) of `x` (out has end - begin values).
  void Run(const Program& p, const Columns& x, size_t begin, size_t end, double* out);
  // One row given as values by input.
  static double One(const Program& p, const double* row);

 private:
  std::vector<double> scratch_;
};

// The best a, b of a*p + b against y by least squares, and its mean squared error.
struct Scaling {
  double a = 0;
  double b = 0;
  double mse = 0;
};
Scaling FitScaling(const double* p, const double* y, size_t n);

}  // namespace formulas
