// The six binary operations of trees as functors, shared by the evaluator's kernels so
// that one loop serves row and constant operands and a fused pair computes exactly
// what two separate instructions would. The division is computed unconditionally so
// that the compiler can turn the select into a blend.
#pragma once

namespace op::binary {

struct FAdd {
  double operator()(double a, double b) const { return a + b; }
};
struct FSub {
  double operator()(double a, double b) const { return a - b; }
};
struct FMul {
  double operator()(double a, double b) const { return a * b; }
};
struct FDiv {
  double operator()(double a, double b) const {
    double q = a / b;
    return b == 0 ? 1.0 : q;
  }
};
struct FMax {
  double operator()(double a, double b) const { return b > a ? b : a; }
};
struct FMin {
  double operator()(double a, double b) const { return b < a ? b : a; }
};

}  // namespace op::binary
