// Half mean squared error of a linear model.
#pragma once

#include <vector>

#include "common/result.h"
#include "lineargradient/linear/normalize.h"

namespace cost {

// Sum over rows of (hypothesis - target)^2, divided by 2 * number of targets.
kova::Result<double> ComputeCost(const normalize::RowMatrix& data, const std::vector<double>& y,
                                 const std::vector<double>& theta);

}  // namespace cost
