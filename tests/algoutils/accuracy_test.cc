/*
 * Checks the forecast score and the two random generators against fixed expectations. The score's
 * cases sit in one table and carry their name into the failure text; the generators are checked by
 * properties such as range, size and repeatability under a seed, so no drawn value is written
 * down.
 */
#include "algoutils/accuracy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using ::testing::ElementsAre;

TEST(Forecastaccuracy, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> ytrue, ypred;
    double want;
  };
  // A row with a positive actual scores 1 - |actual - predicted| / actual, so the first case
  // averages 0.5 and 1 over two rows, not three. An inexact negative actual is left out, and -1 is
  // the answer when no row counted.
  const Case cases[] = {
      {"zero actual skipped", {2, 0, 4}, {1, 5, 4}, 0.75},
      {"negative actual, inexact", {-2}, {-1}, -1},
      {"negative actual, exact", {-2}, {-2}, 1},
      {"negative actual beside a positive", {-2, 4}, {-3, 3}, 0.75},
      {"perfect", {1, 2, 3}, {1, 2, 3}, 1},
      {"far off counts below zero", {1, 1}, {4, 1}, (-2.0 + 1.0) / 2},
      {"all actuals zero", {0, 0}, {1, 2}, -1},
      {"empty", {}, {}, -1},
      {"NaN prediction not counted", {2, 4}, {nan, 3}, 0.75},
      {"longer prediction list", {2}, {1, 99}, 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(algoutils::Forecastaccuracy(c.ytrue, c.ypred), c.want) << c.name;
  }
}

TEST(RandInts, EachIntegerOnce) {
  auto v = algoutils::RandInts(3, 5, 1);
  std::sort(v.begin(), v.end());
  EXPECT_THAT(v, ElementsAre(3, 4, 5));
  EXPECT_THAT(algoutils::RandInts(-1, -1, 2), ElementsAre(-1));
  EXPECT_TRUE(algoutils::RandInts(5, 4, 3).empty());
  auto w = algoutils::RandInts(0, 999, 4);
  EXPECT_EQ(w, algoutils::RandInts(0, 999, 4));  // the seed fixes the order
  std::sort(w.begin(), w.end());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(w[i], i);
}

TEST(RandFloats, CountAndRange) {
  kova::SharedRng draws;
  auto v = algoutils::RandFloats(2, 3, 500, draws, 5);
  // ASSERT, since the minimum and maximum below dereference iterators into v.
  ASSERT_EQ(v.size(), 500u);
  for (double x : v) {
    ASSERT_GE(x, 2);
    ASSERT_LT(x, 3);
  }
  // Not all the same draw.
  EXPECT_NE(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  EXPECT_TRUE(algoutils::RandFloats(0, 1, 0, draws, 6).empty());
  // Reseeded with the same value, the same draws.
  EXPECT_EQ(algoutils::RandFloats(2, 3, 500, draws, 5), v);
}

}  // namespace
