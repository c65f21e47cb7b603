#include "base/input_row.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadInputRowTest, NumbersOrAnErrorNamingThePlaceAndTheCount) {
  struct Case {
    std::string text;
    std::optional<std::size_t> inputs;
    std::vector<double> values;  // when no error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1.5,2e3,-4", 3, {1.5, 2000, -4}, ""},
      {"+1,0x10", 3, {1, 16}, ""},  // fewer values are the learner's business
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
    return "Invalid input dimension - expected: 2 got: " + std::to_string(given);
  });
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.message(),
            "Invalid input dimension - expected: 2 got: 3 - input value 3 is beyond the model's 2 "
            "inputs");
}

}  // namespace
