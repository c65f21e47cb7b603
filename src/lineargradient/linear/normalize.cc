/*
 * Scales each column to comparable size in three passes: check row lengths, gather sum and
 * extremes per column, then write (value - mean) / range into one contiguous block. Means and
 * ranges are returned too, so later rows can be scaled the same way.
 */
#include "lineargradient/linear/normalize.h"

#include <limits>
#include <string>

namespace normalize {

kova::Result<Normalized> Normalize(const base::Rows& input) {
  Normalized out;
  const std::size_t rows = input.size();
  if (rows == 0) return kova::MakeError("no rows to normalize");
  const std::size_t cols = input[0].size();
  for (std::size_t r = 1; r < rows; ++r) {
    if (input[r].size() != cols) {
      return kova::MakeError("row " + std::to_string(r + 1) + " has " +
                             std::to_string(input[r].size()) + " values, the first row " +
                             std::to_string(cols));
    }
  }

  std::vector<double> sum(cols, 0.0);
  std::vector<double> lo(cols, std::numeric_limits<double>::max());
  std::vector<double> hi(cols, 0.0);  // from 0, not from the lowest value
  for (const auto& row : input) {
    for (std::size_t j = 0; j < cols; ++j) {
      const double v = row[j];
      sum[j] += v;
      if (v < lo[j]) lo[j] = v;
      if (v > hi[j]) hi[j] = v;
    }
  }
  out.means.resize(cols);
  out.ranges.resize(cols);
  // Values 2, 4, 6 give mean 4 and range 6 - 2 = 4, hence -0.5, 0, 0.5. A constant column of 5 has
  // range 0 and fails, as it would divide by zero; a constant -5 has range 5 and passes.
  for (std::size_t j = 0; j < cols; ++j) {
    out.means[j] = sum[j] / static_cast<double>(rows);
    out.ranges[j] = hi[j] - lo[j];
    if (out.ranges[j] == 0) return kova::MakeError("Min max should not be 0");
  }

  out.rows.rows = rows;
  out.rows.cols = cols;
  out.rows.data.resize(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    double* dst = out.rows.data.data() + r * cols;
    for (std::size_t j = 0; j < cols; ++j) dst[j] = (input[r][j] - out.means[j]) / out.ranges[j];
  }
  return out;
}

}  // namespace normalize
