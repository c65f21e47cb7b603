// Smoothed z-score signal and the window statistics it uses.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zscore {

// One signal per value of y: 1 above, -1 below the moving window, 0 otherwise.
// Values 0 to lag never carry a signal. A lag below 1, or a series not longer
// than the lag, gives all zeros (there is no window to compare against).
std::vector<int> ZScore(const std::vector<double>& y, int64_t lag, double threshold,
                        double influence);

// Integer sum of |v| with fractions cut, integer-divided by the count. Not the
// arithmetic mean: {1.5, 2.7} gives 1 and {-4, 4} gives 4. Empty gives 0.
double Average(std::span<const double> values);

// Population standard deviation. Empty gives not-a-number.
double Std(std::span<const double> values);

}  // namespace zscore
