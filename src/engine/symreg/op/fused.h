// Kernels for a binary instruction that computes one of its operands itself: the child
// (another binary operation of two runs of rows, or of a run of rows and a constant) is
// evaluated in the same pass over a block, so its rows are never stored and read back.
#pragma once

#include <cstddef>

#include "engine/symreg/op/op.h"

namespace op::fused {

// The child's operands: both runs of rows, or one of them a constant.
enum class ChildShape { kRows, kConstFirst, kConstSecond };

// out[i] = parent(child(a[i], b[i]), other) when child_first, else
// parent(other, child(a[i], b[i])); other is o[i], or oc for every row in a kernel
// found with other_const; a[i] is ac for every row in a kConstFirst kernel (a unread),
// b[i] is ac in a kConstSecond one. `out` may be the same buffer as a, b or o.
using Kernel = void (*)(double* out, const double* a, const double* b, const double* o,
                        double ac, double oc, size_t n);

// Null unless both kinds are binary (add, sub, mul, div, max, min).
Kernel Find(Kind child, Kind parent, bool child_first, bool other_const,
            ChildShape shape = ChildShape::kRows);

}  // namespace op::fused
