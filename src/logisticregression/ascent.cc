/*
 * Fits a model's parameters by gradient ascent, either from the gradient over the whole data or
 * from one example at a time. Both procedures compute a complete next vector from the current
 * parameters and only then let Replace copy it into the model's own theta, so all components of a
 * step rest on the same parameters. An error ends the fit and leaves theta as far as it got.
 */
#include "logisticregression/ascent.h"

#include <algorithm>
#include <cmath>

namespace logisticregression::lgbase {

namespace {

constexpr int kDefaultIterations = 250;
constexpr const char* kDiverged =
    "Sorry! Learning diverged. Some value of the parameter vector theta is ±Inf or NaN";

// Replaces theta entry by entry; stops at the first value that is not finite.
kova::Status Replace(std::vector<double>& theta, const std::vector<double>& next) {
  for (size_t j = 0; j < theta.size(); ++j) {
    // Entries before the bad one are already replaced: theta {1, 2} with next {3, Inf} ends as {3,
    // 2} and an error.
    if (!std::isfinite(next[j])) return kova::MakeError(kDiverged);
    theta[j] = next[j];
  }
  return kova::Status::Ok();
}

}  // namespace

kova::Status Ascendable::DjAll(std::vector<double>& out) {
  out.resize(Theta().size());
  for (size_t j = 0; j < out.size(); ++j) {
    auto dj = Dj(static_cast<int>(j));
    if (!dj.ok()) return dj.error();
    out[j] = *dj;
  }
  return kova::Status::Ok();
}

void NormalizePoint(std::vector<double>& x) {
  double sum = 0;
  for (double v : x) sum += v * v;
  // {3, 4} has length 5 and becomes {0.6, 0.8}. A row of one non-zero value becomes 1 or -1 and
  // loses its size.
  double norm = std::sqrt(sum);
  for (double& v : x) {
    v = v / norm;
    if (!std::isfinite(v)) v = 0;
  }
}

std::vector<std::vector<double>>& Normalize(std::vector<std::vector<double>>& rows) {
  for (auto& row : rows) NormalizePoint(row);
  return rows;
}

kova::Status GradientAscent(Ascendable& d) {
  int iterations = d.MaxIterations() == 0 ? kDefaultIterations : d.MaxIterations();
  std::vector<double> grad, next;
  for (int it = 0; it < iterations; ++it) {
    std::vector<double>& theta = d.Theta();
    kova::Status st = d.DjAll(grad);
    if (!st.ok()) return st;
    next.resize(theta.size());
    double moved = 0;
    for (size_t j = 0; j < theta.size(); ++j) {
      next[j] = theta[j] + d.LearningRate() * grad[j];
      moved = std::max(moved, std::abs(next[j] - theta[j]));
    }
    // Must come before the tolerance test: std::max above passes over a NaN step, which would
    // otherwise look like no movement.
    st = Replace(theta, next);
    if (!st.ok()) return st;
    // The comparison is strict, so a Tolerance of 0 never stops the loop, even when nothing moved.
    if (moved < d.Tolerance()) break;
  }
  return kova::Status::Ok();
}

kova::Status StochasticGradientAscent(StochasticAscendable& d) {
  int iterations = d.MaxIterations() == 0 ? kDefaultIterations : d.MaxIterations();
  std::vector<double> next;
  for (int it = 0; it < iterations; ++it) {
    for (int i = 0; i < d.Examples(); ++i) {
      std::vector<double>& theta = d.Theta();
      next.resize(theta.size());
      for (size_t j = 0; j < theta.size(); ++j) {
        auto dij = d.Dij(i, static_cast<int>(j));
        if (!dij.ok()) return dij.error();
        next[j] = theta[j] + d.LearningRate() * *dij;
      }
      kova::Status st = Replace(theta, next);
      if (!st.ok()) return st;
    }
  }
  return kova::Status::Ok();
}

}  // namespace logisticregression::lgbase
