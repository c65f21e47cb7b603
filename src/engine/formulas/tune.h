// Local tuning of a program's constants by Levenberg-Marquardt on a*f(x; c) + b.
#pragma once

#include <cstddef>

#include "engine/formulas/program.h"

namespace formulas {

struct TuneResult {
  Scaling scaling;  // a, b and mean squared error on the rows tuned on
  int steps = 0;    // accepted steps
};

// Tunes the constants of `p` in place on rows [0, rows) of `x` against y, for at most
// `iterations` trials (each one solve of the damped normal equations; the Jacobian
// of f by forward differences). Keeps the start when nothing improves it.
TuneResult TuneConstants(Program& p, const Columns& x, const double* y, size_t rows,
                         int iterations, Evaluator& eval);

}  // namespace formulas
