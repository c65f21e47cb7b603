// Column means and ranges, and the rows centred and divided by them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/dataset.h"
#include "common/result.h"

namespace normalize {

// Rows kept in one contiguous row-major block, so the fitting loops touch no
// per-row allocations.
struct RowMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  std::span<const double> row(std::size_t i) const { return {data.data() + i * cols, cols}; }
  std::span<double> row(std::size_t i) { return {data.data() + i * cols, cols}; }
};

struct Normalized {
  RowMatrix rows;              // (value - mean) / range
  std::vector<double> means;   // one per column
  std::vector<double> ranges;  // largest minus smallest, one per column
};

// Every row must be as long as the first. The largest value of a column starts
// from 0, so the range of an all-negative column is 0 minus its minimum.
// A column of range 0 fails with "Min max should not be 0".
kova::Result<Normalized> Normalize(const base::Rows& input);

}  // namespace normalize
