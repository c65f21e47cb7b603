/*
 * Refines a program's constants in place by damped least squares, with the scale a and offset b as
 * two further unknowns. FitScaling gives the starting a and b; each trial solves for one joint
 * step, writes it into the program and runs it again. f holds the outputs at the accepted
 * constants and g is scratch for probes and trials, so undoing a trial only means restoring the
 * constants.
 */
#include "engine/formulas/tune.h"

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <vector>

namespace formulas {
namespace {

double Sse(const std::vector<double>& f, const double* y, double a, double b) {
  double s = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const double e = y[i] - (a * f[i] + b);
    s += e * e;
  }
  // An overflow or NaN becomes infinity, so the comparison with the current error rejects that
  // trial.
  return std::isfinite(s) ? s : std::numeric_limits<double>::infinity();
}

}  // namespace

TuneResult TuneConstants(Program& p, const Columns& x, const double* y, size_t rows,
                         int iterations, Evaluator& eval) {
  TuneResult out;
  std::vector<size_t> consts;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].op == Op::kConst) consts.push_back(i);
  }
  std::vector<double> f(rows), g(rows);
  eval.Run(p, x, 0, rows, f.data());
  out.scaling = FitScaling(f.data(), y, rows);
  if (consts.empty() || rows == 0 || !std::isfinite(out.scaling.mse)) return out;

  const size_t k = consts.size();
  const size_t m = k + 2;  // the constants, then a and b
  double a = out.scaling.a, b = out.scaling.b;
  double sse = out.scaling.mse * static_cast<double>(rows);
  double lambda = 1e-3;
  Eigen::MatrixXd jac(rows, m);
  Eigen::VectorXd res(rows);
  bool fresh = true;  // the Jacobian belongs to the current point
  for (int it = 0; it < iterations; ++it) {
    if (fresh) {
      for (size_t j = 0; j < k; ++j) {
        Node& c = p[consts[j]];
        const double keep = c.value;
        // The probe grows with the constant: 1e-7 up to magnitude 1, 2.5e-5 for 250.
        const double h = 1e-7 * std::max(1.0, std::fabs(keep));
        c.value = keep + h;
        eval.Run(p, x, 0, rows, g.data());
        c.value = keep;
        for (size_t r = 0; r < rows; ++r) jac(r, j) = a * (g[r] - f[r]) / h;
      }
      for (size_t r = 0; r < rows; ++r) {
        jac(r, k) = f[r];
        jac(r, k + 1) = 1;
        res(r) = y[r] - (a * f[r] + b);
      }
      if (!jac.allFinite()) break;
      fresh = false;
    }
    Eigen::MatrixXd jtj = jac.transpose() * jac;
    Eigen::VectorXd jtr = jac.transpose() * res;
    // Damping is relative to each diagonal entry (4 becomes 4.004 at 1e-3); the 1e-12 keeps a
    // column of zeros from leaving a zero pivot.
    for (size_t d = 0; d < m; ++d) jtj(d, d) += lambda * (jtj(d, d) + 1e-12);
    const Eigen::VectorXd step = jtj.ldlt().solve(jtr);
    if (!step.allFinite()) break;
    std::vector<double> keep(k);
    for (size_t j = 0; j < k; ++j) {
      keep[j] = p[consts[j]].value;
      p[consts[j]].value += step(static_cast<Eigen::Index>(j));
    }
    eval.Run(p, x, 0, rows, g.data());
    const double na = a + step(static_cast<Eigen::Index>(k));
    const double nb = b + step(static_cast<Eigen::Index>(k + 1));
    const double nsse = Sse(g, y, na, nb);
    if (nsse < sse) {
      sse = nsse;
      a = na;
      b = nb;
      f.swap(g);
      lambda = std::max(lambda / 3, 1e-12);
      fresh = true;
      ++out.steps;
      if (sse <= 1e-28 * static_cast<double>(rows)) break;
    } else {
      // The point has not moved, so the Jacobian is reused and only the damping grows; from 1e-3,
      // thirteen straight rejections pass 1e8 and end the loop.
      for (size_t j = 0; j < k; ++j) p[consts[j]].value = keep[j];
      lambda *= 8;
      if (lambda > 1e8) break;
    }
  }
  // The exact scale and offset of the tuned shape.
  out.scaling = FitScaling(f.data(), y, rows);
  return out;
}

}  // namespace formulas
