#include "modelscore/modelscore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace modelscore {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Modelscore, EachMetricOnAHandComputedExample) {
  struct Case {
    Metric metric;
    std::vector<double> y, p;
    double want;  // NaN: no answer
  };
  const std::vector<double> y = {1, 2, 3, 4}, p = {1, 2, 3, 5};
  const std::vector<double> cy = {0, 0, 1, 1}, cp = {0.1, 0.6, 0.4, 0.8};
  const Case cases[] = {
      // errors 0, 0, 0, -1 around a mean of 2.5: SSE 1, SST 5
      {Metric::kFa, y, p, (1 + 1 + 1 + 0.75) / 4},
      {Metric::kR2, y, p, 1 - 1.0 / 5},
      {Metric::kRmse, y, p, 0.5},
      {Metric::kMae, y, p, 0.25},
      {Metric::kR2, {2, 2}, {2, 2}, 1},  // constant actuals answered exactly
      {Metric::kR2, {2, 2}, {1, 2}, 0},
      {Metric::kR2, {}, {}, kNaN},
      // classes 0 1 0 1 at 0.5: rows 1 and 4 right
      {Metric::kAccuracy, cy, cp, 0.5},
      {Metric::kLogloss, cy, cp, -(std::log(0.9) + std::log(0.4) + std::log(0.4) + std::log(0.8)) / 4},
      // positives 0.4 and 0.8 against negatives 0.1 and 0.6: three of four pairs in order
      {Metric::kAuc, cy, cp, 0.75},
      {Metric::kAuc, {0, 1}, {0.5, 0.5}, 0.5},  // a tie counts half
      {Metric::kAuc, {1, 1}, {0.2, 0.9}, kNaN},  // one class only
      {Metric::kAccuracy, {0, 1, 7}, {0.2, 0.5, 0.9}, 1},  // 7 is no class: not counted
      {Metric::kLogloss, {1, 0}, {1, 0}, -std::log(1 - 1e-15)},  // certain and right: near 0
  };
  for (const Case& c : cases) {
    const double got = Score(c.metric, c.y, c.p);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << Name(c.metric) << " " << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-12) << Name(c.metric);
    }
  }
  // A certain miss costs a large but finite loss.
  const double miss = Score(Metric::kLogloss, {1}, {0});
  EXPECT_TRUE(std::isfinite(miss));
  EXPECT_NEAR(miss, -std::log(1e-15), 1e-9);
  EXPECT_EQ(Scores(false, y, p).size(), 4u);
  EXPECT_EQ(Scores(true, cy, cp).at("auc"), 0.75);
}

TEST(Modelscore, RequestTextsByKindOfTraining) {
  struct Case {
    std::string text;
    bool classification;
    bool ok;
    Metric want;
  };
  const Case cases[] = {
      {"", false, true, Metric::kFa},         {"", true, true, Metric::kAccuracy},
      {"fa", false, true, Metric::kFa},       {"r2", false, true, Metric::kR2},
      {"rmse", false, true, Metric::kRmse},   {"mae", false, true, Metric::kMae},
      {"accuracy", true, true, Metric::kAccuracy}, {"logloss", true, true, Metric::kLogloss},
      {"auc", true, true, Metric::kAuc},      {"auc", false, false, Metric::kFa},
      {"r2", true, false, Metric::kFa},       {"R2", false, false, Metric::kFa},
      {"r2 ", false, false, Metric::kFa},     {"best", true, false, Metric::kFa},
  };
  for (const Case& c : cases) {
    auto m = ParseMetric(c.text, c.classification);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*m, c.want) << c.text;
      EXPECT_EQ(Name(*m), c.text.empty() ? (c.classification ? "accuracy" : "fa") : c.text);
      EXPECT_EQ(IsClassification(*m), c.classification);
    }
  }
  EXPECT_EQ(ParseMetric("auc", false).message(),
            "Error: unknown metric \"auc\" for regression - choose one of fa, r2, rmse, mae");
  EXPECT_EQ(ParseMetric("x", true).message(),
            "Error: unknown metric \"x\" for classification - choose one of accuracy, logloss, auc");
}

TEST(Modelscore, OnlyFiniteVaryingModelsAreUsable) {
  struct Case {
    bool classification;
    std::vector<double> y, p;
    bool want;
  };
  const Case cases[] = {
      {false, {1, 2, 3}, {1, 2, 3}, true},
      {false, {1, 2, 3}, {2, 2, 2}, false},              // constant
      {false, {1, 2, 3}, {1e9, 1e9 + 1e-3, 1e9}, false},  // constant but for rounding
      {false, {1, 2}, {1, kNaN}, false},
      {false, {1, 2}, {1, kInf}, false},
      {false, {1}, {5}, true},                           // one row tells nothing
      {false, {}, {}, true},
      {true, {0, 1, 1}, {0.9, 0.8, 0.7}, false},          // one class for rows of both
      {true, {0, 1, 1}, {0.2, 0.8, 0.7}, true},
      {true, {1, 1}, {0.9, 0.8}, true},                   // the rows hold one class only
      {true, {0, 1}, {0.2, kNaN}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Usable(cases[i].classification, cases[i].y, cases[i].p), cases[i].want) << i;
}

TEST(Modelscore, ChoiceKeepsPreferenceOnTiesAndSkipsUnusableModels) {
  struct Case {
    Metric metric;
    std::vector<Candidate> candidates;  // rank, score, usable
    size_t want;
  };
  const Case cases[] = {
      {Metric::kFa, {{2, 0.93}, {0, 0.91}, {1, 0.93}, {3, 0.95}, {4, 0.95}}, 3},
      {Metric::kFa, {{0, 0.8}, {4, 0.8}}, 0},                      // a tie keeps the preferred
      {Metric::kFa, {{0, 0.9, true}, {1, 0.95, false}}, 0},        // a better but constant model
      {Metric::kFa, {{0, 0.5, false}, {1, 0.7, false}}, 1},        // none usable: all compete
      {Metric::kRmse, {{0, 2.0}, {1, 1.5}}, 1},                    // lower is better
      {Metric::kRmse, {{1, 1.5}, {0, 1.5}}, 1},
      {Metric::kLogloss, {{0, 0.7}, {1, 0.69}}, 1},
      {Metric::kAuc, {{0, kNaN}, {1, 0.1}}, 1},                    // anything beats NaN
      {Metric::kAccuracy, {{1, 0.6, true}, {0, 0.9, false}}, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Choose(cases[i].candidates, cases[i].metric), cases[i].want) << i;
}

}  // namespace
}  // namespace modelscore
