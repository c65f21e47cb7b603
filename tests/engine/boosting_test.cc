/*
 * Tests gradient boosting over small symbolic-regression programs, together with its line search
 * and its stored form. Make builds noise-free data from a fixed seed, Small and Model build a
 * cheap configuration, and the tests fit it and compare scores, steps and predictions. Several
 * comparisons are exact, so they rely on the fitted model and a replay of it doing the same
 * arithmetic in the same order. The fixed seeds keep the runs repeatable.
 */
#include "engine/symreg/meta/boosting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/json.h"

namespace meta {
namespace {

struct Data {
  op::Columns X, XVal;
  std::vector<double> Y, YVal;
};

Data Make(int rows, int val_rows) {
  Data d;
  d.X.assign(2, {});
  d.XVal.assign(2, {});
  kova::Rng rng(5);
  for (int i = 0; i < rows + val_rows; ++i) {
    const double a = rng.Float64() * 4 - 2, b = rng.Float64() * 4 - 2;
    const double y = a * a + 0.5 * b;
    // One random stream fills both sets: the first rows go to training and the remainder to
    // validation. Data is stored by column, so X[0] holds the values of a and X[1] those of b.
    auto& X = i < rows ? d.X : d.XVal;
    X[0].push_back(a);
    X[1].push_back(b);
    (i < rows ? d.Y : d.YVal).push_back(y);
  }
  return d;
}

symreg::GPConfig Small(uint64_t seed) {
  symreg::GPConfig c;
  c.LossMetric = std::make_shared<metrics::MSE>();
  c.EvalMetric = std::make_shared<metrics::MSE>();
  c.ParsimonyCoeff = 0.0001;
  c.PolishBest = true;
  c.Funcs = "min,max,add,sub,mul,div";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.3;
  c.PFull = 0.5;
  c.PLeaf = 0.3;
  c.MinHeight = 1;
  c.MaxHeight = 3;
  c.NIndividuals = 30;
  c.NGenerations = 8;
  c.PHoistMutation = 0.1;
  c.PSubtreeMutation = 0.2;
  c.PPointMutation = 0.2;
  c.PointMutationRate = 0.3;
  c.PSubtreeCrossover = 0.4;
  c.RNG = std::make_shared<kova::Rng>(seed);
  return c;
}

GradientBoosting Model(unsigned rounds, unsigned patience, double rate, bool line_search,
                       bool best_rounds, uint64_t seed = 7) {
  auto conf = Small(seed);
  // Left null when no line search is wanted; the steps are then expected to be exactly 1.
  std::shared_ptr<const LineSearcher> ls;
  if (line_search) ls = std::make_shared<GoldenLineSearch>(0, 10, 1e-10);
  // The booster gets the same generator object as the configuration, so both draw from one stream
  // and the order of their draws affects the result.
  return NewGradientBoosting(conf, rounds, patience, rate, ls,
                             std::make_shared<metrics::MSE>(), 1, 1, best_rounds, 1, conf.RNG);
}

// Expects b to be at least as long as a, and a not to be empty, since the sum is divided by its
// size.
double Mse(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s / a.size();
}

TEST(GoldenLineSearchTest, FindsTheMinimumWithTheFixedNumberOfEvaluations) {
  int calls = 0;
  GoldenLineSearch g(0, 10, 1e-10);
  const double t = g.Solve([&](double x) {
    ++calls;
    return (x - 3.3) * (x - 3.3);
  });
  EXPECT_NEAR(t, 3.3, 1e-9);
  // Golden section keeps about 0.618 of the interval per step, so going from 10 to 1e-10 takes
  // 52.6 steps, rounded up to 53. The two opening points bring the count to 55.
  EXPECT_EQ(calls, 55);

  calls = 0;
  GoldenLineSearch wide(2, 4, 5);
  // The interval is 2 wide and already within the tolerance of 5, so the answer is its midpoint,
  // 3, and the function is not called.
  EXPECT_EQ(wide.Solve([&](double) { return ++calls; }), 3);
  EXPECT_EQ(calls, 0);
}

TEST(GradientBoostingTest, LearnsAndValidationScoresMatchReplayedPredictions) {
  const Data d = Make(80, 30);
  // Patience of 10 exceeds the 6 rounds, so early stopping cannot shorten the run and the sizes
  // below are fixed.
  GradientBoosting gb = Model(6, 10, 0.5, true, false);
  ASSERT_TRUE(gb.Fit(d.X, d.Y, {}, d.XVal, d.YVal, {}, false).ok());
  ASSERT_EQ(gb.Programs.size(), 6u);
  ASSERT_EQ(gb.Steps.size(), 6u);
  ASSERT_EQ(gb.ValScores.size(), 6u);
  ASSERT_EQ(gb.TrainScores.size(), 6u);
  double mean = 0;
  for (double y : d.Y) mean += y;
  EXPECT_DOUBLE_EQ(gb.YMean, mean / d.Y.size());

  auto pred = gb.Predict(d.XVal, false);
  ASSERT_TRUE(pred.ok());
  // The running validation predictions are the replayed ones, to the last bit.
  EXPECT_EQ(Mse(d.YVal, *pred), gb.ValScores.back());
  // Predicting the training mean everywhere is the model before any round; boosting must remove at
  // least four fifths of that error.
  const double baseline = Mse(d.YVal, std::vector<double>(d.YVal.size(), gb.YMean));
  EXPECT_LT(gb.ValScores.back(), 0.2 * baseline);
  for (double s : gb.Steps) {
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 10);
  }
}

TEST(GradientBoostingTest, StopsEarlyOnAFlatValidationScore) {
  const Data d = Make(40, 10);
  struct Case {
    unsigned patience;
    bool best_rounds;
    size_t rounds_fitted;
    size_t rounds_kept;
  };
  // The first round sets the best score and ties do not improve it. Patience 3 therefore allows
  // three more rounds, 4 in all, and patience 0 stops after the first. Keeping the best rounds
  // cuts back to the first of the tied ones, leaving 1.
  for (const Case& c : {Case{3, false, 4, 4}, Case{3, true, 4, 1}, Case{0, false, 1, 1}}) {
    SCOPED_TRACE(c.patience);
    // A learning rate of 0 never moves the predictions: every score ties the first.
    GradientBoosting gb = Model(20, c.patience, 0, false, c.best_rounds);
    ASSERT_TRUE(gb.Fit(d.X, d.Y, {}, d.XVal, d.YVal, {}, false).ok());
    EXPECT_EQ(gb.ValScores.size(), c.best_rounds ? c.rounds_kept : c.rounds_fitted);
    EXPECT_EQ(gb.Programs.size(), c.rounds_kept);
    // RoundsRun still counts the rounds that were cut away, so it can exceed the number of
    // programs.
    EXPECT_EQ(gb.RoundsRun, c.rounds_fitted);
    for (double s : gb.Steps) EXPECT_EQ(s, 1);
  }
}

TEST(GradientBoostingTest, WithoutValidationAllRoundsRunAndBestTrainingRoundIsKept) {
  const Data d = Make(40, 0);
  GradientBoosting gb = Model(4, 1, 0.3, true, true);
  ASSERT_TRUE(gb.Fit(d.X, d.Y, {}, {}, {}, {}, false).ok());
  EXPECT_TRUE(gb.ValScores.empty());
  ASSERT_FALSE(gb.TrainScores.empty());
  // Cutting back to the best round makes that round the last one kept, so no kept score may be
  // lower than this.
  const double kept_last = gb.TrainScores.back();
  for (double s : gb.TrainScores) EXPECT_GE(s, kept_last);
}

TEST(GradientBoostingTest, StoredFormRoundTripsAndPredictsTheSame) {
  const Data d = Make(50, 20);
  GradientBoosting gb = Model(3, 4, 0.7, true, true);
  ASSERT_TRUE(gb.Fit(d.X, d.Y, {}, d.XVal, d.YVal, {}, false).ok());
  auto j = gb.MarshalJSON();
  ASSERT_TRUE(j.ok()) << j.message();
  const std::string text = kova::json::Dump(*j);
  // Pins the order of the keys as well as their values, up to the start of the first program.
  EXPECT_EQ(text.rfind("{\"n_rounds\":3,\"n_early_stopping_round\":4,\"learning_rate\":0.7,"
                       "\"loss_metric\":\"mse\",\"row_sampling\":0,\"col_sampling\":0,"
                       "\"programs\":[{\"op\":",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"used_columns\":null,\"val_scores\":["), std::string::npos);

  kova::json::Json parsed;
  ASSERT_TRUE(kova::json::Parse(text, parsed));
  GradientBoosting back;
  ASSERT_TRUE(back.UnmarshalJSON(parsed).ok());
  EXPECT_EQ(back.Programs.size(), gb.Programs.size());
  EXPECT_EQ(*back.Predict(d.XVal, false), *gb.Predict(d.XVal, false));
  // Dumping the restored model must give the same text, which also covers fields that do not
  // affect predictions.
  EXPECT_EQ(kova::json::Dump(*back.MarshalJSON()), text);

  parsed["loss_metric"] = "r2";
  GradientBoosting rejected;
  EXPECT_EQ(rejected.UnmarshalJSON(parsed).message(),
            "The 'r2' metric can't be used for gradient boosting because it is not "
            "differentiable");

  // JSON has no way to write NaN, so storing must fail. This damages gb and therefore comes after
  // the comparisons with it.
  gb.Steps[0] = std::nan("");
  EXPECT_FALSE(gb.MarshalJSON().ok());
}

}  // namespace
}  // namespace meta
