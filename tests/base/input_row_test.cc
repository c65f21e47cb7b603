/*
 * Checks two kinds of text-to-number reading. Whole rows are compared with a table of expected
 * values and exact error texts, and where the model's count is known a second reader that fills a
 * plain buffer must agree with the first. Single pieces are compared bit for bit with strtod, over
 * hand-picked edge cases and 20000 generated numbers.
 */
#include "base/input_row.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/random.h"

namespace {

TEST(ReadInputRowTest, NumbersOrAnErrorNamingThePlaceAndTheCount) {
  struct Case {
    std::string text;
    // Without a count there is no upper limit on the row, and the error text loses its "the model
    // takes" ending.
    std::optional<std::size_t> inputs;
    std::vector<double> values;  // when no error
    std::string error;
  };
  // A row that is too long is reported before a bad value: "1,2,3,x,5" for 2 inputs names value 3
  // as beyond the model, not the "x" at 4. A quoted piece is cut after 32 characters.
  const std::vector<Case> cases = {
      {"1.5,2e3,-4", 3, {1.5, 2000, -4}, ""},
      {"+1,16", 3, {1, 16}, ""},  // fewer values are the learner's business
      {"+1,16,-0,1e-300", 4, {1, 16, -0.0, 1e-300}, ""},
      // Plain decimal only: hexadecimal is no number here.
      {"+1,0x10", 3, {}, "Error: input value 2 (\"0x10\") is not a number; the model takes 3 input values"},
      {"0X1p4", 1, {}, "Error: input value 1 (\"0X1p4\") is not a number; the model takes 1 input values"},
      {"7", std::nullopt, {7}, ""},
      {"1,abc,3", 3, {}, "Error: input value 2 (\"abc\") is not a number; the model takes 3 input values"},
      {"1, 2,3", 3, {}, "Error: input value 2 (\" 2\") is not a number; the model takes 3 input values"},
      {"1,2 ,3", 3, {}, "Error: input value 2 (\"2 \") is not a number; the model takes 3 input values"},
      {"1,,3", 3, {}, "Error: input value 2 (\"\") is not a number; the model takes 3 input values"},
      {"", 3, {}, "Error: input value 1 (\"\") is not a number; the model takes 3 input values"},
      {"1,2,", 3, {}, "Error: input value 3 (\"\") is not a number; the model takes 3 input values"},
      {"nan,1", 2, {}, "Error: input value 1 (\"nan\") is not a number; the model takes 2 input values"},
      {"1,inf", 2, {}, "Error: input value 2 (\"inf\") is not a number; the model takes 2 input values"},
      {"1e999", 2, {}, "Error: input value 1 (\"1e999\") is not a number; the model takes 2 input values"},
      {"x", std::nullopt, {}, "Error: input value 1 (\"x\") is not a number"},
      {"1,2,3,4", 3, {}, "Error: the input has 4 values - input value 4 is beyond the model's 3 inputs"},
      {"1,2,3,x,5", 2, {}, "Error: the input has 5 values - input value 3 is beyond the model's 2 inputs"},
      {"1", 0, {}, "Error: the input has 1 values - input value 1 is beyond the model's 0 inputs"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", 1, {},
       "Error: input value 1 (\"abcdefghijklmnopqrstuvwxyz012345...\") is not a number; the model "
       "takes 1 input values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base::ReadInputRow(c.text, c.inputs);
    // The copy-free reader takes exactly the rows read without error to the model's count.
    if (c.inputs) {
      // The spare slot keeps data() pointing at a real element when the count is 0. No row
      // contains -7, so a slot left unwritten shows up in the comparison.
      std::vector<double> values(*c.inputs + 1, -7);
      const bool whole = base::ReadInputValues(c.text, *c.inputs, values.data());
      // A short row separates the two readers: "+1,16" for 3 inputs is fine for ReadInputRow but
      // must be refused here.
      ASSERT_EQ(whole, r.ok() && r->size() == *c.inputs);
      values.resize(*c.inputs);
      if (whole) EXPECT_EQ(values, *r);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, c.values);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    }
  }
  // A learner's own text for a wrong count leads the cause.
  auto own = base::ReadInputRow("1,2,3", 2, [](std::size_t given) {
    // This text replaces only "the input has 3 values"; the part naming the first value too many
    // is still added after it.
    return "Invalid input dimension - expected: 2 got: " + std::to_string(given);
  });
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.message(),
            "Invalid input dimension - expected: 2 got: 3 - input value 3 is beyond the model's 2 "
            "inputs");
}

}  // namespace

// Every piece is read to the same double, and accepted or refused alike, as the C
// library's reader with the whole-piece and range rules.
TEST(ParseNumberTest, SameDoubleAsTheLibraryReader) {
  // The library's reader, limited to plain decimal: hexadecimal is refused.
  auto reference = [](const std::string& s, double& v) {
    // strtod skips leading blanks, and on an empty string the end check below would pass, so both
    // are refused first.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    if (s.find_first_of("xX") != std::string::npos) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would refuse the
    // next good piece.
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    // "1e" fails because reading stops after the 1, "1e400" because it overflows. "inf" and "nan"
    // pass, so ParseNumber must take them although ReadInputRow does not.
    return end == s.c_str() + s.size() && errno != ERANGE;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, so it tests rounding to even.
  std::vector<std::string> pieces = {
      "0", "-0", "0.0", "+1.5", "1.", ".5", "-.5", "1e5", "1E-5", "0x1p3", "0x10", "inf", "-inf",
      "nan", "1e-310", "1e-400", "1e400", "-1e308", "2.2250738585072014e-308", "4.9e-324",
      "1,2", "1 ", " 1", "", "abc", "1e", "--1", "1.7976931348623157e308", "9007199254740993",
      "0.1000000000000000055511151231257827021181583404541015625", "123456789012345678901234567890"};
  // The fixed seed repeats the same pieces on every run.
  kova::Rng rng(3);
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    const double x = (rng.Float64() - 0.5) * std::pow(10.0, static_cast<int>(rng.Intn(40)) - 20);
    const char* formats[] = {"%.17g", "%.6f", "%.5f", "%.3e", "%g", "%.25f"};
    std::snprintf(buf, sizeof buf, formats[i % 6], x);
    pieces.push_back(buf);
  }
  for (const std::string& s : pieces) {
    double want = -7, got = -7;
    const bool want_ok = reference(s, want);
    const bool got_ok = base::ParseNumber(s, got);
    ASSERT_EQ(got_ok, want_ok) << '"' << s << '"';
    if (want_ok) {
      // Comparing bytes tells -0 from 0 and lets a NaN match itself, which == would not.
      ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << '"' << s << "\" " << got << " vs " << want;
    }
  }
}
