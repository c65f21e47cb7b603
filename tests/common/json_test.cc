/*
 * Fixes the text forms of JSON output and of the number and time helpers declared with it. Numbers
 * are checked alone and appended to a buffer, and Dump is compared with literal text and with the
 * JSON library's own dump. Rounding is compared bit by bit with the plain formula. The time test
 * changes the process time zone and clears it at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/json.h"

namespace {

TEST(JsonNumbers, SystemForms) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain decimals reach from 0.000001 up to below 1e21; outside that range the exponent form is
  // used, without padding the exponent, hence 1e-7.
  const Case cases[] = {
      {1.0, "1"},          {0.847, "0.847"},      {-0.5, "-0.5"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {0.000001, "0.000001"}, {1e-7, "1e-7"},  {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kova::json::FormatNumber(c.v), c.want);
    std::string appended = "[";
    kova::json::AppendNumber(appended, c.v);
    // The bracket shows that AppendNumber adds to the buffer instead of replacing its content.
    EXPECT_EQ(appended, std::string("[") + c.want);
  }
  EXPECT_EQ(kova::json::FormatNumber(1e-100), "1e-100");
  EXPECT_EQ(kova::json::FormatNumber(-2.5e-300), "-2.5e-300");
  EXPECT_EQ(kova::json::FormatNumber(-0.0), "-0");
  // JSON has no notation for NaN or infinity, so both become null.
  EXPECT_EQ(kova::json::FormatNumber(std::nan("")), "null");
  EXPECT_EQ(kova::json::FormatNumber(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonDump, IndentedOneBlankAndHtmlEscape) {
  kova::json::Json j;
  j["b"] = "a<b&c>";
  j["a"] = 1.0;
  j["arr"] = kova::json::Json::array();
  j["o"] = {{"x", 2}};
  // Members stay in the order they were added, b before a, and the empty array takes no line
  // break. Without the third argument <, & and > are left as they are.
  EXPECT_EQ(kova::json::Dump(j, 1), "{\n \"b\": \"a<b&c>\",\n \"a\": 1,\n \"arr\": [],\n \"o\": {\n  \"x\": 2\n }\n}");
  EXPECT_EQ(kova::json::Dump(j, -1, true),
            "{\"b\":\"a\\u003cb\\u0026c\\u003e\",\"a\":1,\"arr\":[],\"o\":{\"x\":2}}");
}

// Keys, texts and whole numbers come out as the library writes them, whatever
// their characters.
TEST(JsonDump, TextsAndWholeNumbersAsTheLibrary) {
  // The text with a NUL inside is built with its length, because a plain literal would be cut off
  // there.
  const std::string texts[] = {"", "plain text 123", "a\"b", "back\\slash", "tab\there", "nl\n",
                               std::string("nul\0in", 6), "\x7f", "caf\xc3\xa9", "bad \xff byte",
                               "\x1f", "~!@#$%^&*()_+{}|:<>?"};
  for (const auto& t : texts) {
    kova::json::Json j = kova::json::Json::object();
    // Using the text as name and value sends it through both writing paths.
    j[t] = t;
    j["n"] = {int64_t{-42}, uint64_t{18446744073709551615ull}, t};
    // The replace handler is needed for the text with the byte \xff: it is not valid UTF-8, and
    // the library's default handler would throw.
    const std::string want = j.dump(-1, ' ', false, kova::json::Json::error_handler_t::replace);
    EXPECT_EQ(kova::json::Dump(j, -1), want) << t;
  }
}

TEST(SciUpper, SinglePrecisionShortest) {
  EXPECT_EQ(kova::FormatSciUpper32(0.847), "8.47E-01");
  EXPECT_EQ(kova::FormatSciUpper32(0.5), "5E-01");
  EXPECT_EQ(kova::FormatSciUpper32(-1), "-1E+00");
  EXPECT_EQ(kova::FormatSciUpper32(0), "0E+00");
  EXPECT_EQ(kova::FormatSciUpper32(12345), "1.2345E+04");
}

TEST(RoundHalfAway, HalvesGoAwayFromZero) {
  // 0.0125 times 1000 is 12.5, which rounds away from zero to 13 and gives 0.013.
  EXPECT_DOUBLE_EQ(kova::RoundHalfAway(0.0125, 3), 0.013);
  EXPECT_DOUBLE_EQ(kova::RoundHalfAway(-0.0125, 3), -0.013);
  EXPECT_DOUBLE_EQ(kova::RoundHalfAway(2.5, 0), 3);
  EXPECT_DOUBLE_EQ(kova::RoundHalfAway(-2.5, 0), -3);
  // The kept powers of ten give pow's very bits, for every place count.
  const double values[] = {0.0125, -123.4565, 287.88449999999998, 1e-9, 6.02e23, -0.0};
  // The range goes past 22, the last power of ten that a double holds exactly, so an inexact power
  // must match too.
  for (int d = -2; d <= 25; ++d) {
    for (double v : values) {
      const double p = std::pow(10.0, d);
      const double want = std::round(v * p) / p;
      const double got = kova::RoundHalfAway(v, d);
      // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
      EXPECT_EQ(std::memcmp(&want, &got, sizeof got), 0) << v << " " << d;
    }
  }
}

TEST(Rfc3339, TrailingZerosDroppedAndZone) {
  // The formatter writes local time, so the zone is fixed first; tzset makes the C library take up
  // the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
           std::chrono::milliseconds(120);
  EXPECT_EQ(kova::FormatRfc3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(kova::FormatRfc3339Nano(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "2023-11-14T22:13:20Z");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  // The same instant in November, on standard time: 22:13 UTC less five hours. The 120
  // milliseconds print as .12.
  EXPECT_EQ(kova::FormatRfc3339Nano(t), "2023-11-14T17:13:20.12-05:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
