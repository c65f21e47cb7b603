/*
 * Pins the exact text that the shortest-digits formatters give for doubles, since a changed digit
 * or exponent would alter written output. One table runs FormatShortest in both precisions, and a
 * short test covers the upper-case scientific form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"

namespace {

TEST(FormatShortest, NumberForms) {
  struct Case {
    double v;
    // True keeps the digits needed to identify the double; false needs just enough for the nearest
    // single-precision value, so 0.1 + 0.2 gives 0.3 instead of 0.30000000000000004.
    bool high;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, false, "0"},
      {-0.0, false, "-0"},
      {1, false, "1"},
      {-2.5, false, "-2.5"},
      {0.1, false, "0.1"},
      {0.1, true, "0.1"},
      {0.1 + 0.2, false, "0.3"},
      {0.1 + 0.2, true, "0.30000000000000004"},
      {3.141592653589793, false, "3.1415927"},
      {3.141592653589793, true, "3.141592653589793"},
      // Plain decimal from exponent -4 to 5.
      {0.0001, false, "0.0001"},
      {0.00012345, false, "0.00012345"},
      {100000, false, "100000"},
      {123456.7, false, "123456.7"},
      {999999, true, "999999"},
      // Exponent form outside, with sign and at least two digits.
      {0.00001, false, "1e-05"},
      {1.5e-7, true, "1.5e-07"},
      {1e6, false, "1e+06"},
      {1234567, false, "1.234567e+06"},
      {-1234567.125, true, "-1.234567125e+06"},
      {1e21, true, "1e+21"},
      {1e100, true, "1e+100"},
      {2.5e-300, true, "2.5e-300"},
      // Single precision beyond its range.
      {1e100, false, "+Inf"},
      {-1e100, false, "-Inf"},
      {inf, true, "+Inf"},
      {-inf, false, "-Inf"},
      {std::nan(""), false, "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kova::FormatShortest(c.v, c.high), c.want) << c.v << " high=" << c.high;
  }
}

TEST(FormatSciUpper32, BeyondFloatRange) {
  EXPECT_EQ(kova::FormatSciUpper32(0.847), "8.47E-01");
  // 1e100 is above the largest single-precision value, about 3.4e38, so the conversion gives
  // infinity.
  EXPECT_EQ(kova::FormatSciUpper32(1e100), "+Inf");
}

}  // namespace
