/*
 * Checks the scoring metrics against values worked out by hand: regression losses, correlation,
 * log loss with its gradients, and label scores built on a confusion matrix. Metrics are either
 * made directly or looked up by name through ParseMetric, then applied to true values, predictions
 * and optional weights. Apply returns a Score that carries both a number and a status, so ok() has
 * to be read before the number means anything. Degenerate input such as an empty or constant
 * column gives NaN, which the tests detect with isnan because NaN compares unequal to itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/symreg/metrics/metrics.h"

namespace {

using namespace metrics;  // NOLINT

const double kInf = std::numeric_limits<double>::infinity();

// A failed lookup marks the test as failed and yields a null pointer, so callers that dereference
// the result at once must pass a valid name. The 1 is the class that per-class metrics such as
// precision score.
MetricPtr Parse(const std::string& name) {
  auto m = ParseMetric(name, 1);
  EXPECT_TRUE(m.ok()) << name;
  return m.ok() ? *m : nullptr;
}

TEST(Metrics, RegressionValues) {
  // Only the last row is off, by 2, so its squared error is 4. With weight 2 on that row the MSE
  // is 2 * 4 / 4 = 2 and the MAE 2 * 2 / 4 = 1. The same residual exceeds the total sum of
  // squares, so r2 turns negative: 1 - 4 / 2 = -1.
  std::vector<double> t = {1, 2, 3}, p = {1, 2, 5}, w = {1, 1, 2};
  struct Case {
    std::string name;
    std::vector<double> weights;
    double want;
  };
  std::vector<Case> cases = {
      {"mse", {}, 4.0 / 3},
      {"mse", w, 2},
      {"rmse", {}, std::sqrt(4.0 / 3)},
      {"mae", {}, 2.0 / 3},
      {"mae", w, 1},
      // mean 2, residual sum 4, total sum 2
      {"r2", {}, 1 - 4.0 / 2},
      // weighted mean 9/4; sum w(y-m)^2 = 25/16 + 1/16 + 2*9/16 = 44/16
      {"r2", w, 1 - 8.0 / (44.0 / 16)},
      {"neg_mse", {}, -4.0 / 3},
  };
  for (const auto& c : cases) {
    Score s = Parse(c.name)->Apply(t, p, c.weights);
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_DOUBLE_EQ(s.score, c.want) << c.name;
  }
  EXPECT_DOUBLE_EQ(R2().Apply(t, t).score, 1);
}

TEST(Metrics, PearsonAgainstHandComputed) {
  // x = 1,2,3,4 and y = 2,4,5,9: means 2.5 and 5; sxy = 11, sxx = 5, syy = 26.
  std::vector<double> x = {1, 2, 3, 4}, y = {2, 4, 5, 9};
  EXPECT_NEAR(WeightedPearson(x, y), 11.0 / std::sqrt(5.0 * 26), 1e-15);
  // Negating y flips the sign of the correlation but not its size, so the absolute variant must
  // give the same 0.965.
  std::vector<double> neg = {-2, -4, -5, -9};
  EXPECT_NEAR(AbsolutePearson().Apply(x, neg).score, 11.0 / std::sqrt(5.0 * 26), 1e-15);
  // Weight 2 on the last row equals listing it twice.
  std::vector<double> x2 = {1, 2, 3, 4, 4}, y2 = {2, 4, 5, 9, 9};
  EXPECT_NEAR(WeightedPearson(x, y, std::vector<double>{1, 1, 1, 2}), WeightedPearson(x2, y2),
              1e-14);
  // A constant column has no variance, so the coefficient is 0 / 0.
  EXPECT_TRUE(std::isnan(WeightedPearson(std::vector<double>{3, 3, 3},
                                         std::vector<double>{1, 2, 3})));
}

TEST(Metrics, LogLossClipsAndGradients) {
  // The prediction is as wrong as possible. Without clipping to 0.00001 the loss would be -log(0),
  // which is infinite.
  std::vector<double> t = {1}, p = {0};
  EXPECT_NEAR(LogLoss().Apply(t, p).score, -std::log(0.00001), 1e-12);
  EXPECT_NEAR(LogLoss().Apply(t, p).score, 11.51, 0.01);
  std::vector<double> t2 = {1, 0}, p2 = {0.8, 0.3};
  // A row with label 0 is scored on 1 - p, so 0.3 enters as log(0.7).
  EXPECT_NEAR(LogLoss().Apply(t2, p2).score, -(std::log(0.8) + std::log(0.7)) / 2, 1e-15);
}

// Gradients per row against central differences of n * loss.
TEST(Metrics, GradientsMatchFiniteDifferences) {
  // No prediction equals its target, and the smallest gap is 0.1. That keeps the steps of h away
  // from the kink of the absolute error, where a central difference would not match the gradient.
  std::vector<double> t = {1, 0, 1, 0.5}, p = {0.3, 0.6, 0.9, 0.2};
  struct Case {
    DiffMetricPtr m;
    bool logit;  // logloss: gradient with respect to the logit
  };
  std::vector<Case> cases = {{std::make_shared<MSE>(), false},
                             {std::make_shared<MAE>(), false},
                             {std::make_shared<LogLoss>(), true}};
  const double h = 1e-6;
  for (const auto& c : cases) {
    // Gradients are per row and not divided by the row count, which is why loss_at multiplies the
    // mean loss by n. For MSE, row 0 gives 2 * (0.3 - 1) = -1.4; for log loss, taken by the logit,
    // it gives 0.3 - 1 = -0.7.
    auto g = c.m->Gradients(t, p);
    ASSERT_TRUE(g.ok());
    for (size_t i = 0; i < p.size(); ++i) {
      auto loss_at = [&](double delta) {
        std::vector<double> q = p;
        if (c.logit) {
          // Shifts the logit and maps it back to a probability, so p must lie strictly between 0
          // and 1.
          double z = std::log(q[i] / (1 - q[i])) + delta;
          q[i] = 1 / (1 + std::exp(-z));
        } else {
          q[i] += delta;
        }
        return c.m->Apply(t, q).score * static_cast<double>(t.size());
      };
      double fd = (loss_at(h) - loss_at(-h)) / (2 * h);
      EXPECT_NEAR((*g)[i], fd, 1e-5) << c.m->String() << " row " << i;
    }
  }
  auto bad = MSE().Gradients(std::vector<double>{1, 2}, std::vector<double>{1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "Mismatched lengths: len(yTrue) != len(yPred) (2 != 1)");
}

TEST(Metrics, FlagsNamesAndScoreOnError) {
  // The neg_ prefix flips only the direction: the classification and probability flags carry over,
  // but the wrapper is not a DiffMetric even around logloss. The score on error does not follow
  // from the direction, as r2 gives infinity and the neg_ names 0, so each row spells it out.
  struct Case {
    std::string name;
    bool cls, bigger, proba, diff;
    double on_error;
  };
  std::vector<Case> cases = {
      {"logloss", true, false, true, true, kInf},
      {"accuracy", true, true, false, false, 0},
      {"precision", true, true, false, false, 0},
      {"macro_precision", true, true, false, false, 0},
      {"micro_precision", true, true, false, false, 0},
      {"weighted_precision", true, true, false, false, 0},
      {"recall", true, true, false, false, 0},
      {"macro_recall", true, true, false, false, 0},
      {"micro_recall", true, true, false, false, 0},
      {"weighted_recall", true, true, false, false, 0},
      {"f1", true, true, false, false, 0},
      {"macro_f1", true, true, false, false, 0},
      {"micro_f1", true, true, false, false, 0},
      {"weighted_f1", true, true, false, false, 0},
      {"mae", false, false, false, true, kInf},
      {"mse", false, false, false, true, kInf},
      {"rmse", false, false, false, false, kInf},
      {"r2", false, true, false, false, kInf},
      {"pearson", false, true, false, false, 0},
      {"neg_r2", false, false, false, false, 0},
      {"neg_accuracy", true, false, false, false, 0},
      {"neg_logloss", true, true, true, false, 0},
  };
  std::vector<double> three = {1, 0, 1}, four = {1, 0, 1, 1};
  for (const auto& c : cases) {
    MetricPtr m = Parse(c.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->String(), c.name);
    EXPECT_EQ(m->Classification(), c.cls) << c.name;
    EXPECT_EQ(m->BiggerIsBetter(), c.bigger) << c.name;
    EXPECT_EQ(m->NeedsProbabilities(), c.proba) << c.name;
    EXPECT_EQ(std::dynamic_pointer_cast<const DiffMetric>(m) != nullptr, c.diff) << c.name;
    Score s = m->Apply(three, four);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.status.message(), "Mismatched lengths: len(yTrue) != len(yPred) (3 != 4)");
    EXPECT_EQ(s.score, c.on_error) << c.name;
    // Weights of the wrong length produce the same text as mismatched predictions; the second
    // number is then the weight count.
    Score sw = m->Apply(three, three, std::vector<double>{1, 1});
    ASSERT_FALSE(sw.ok());
    EXPECT_EQ(sw.status.message(), "Mismatched lengths: len(yTrue) != len(yPred) (3 != 2)");
  }
}

TEST(Metrics, ParseNames) {
  // Repeated prefixes collapse into one and do not cancel out to mse.
  EXPECT_EQ(Parse("neg_neg_mse")->String(), "neg_mse");
  EXPECT_FALSE(Parse("neg_accuracy")->BiggerIsBetter());
  struct Bad {
    std::string name, msg;
  };
  // Names are case sensitive. The prefix is stripped before the lookup, so the error quotes only
  // the remainder, foo.
  for (const auto& b : std::vector<Bad>{{"MSE", "Unknown metric name: 'MSE'"},
                                        {"neg_foo", "Unknown metric name: 'foo'"},
                                        {"", "Unknown metric name: ''"}}) {
    auto m = ParseMetric(b.name, 1);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.message(), b.msg);
  }
  auto p = ParseMetric("precision", 3);
  ASSERT_TRUE(p.ok());
  // The second argument of ParseMetric ends up as the scored class. The reference cast throws if
  // the metric is of another type.
  EXPECT_EQ(dynamic_cast<const Precision&>(**p).Class, 3);
}

TEST(Metrics, LabelScores) {
  // true:      0 0 0 1 1 2
  // predicted: 0 1 0 1 0 1
  std::vector<double> t = {0, 0, 0, 1, 1, 2}, p = {0, 1, 0, 1, 0, 1};
  auto cm = MakeConfusionMatrix(t, p);
  ASSERT_TRUE(cm.ok());
  EXPECT_EQ(cm->NClasses(), 3u);
  EXPECT_EQ(cm->Classes(), (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(cm->TruePositives(0), 2);
  EXPECT_EQ(cm->FalsePositives(1), 2);
  EXPECT_EQ(cm->FalseNegatives(0), 1);
  EXPECT_EQ(cm->TrueNegatives(0), 2);  // rows (1,1) and (2,1)
  // Per class: P0 = 2/3, R0 = 2/3; P1 = 1/3, R1 = 1/2; P2 = 0 (never predicted), R2 = 0.
  double p0 = 2.0 / 3, r0 = 2.0 / 3, p1 = 1.0 / 3, r1 = 0.5;
  struct Case {
    MetricPtr m;
    double want;
  };
  double f1_0 = 2 * p0 * r0 / (p0 + r0), f1_1 = 2 * p1 * r1 / (p1 + r1);
  // Class 2 contributes 0 but still counts in the divisor, giving 1/3 for precision and 7/18 for
  // recall.
  double macro_p = (p0 + p1) / 3, macro_r = (r0 + r1) / 3;
  // Micro scores pool the counts: 3 hits and 3 misses give 3/6, the same as accuracy. Weighted
  // scores use the true class sizes 3, 2 and 1. MacroF1 is the harmonic mean of macro precision
  // and macro recall, about 0.359, not the mean of the per-class F1 values, about 0.356.
  std::vector<Case> cases = {
      {std::make_shared<Accuracy>(), 3.0 / 6},
      {std::make_shared<Precision>(0), p0},
      {std::make_shared<Precision>(1), p1},
      {std::make_shared<Precision>(2), 0},
      {std::make_shared<Recall>(1), r1},
      {std::make_shared<F1>(1), f1_1},
      {std::make_shared<F1>(2), 0},  // occurs only as a true class
      {std::make_shared<MacroPrecision>(), macro_p},
      {std::make_shared<MacroRecall>(), macro_r},
      {std::make_shared<MicroPrecision>(), 3.0 / 6},
      {std::make_shared<MicroRecall>(), 3.0 / 6},
      {std::make_shared<WeightedPrecision>(), (p0 * 3 + p1 * 2) / 6},
      {std::make_shared<WeightedRecall>(), (r0 * 3 + r1 * 2) / 6},
      {std::make_shared<WeightedF1>(), (f1_0 * 3 + f1_1 * 2) / 6},
      {std::make_shared<MacroF1>(), 2 * macro_p * macro_r / (macro_p + macro_r)},
      {std::make_shared<MicroF1>(), 0.5},
  };
  for (const auto& c : cases) {
    Score s = c.m->Apply(t, p);
    ASSERT_TRUE(s.ok());
    EXPECT_NEAR(s.score, c.want, 1e-15) << c.m->String();
  }
  // A class that never occurs: F1 is NaN; precision of an empty input is NaN.
  EXPECT_TRUE(std::isnan(F1(7).Apply(t, p).score));
  // Precision of a class that is never predicted is defined as 0, not NaN, unlike F1 just above.
  EXPECT_EQ(Precision(7).Apply(t, p).score, 0);
  std::vector<double> none;
  EXPECT_TRUE(std::isnan(MacroPrecision().Apply(none, none).score));
  EXPECT_TRUE(std::isnan(MSE().Apply(none, none).score));
  // Weights count into the matrix.
  auto wcm = MakeConfusionMatrix(t, p, std::vector<double>{1, 1, 1, 5, 1, 1});
  // The row with weight 5 is the only one with true and predicted label 1, so the cell holds 5
  // instead of 1.
  EXPECT_EQ(wcm->TruePositives(1), 5);
}

TEST(Metrics, ConfusionMatrixText) {
  std::vector<double> t = {0, 0, 1, 1, 1}, p = {0, 1, 1, 1, 0};
  auto cm = MakeConfusionMatrix(t, p);
  // Rows are true classes and columns predicted ones. Each count is followed by two tabs to line
  // up under the wider headings, and the last row has no newline.
  EXPECT_EQ(cm->String(),
            "\tPredicted 0\tPredicted 1\t\n"
            "True 0\t1\t\t1\t\t\n"
            "True 1\t1\t\t2\t\t");
}

}  // namespace
