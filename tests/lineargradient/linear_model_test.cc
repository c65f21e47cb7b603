/*
 * Checks linear regression from its smallest parts outwards: column scaling, hypothesis and cost,
 * the gradient loop, training with prediction, and the text form of a model. Expected numbers are
 * worked out by hand or come from a plain loop written in the test. Random data comes from fixed
 * seeds, so a failure repeats. Fallible calls return a result that must be tested with ok() before
 * its value is read, hence the ASSERT before each use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/random.h"
#include "lineargradient/linear/cost.h"
#include "lineargradient/linear/gradient.h"
#include "lineargradient/linear/hypothesis.h"
#include "lineargradient/linear/learn.h"
#include "lineargradient/linear/normalize.h"
#include "lineargradient/linear/predict.h"

namespace {

TEST(NormalizeTest, MeansRangesAndTheAllNegativeColumn) {
  // Column 0: 1..4 (range 3). Column 1: all negative, so its range is 0 - min = 8.
  const base::Rows rows = {{1, -2}, {2, -8}, {3, -4}, {4, -6}};
  auto n = normalize::Normalize(rows);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_DOUBLE_EQ(n->means[0], 2.5);
  EXPECT_DOUBLE_EQ(n->means[1], -5);
  EXPECT_DOUBLE_EQ(n->ranges[0], 3);
  // The plain spread of column 1 would be -2 - (-8) = 6. Expecting 8 pins the rule that a column
  // with no positive value is measured up to 0, and row 1 must then scale to -3 / 8 = -0.375.
  EXPECT_DOUBLE_EQ(n->ranges[1], 8);
  ASSERT_EQ(n->rows.rows, 4u);
  ASSERT_EQ(n->rows.cols, 2u);
  EXPECT_DOUBLE_EQ(n->rows.row(0)[0], (1 - 2.5) / 3);
  EXPECT_DOUBLE_EQ(n->rows.row(1)[1], (-8 + 5) / 8.0);
}

TEST(NormalizeTest, RefusesFlatColumnsAndRaggedRows) {
  struct Case {
    const char* name;
    base::Rows rows;
    std::string error;
  };
  // A flat column has no spread to divide by, so it is refused before scaling. In the ragged case
  // the message counts rows from 1: the short row has index 1 and is reported as row 2.
  const std::vector<Case> cases = {
      {"same positive value", {{1, 5}, {2, 5}, {3, 5}}, "Min max should not be 0"},
      {"all zero", {{0, 1}, {0, 2}}, "Min max should not be 0"},
      {"ragged", {{1, 2}, {3}}, "row 2 has 1 values, the first row 2"},
      {"empty", {}, "no rows to normalize"},
  };
  for (const auto& c : cases) {
    auto n = normalize::Normalize(c.rows);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.message(), c.error) << c.name;
  }
}

TEST(HypothesisCostTest, HandComputed) {
  const std::vector<double> theta = {1, 2, -3};
  const double x[2] = {4, 5};
  // theta[0] is the intercept, so theta is one longer than x: 1 + 2 * 4 - 3 * 5 = -6.
  EXPECT_DOUBLE_EQ(hypothesis::ComputeHypothesis(x, theta), 1 + 8 - 15);

  // The values lie row by row, so the rows are {4, 5} and {0, 1}. The second gives 1 + 0 - 3 = -2.
  normalize::RowMatrix data{2, 2, {4, 5, 0, 1}};
  // Hypotheses -6 and -2 against targets -4 and 0: (4 + 4) / (2 * 2) = 2.
  auto c = cost::ComputeCost(data, {-4, 0}, theta);
  ASSERT_TRUE(c.ok());
  EXPECT_DOUBLE_EQ(c.value(), 2.0);
}

// Draws from the caller's generator, so the values depend on the draws made before; the targets in
// the next test follow from the same stream.
normalize::RowMatrix RandomRows(std::size_t rows, std::size_t cols, kova::Rng& rng) {
  normalize::RowMatrix m{rows, cols, std::vector<double>(rows * cols)};
  for (double& v : m.data) v = rng.Float64() - 0.5;
  return m;
}

TEST(LinearGradientTest, MatchesStepsSummedRowByRow) {
  kova::Rng rng(7);
  const auto data = RandomRows(200, 3, rng);
  std::vector<double> y(200);
  for (double& v : y) v = 10 * rng.Float64() - 3;
  const double alpha = 0.7;
  const int iters = 60;

  // The textbook loop: sum every row's contribution, then step.
  std::vector<double> ref(4, 0.0);
  for (int it = 0; it < iters; ++it) {
    std::vector<double> sum(4, 0.0);
    for (std::size_t r = 0; r < data.rows; ++r)
      gradient::computeSumRowI(data.row(r), y[r], ref, sum);
    // Theta moves only after all 200 rows are summed, so each contribution in one pass is taken at
    // the same theta. The four entries are the intercept and three columns.
    for (std::size_t t = 0; t < 4; ++t) ref[t] -= alpha / 200.0 * sum[t];
  }
  auto got = gradient::LinearGradient(data, y, std::vector<double>(4, 0.0), alpha, iters, false);
  ASSERT_TRUE(got.ok());
  // The tolerance grows with the parameter, because adding the rows in another order may change
  // the last digits.
  for (std::size_t t = 0; t < 4; ++t)
    EXPECT_NEAR(got.value()[t], ref[t], 1e-10 * (1 + std::fabs(ref[t])));
}

TEST(LearnTest, RecoversALinearRelation) {
  // y = 3 + 2 x0 - 0.5 x1 + 4 x2 on raw inputs of different spans.
  kova::Rng rng(11);
  base::Rows train, test;
  std::vector<double> ytrain;
  auto f = [](const std::vector<double>& x) { return 3 + 2 * x[0] - 0.5 * x[1] + 4 * x[2]; };
  for (int i = 0; i < 120; ++i) {
    // A braced list is evaluated left to right, so the three draws land in the same columns on
    // each run. The first 100 rows train and the last 20 test.
    std::vector<double> x = {100 * rng.Float64(), -50 * rng.Float64(), rng.Float64()};
    (i < 100 ? train : test).push_back(x);
    if (i < 100) ytrain.push_back(f(x));
  }
  learn::LearnConfiguration cfg;
  cfg.Alpha = 1.0;
  cfg.NumberIteration = 5000;
  auto model = learn::Learn(cfg, train, ytrain, test);
  ASSERT_TRUE(model.ok()) << model.message();
  ASSERT_EQ(model.value()->PredictLength(), test.size());
  std::vector<double> preds;
  // The 1 asks for scaling with the stored means and ranges. The test rows went in raw while theta
  // was fitted on scaled columns, so 0 would give wrong values here.
  model.value()->PredictValues(preds, 1);
  ASSERT_EQ(preds.size(), test.size());
  for (std::size_t i = 0; i < test.size(); ++i) EXPECT_NEAR(preds[i], f(test[i]), 1e-6);
}

TEST(LearnTest, RefusesUnusableTrainingRows) {
  learn::LearnConfiguration cfg;
  EXPECT_FALSE(learn::Learn(cfg, {}, {}, {}).ok());
  // Two rows with one target: the counts must agree.
  EXPECT_FALSE(learn::Learn(cfg, {{1}, {2}}, {1}, {}).ok());
  auto flat = learn::Learn(cfg, {{1}, {1}}, {1, 2}, {});
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.message(), "Min max should not be 0");
  EXPECT_FALSE(learn::Learn(cfg, {{1}, {2}}, {1, 2}, {{1, 2}}).ok());  // test row too long
}

TEST(PredictSliceTest, NormalisesOnlyWhenAsked) {
  const base::Rows rows = {{3, 10}, {5, 20}};
  predict::predictSlice m;
  m.Theta = {1, 2, 3};
  m.M = {1, 10};
  m.S = {2, 5};
  m.predictData = &rows;
  std::vector<double> raw, norm;
  m.PredictValues(raw, 0);
  m.PredictValues(norm, 1);
  EXPECT_EQ(raw, (std::vector<double>{1 + 6 + 30, 1 + 10 + 60}));
  // Scaled, the rows become (3-1)/2 = 1, (10-10)/5 = 0 and (5-1)/2 = 2, (20-10)/5 = 2, which gives
  // 3 and 11.
  EXPECT_EQ(norm, (std::vector<double>{1 + 2 * 1 + 3 * 0, 1 + 2 * 2 + 3 * 2}));
  // predictData points at the caller's rows, so scaling has to leave them alone; otherwise a
  // second call would scale them twice.
  EXPECT_EQ(rows[0], (std::vector<double>{3, 10}));
}

TEST(ModelTextTest, RoundTripsAndRefusesBrokenModels) {
  predict::predictSlice m;
  m.Theta = {0.1, -2, 3.25};
  m.M = {1.5, 1e-7};
  m.S = {2, 1e21};
  auto text = predict::MarshalModel(m);
  ASSERT_TRUE(text.ok());
  // The layout is fixed to the byte: one space of indent per level, 1e-7 without a padded
  // exponent, 1e21 written as 1e+21.
  EXPECT_EQ(text.value(),
            "{\n \"Theta\": [\n  0.1,\n  -2,\n  3.25\n ],\n \"M\": [\n  1.5,\n  1e-7\n ],\n"
            " \"S\": [\n  2,\n  1e+21\n ]\n}");
  auto back = predict::UnmarshalModel(text.value());
  ASSERT_TRUE(back.ok()) << back.message();
  // Exact equality holds only if the printed digits give back the same doubles.
  EXPECT_EQ(back->Theta, m.Theta);
  EXPECT_EQ(back->M, m.M);
  EXPECT_EQ(back->S, m.S);

  m.Theta[1] = NAN;
  auto nan = predict::MarshalModel(m);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.message(), "json: unsupported value: NaN");

  // In turn: an array at the top, a string among the weights, no M, no S, three weights with a
  // single mean and range, and text that is not JSON.
  for (const char* bad :
       {"[1,2]", "{\"Theta\":[1,\"x\"],\"M\":[1],\"S\":[1]}", "{\"Theta\":[1,2],\"S\":[1]}",
        "{\"Theta\":[1,2],\"M\":[1]}", "{\"Theta\":[1,2,3],\"M\":[1],\"S\":[1]}", "not json"}) {
    EXPECT_FALSE(predict::UnmarshalModel(bad).ok()) << bad;
  }
}

}  // namespace
