#include "algoutils/accuracy.h"

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/random.h"

namespace algoutils {

double Forecastaccuracy(const std::vector<double>& ytrue, const std::vector<double>& ypred) {
  kova::log::InfoShort("Forecastaccuracy Algoutils");
  // A missing prediction is not a term: only indices both lists hold count.
  const size_t n = std::min(ytrue.size(), ypred.size());
  double sum = 0;
  long count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (ytrue[i] == 0) continue;
    // Dividing by the signed actual: a negative actual only counts when exact.
    const double k = 1 - std::fabs(ytrue[i] - ypred[i]) / ytrue[i];
    if (k <= 1) {  // false for NaN as well
      sum += k;
      ++count;
    }
  }
  return count > 0 ? sum / static_cast<double>(count) : -1;
}

std::vector<double> RandFloats(double min, double max, int n, kova::SharedRng& rng, int64_t seed) {
  rng.Seed(seed);
  std::vector<double> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(min + (max - min) * rng.Float64());
  return out;
}

std::vector<int64_t> RandInts(int64_t min, int64_t max, int64_t seed) {
  std::vector<int64_t> out;
  if (max < min) return out;
  kova::Rng rng(seed);
  std::vector<int> perm = rng.Perm(static_cast<int>(max - min + 1));
  out.reserve(perm.size());
  for (int v : perm) out.push_back(min + v);
  return out;
}

}  // namespace algoutils
