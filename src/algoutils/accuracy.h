// Forecast accuracy and the random setting helpers every learner uses.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/random.h"

namespace algoutils {

// Mean of 1 - |actual - predicted| / actual over non-zero actuals, counting only
// terms not above 1; -1 when none counts. Higher is better.
double Forecastaccuracy(const std::vector<double>& ytrue, const std::vector<double>& ypred);

// Order of model runs, best first: the larger accuracy; NaN ranks last, so sorting by it
// stays a strict weak order.
inline bool BetterAccuracy(double a, double b) {
  return (std::isnan(a) ? -INFINITY : a) > (std::isnan(b) ? -INFINITY : b);
}

// Reseeds `draws` with `seed` and draws n values in [min, max) from it.
std::vector<double> RandFloats(double min, double max, int n, kova::SharedRng& draws, int64_t seed);

// The integers min..max, each once, in random order (a generator seeded with `seed`).
std::vector<int64_t> RandInts(int64_t min, int64_t max, int64_t seed);

}  // namespace algoutils
