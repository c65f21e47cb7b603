/*
 * Sums squared residuals over the matrix rows and halves their mean; y is indexed by row number,
 * so it needs a target for every row.
 */
#include "lineargradient/linear/cost.h"

#include "lineargradient/linear/hypothesis.h"

namespace cost {

kova::Result<double> ComputeCost(const normalize::RowMatrix& data, const std::vector<double>& y,
                                 const std::vector<double>& theta) {
  double sum = 0;
  for (std::size_t r = 0; r < data.rows; ++r) {
    const double d = hypothesis::ComputeHypothesis(data.row(r), theta) - y[r];
    sum += d * d;
  }
  return sum / (2.0 * static_cast<double>(y.size()));
}

}  // namespace cost
