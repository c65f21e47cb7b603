// Value of a linear model for one row.
#pragma once

#include <cstddef>
#include <span>

namespace hypothesis {

// theta[0] + sum over i >= 1 of theta[i] * x[i - 1]; x must hold at least
// theta.size() - 1 values.
inline double ComputeHypothesis(std::span<const double> x, std::span<const double> theta) {
  double h = theta.empty() ? 0.0 : theta[0];
  for (std::size_t i = 1; i < theta.size(); ++i) h += theta[i] * x[i - 1];
  return h;
}

// The same for a raw row normalised on the fly as (x - mean) / range, without
// a temporary: batch and single predictions share it so they agree to the bit.
inline double ComputeHypothesisNormalized(std::span<const double> x, std::span<const double> theta,
                                          std::span<const double> means,
                                          std::span<const double> ranges) {
  double h = theta.empty() ? 0.0 : theta[0];
  for (std::size_t i = 1; i < theta.size(); ++i) {
    h += theta[i] * ((x[i - 1] - means[i - 1]) / ranges[i - 1]);
  }
  return h;
}

}  // namespace hypothesis
