/*
 * Flags values that lie too far from a moving window of the values before them. ZScore keeps a
 * filtered copy of the series in which flagged values are damped, and takes each window's Average
 * and Std from that copy, so an outlier shifts later windows less. The decision for position i
 * uses the statistics stored at i - 1, so the loop must run in ascending order.
 */
#include "peergroup/zscore.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "common/log.h"

namespace zscore {
namespace {

// |v| with its fraction cut, saturated to the 64-bit range (NaN counts as 0).
int64_t TruncAbs(double v) {
  double a = std::fabs(v);
  if (std::isnan(a)) return 0;
  // The literal rounds to 2^63 as a double, so this catches each value the cast below could not
  // represent.
  if (a >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(a);
}

}  // namespace

double Average(std::span<const double> values) {
  if (values.empty()) return 0;
  // Saturated 64-bit terms could overflow a 64-bit sum after two values.
  __int128 sum = 0;
  for (double v : values) sum += TruncAbs(v);
  __int128 q = sum / static_cast<__int128>(values.size());
  return static_cast<double>(q);
}

double Std(std::span<const double> values) {
  double m = static_cast<double>(values.size());
  double sum = 0;
  for (double v : values) sum += v;
  double mean = sum / m;
  double sq = 0;
  for (double v : values) sq += std::pow(v - mean, 2);
  return std::sqrt(sq / m);
}

std::vector<int> ZScore(const std::vector<double>& y, int64_t lag, double threshold,
                        double influence) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "Using LAG=%lld, Threshold=%.2f, Influence=%.2f",
                static_cast<long long>(lag), threshold, influence);
  kova::log::Info(std::string("ZScore ") + buf);

  const size_t n = y.size();
  std::vector<int> signals(n, 0);
  // The test for a lag below 1 comes first, as a negative lag would turn into a huge unsigned
  // number.
  if (lag < 1 || static_cast<uint64_t>(lag) >= n) return signals;
  const size_t L = static_cast<size_t>(lag);

  std::vector<double> filtered(n, 0.0), average(n, 0.0), deviation(n, 0.0);
  for (size_t i = 0; i < L; ++i) filtered[i] = y[i];
  std::span<const double> ys(y);
  average[L] = Average(ys.subspan(0, L));
  deviation[L] = Std(ys.subspan(0, L));

  std::span<const double> fs(filtered);
  for (size_t i = L + 1; i < n; ++i) {
    // With a deviation of 0, any difference from the average is flagged, but an equal value is
    // not.
    if (std::fabs(y[i] - average[i - 1]) > threshold * deviation[i - 1]) {
      signals[i] = y[i] > average[i - 1] ? 1 : -1;
      // With influence 0.5, a flagged 10 after a filtered 2 is stored as 6.
      filtered[i] = influence * y[i] + (1 - influence) * filtered[i - 1];
    } else {
      signals[i] = 0;
      filtered[i] = y[i];
    }
    // The window ends just before i.
    average[i] = Average(fs.subspan(i - L, L));
    deviation[i] = Std(fs.subspan(i - L, L));
  }
  return signals;
}

}  // namespace zscore
