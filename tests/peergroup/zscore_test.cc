#include "peergroup/zscore.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ZScoreStats, AverageCutsFractionsAndSigns) {
  struct Case {
    std::vector<double> v;
    double want;
  };
  const Case cases[] = {
      {{1.5, 2.7}, 1},  // (1 + 2) / 2 with integer division
      {{-4, 4}, 4},     // absolute values
      {{3.9, 0.2}, 1},  // (3 + 0) / 2
      {{10, 11, 10, 11, 10}, 10},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zscore::Average(c.v), c.want);
}

TEST(ZScoreStats, StdIsPopulationDeviation) {
  std::vector<double> v{2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_DOUBLE_EQ(zscore::Std(v), 2.0);
  std::vector<double> one{3};
  EXPECT_DOUBLE_EQ(zscore::Std(one), 0.0);
}

// 10, 11 alternating with one spike: only the spike carries a signal.
TEST(ZScore, FlagsOneSpike) {
  std::vector<double> y;
  for (int i = 0; i < 20; ++i) y.push_back(i % 2 == 0 ? 10 : 11);
  y[12] = 100;
  std::vector<int> s = zscore::ZScore(y, 5, 3.5, 0.5);
  ASSERT_EQ(s.size(), y.size());
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], i == 12 ? 1 : 0) << "index " << i;
}

TEST(ZScore, DownwardSpikeSignalsMinusOne) {
  std::vector<double> y(20, 50);
  for (size_t i = 0; i < y.size(); i += 2) y[i] = 51;
  y[15] = -40;
  std::vector<int> s = zscore::ZScore(y, 5, 3.5, 0.5);
  EXPECT_EQ(s[15], -1);
}

// filtered[lag] stays 0 and sits in the windows of the next lag values: with a
// flat series value 7 is compared against filtered[1..5] = {10,10,10,10,0},
// "average" 8 and deviation 4, so 11 is no signal there (it would be against
// a window of five 10s).
TEST(ZScore, ZeroAtLagEntersFollowingWindows) {
  std::vector<double> y(20, 10);
  y[7] = 11;
  std::vector<int> s = zscore::ZScore(y, 5, 3.5, 0.5);
  EXPECT_EQ(s[7], 0);
  // Once the window holds only data again, the same step is a signal.
  std::vector<double> z(20, 10);
  z[17] = 11;
  EXPECT_EQ(zscore::ZScore(z, 5, 3.5, 0.5)[17], 1);
}

TEST(ZScore, UnusableLagGivesNoSignals) {
  std::vector<double> y{1, 1, 1, 1, 100, 1, 1, 500};
  for (int64_t lag : {0, -3, 8, 100}) {
    std::vector<int> s = zscore::ZScore(y, lag, 3.5, 0.5);
    EXPECT_EQ(s, std::vector<int>(y.size(), 0)) << "lag " << lag;
  }
  EXPECT_TRUE(zscore::ZScore({}, 5, 3.5, 0.5).empty());
}

}  // namespace
