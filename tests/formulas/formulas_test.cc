// The formula learner's sealed form and its choice rule.
#include <gtest/gtest.h>

#include "formulas/formulas.h"

namespace formulas {
namespace {

using kova::json::Json;

// Derives the test and search errors from the validation error by different factors, 2 and 1/2, so
// that mixing up the three would show.
FrontMember Member(Program p, double a, double b, size_t size, double validation) {
  FrontMember m;
  m.formula = {std::move(p), a, b};
  m.size = size;
  m.validation_error = validation;
  m.test_error = validation * 2;
  m.search_error = validation / 2;
  return m;
}

// want is an index into the front. The bar lies 5% above the best error: with a best of 1e-4,
// 1.04e-4 is inside 1.05e-4 and the smaller formula wins, while 1.06e-4 is outside. Errors as tiny
// as 1e-13 count as exact, so there the ratio to the best no longer matters.
TEST(FormulaChoice, SmallestWithinTheAllowanceOfTheBest) {
  struct Case {
    std::vector<double> validation;  // by ascending size
    size_t want;
  };
  const Case cases[] = {
      {{0.5, 0.1, 1e-30}, 2},             // an exact fit beats near misses
      {{0.5, 1.04e-4, 1e-4}, 1},          // noise: within 5% of the best, the smaller
      {{0.5, 1.06e-4, 1e-4}, 2},          // past the allowance
      {{1e-13, 1e-31, 1e-32}, 0},         // exact fits of any size count alike
      {{0.2, 0.3, 0.1}, 2},               // the held-out rows may disagree with the front
  };
  for (const Case& c : cases) {
    std::vector<FrontMember> front;
    for (size_t k = 0; k < c.validation.size(); ++k) {
      front.push_back(Member({{Op::kVar, 0, 0}}, 1, 0, k + 1, c.validation[k]));
    }
    EXPECT_EQ(ChooseFromFront(front), c.want);
  }
}

TEST(FormulaModel, SealedFormReadsBack) {
  FormulaModel m;
  m.inputs = 2;
  m.facts.nonnegative = {true, false};
  m.front.push_back(Member({{Op::kVar, 1, 0}}, 2, 1, 5, 0.3));
  // The program is in postfix order: x0, then the constant times x1, then the division and the
  // logarithm. 0.1 + 0.2 and 1e-300 need every digit in the JSON text, as the comparisons below
  // are exact.
  m.front.push_back(Member({{Op::kVar, 0, 0}, {Op::kConst, 0, 0.1 + 0.2}, {Op::kVar, 1, 0}, {Op::kMul, 0, 0},
                            {Op::kDiv, 0, 0}, {Op::kLog, 0, 0}},
                           -1.5, 1e-300, 9, 1e-20));
  m.chosen = 1;
  auto back = ModelFromJson(Json::parse(kova::json::Dump(ModelJson(m))));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->inputs, 2u);
  EXPECT_EQ(back->facts.nonnegative, m.facts.nonnegative);
  ASSERT_EQ(back->front.size(), 2u);
  EXPECT_EQ(back->chosen, 1u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(back->front[k].formula.program, m.front[k].formula.program);
    EXPECT_EQ(back->front[k].formula.a, m.front[k].formula.a);
    EXPECT_EQ(back->front[k].formula.b, m.front[k].formula.b);
    EXPECT_EQ(back->front[k].size, m.front[k].size);
    EXPECT_EQ(back->front[k].test_error, m.front[k].test_error);
  }
  const double row[2] = {3, 0.5};
  EXPECT_EQ(back->Chosen().Predict(row), m.Chosen().Predict(row));
}

// In turn: a foreign kind, an empty front, a chosen index of 1 with one member, an unknown
// operation, two values left over, an input beyond the single one declared, and an operation with
// no operands.
TEST(FormulaModel, RefusesWhatItCannotPredictWith) {
  const std::string good_front = R"([{"Program":["x0"],"Scale":1,"Offset":0}])";
  const std::string cases[] = {
      R"({"Kind":"trees"})",
      R"({"Kind":"formulas","Inputs":1,"Chosen":0,"Front":[]})",
      R"({"Kind":"formulas","Inputs":1,"Chosen":1,"Front":)" + good_front + "}",
      R"({"Kind":"formulas","Inputs":1,"Chosen":0,"Front":[{"Program":["x0","tan"]}]})",
      R"({"Kind":"formulas","Inputs":1,"Chosen":0,"Front":[{"Program":["x0","x0"]}]})",
      R"({"Kind":"formulas","Inputs":1,"Chosen":0,"Front":[{"Program":["x3"]}]})",
      R"({"Kind":"formulas","Inputs":1,"Chosen":0,"Front":[{"Program":["add"]}]})",
  };
  for (const std::string& text : cases) EXPECT_FALSE(ModelFromJson(Json::parse(text)).ok()) << text;
  // The good front is accepted once the chosen index is 0, so the third case fails for its index
  // alone.
  EXPECT_TRUE(ModelFromJson(Json::parse(R"({"Kind":"formulas","Inputs":1,"Chosen":0,"Front":)" + good_front + "}")).ok());
}

}  // namespace
}  // namespace formulas
