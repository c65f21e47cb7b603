/*
 * Exercises the logistic model without any files: row scaling, the gradient in its single and
 * batch forms, the ascent loop, learning with its log, prediction and the printed formula. The
 * parameter vector starts with the intercept, so it is one longer than a row and parameter j
 * belongs to column j - 1. The ascent loop reaches a model only through the Ascendable interface,
 * which lets a small probe with a constant gradient take the model's place.
 */
#include "logisticregression/logistic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/dataset.h"
#include "common/random.h"

namespace logisticregression {
namespace {

using linear::Logistic;

base::Rows RandomRows(int n, int width, kova::Rng& rng) {
  base::Rows rows(n, std::vector<double>(width));
  for (auto& r : rows)
    for (double& v : r) v = rng.NormFloat64();
  return rows;
}

TEST(NormalizeTest, RowsGetUnitLengthAndZerosStayZeros) {
  std::vector<double> row = {3, 4};
  lgbase::NormalizePoint(row);
  EXPECT_EQ(row, (std::vector<double>{0.6, 0.8}));
  base::Rows rows = {{0, 0, 0}, {-2}};
  lgbase::Normalize(rows);
  // A zero row has length 0, and dividing by it would give NaN, so it has to be left as it is.
  EXPECT_EQ(rows[0], (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(rows[1], (std::vector<double>{-1}));
}

TEST(LogisticTest, BatchGradientEqualsEveryComponentAlone) {
  kova::Rng rng(4);
  base::Rows rows = RandomRows(30, 4, rng);
  std::vector<double> y(30);
  for (size_t i = 0; i < y.size(); ++i) y[i] = rows[i][0] > 0 ? 1 : 0;
  Logistic m(lgbase::BatchGA, 0.1, 0.3, 0, rows, y);
  // Uneven, nonzero parameters make the penalty and each column show up in the gradient; at zeros
  // the penalty would vanish.
  m.Parameters = {0.2, -0.5, 1.5, 0.25, -2};
  std::vector<double> all;
  ASSERT_TRUE(m.DjAll(all).ok());
  ASSERT_EQ(all.size(), 5u);
  for (int j = 0; j < 5; ++j) {
    auto dj = m.Dj(j);
    ASSERT_TRUE(dj.ok());
    // Exact equality requires DjAll to add the rows in the same order as Dj. A regrouped sum would
    // differ in the last bits.
    EXPECT_EQ(all[j], *dj) << j;  // bit for bit
  }
  // The five parameters have indices 0 to 4, so 5 is the first one out of range.
  auto bad = m.Dj(5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "J (5) would index out of the bounds of the training set data (len: 5)");
  // The batch gradient is the mean over the rows and the penalty pulls the
  // weights (not the intercept) towards 0; each row carries 1/rows of it.
  auto h = [&](size_t i) {
    return 1 / (1 + std::exp(-(0.2 + rows[i][0] * -0.5 + rows[i][1] * 1.5 + rows[i][2] * 0.25 +
                               rows[i][3] * -2)));
  };
  for (int j = 0; j < 5; ++j) {
    double sum = 0;
    for (size_t i = 0; i < rows.size(); ++i) sum += (y[i] - h(i)) * (j == 0 ? 1 : rows[i][j - 1]);
    // For j = 1 the penalty is 0.3 / 30 * -0.5 = -0.005. It is subtracted, so it pushes the
    // negative weight up towards 0.
    const double penalty = j == 0 ? 0 : 0.3 / 30 * m.Parameters[j];
    EXPECT_NEAR(all[j], sum / 30 - penalty, 1e-15) << j;
  }
  // The share of row 2 in parameter 1, which reads input column 0.
  auto dij = m.Dij(2, 1);
  ASSERT_TRUE(dij.ok());
  EXPECT_DOUBLE_EQ(*dij, (y[2] - h(2)) * rows[2][0] - 0.3 / 30 * -0.5);
}

TEST(LogisticTest, ThePenaltyShrinksAndAFitSettles) {
  // One input that separates the classes imperfectly: the larger the penalty,
  // the smaller the fitted weight, and every fit stops once it has settled.
  base::Rows rows;
  std::vector<double> y;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({(i % 10) - 4.5});
    // The same input can carry both classes: i = 4 gives 4 + 1 = 5 and class 0, i = 14 gives 4 + 2
    // = 6 and class 1. Without this overlap the weight would grow without limit at penalty 0 and
    // the fit would not settle.
    y.push_back((i % 10) + (i % 3) > 5 ? 1 : 0);
  }
  // Starting at infinity lets the first weight pass the "smaller than the previous one" check.
  double previous = INFINITY;
  for (double lambda : {0.0, 4.0, 20.0, 60.0}) {
    Logistic m(lgbase::BatchGA, 0.3, lambda, 100000, rows, y);
    m.tolerance = 1e-9;
    ASSERT_TRUE(m.Learn().ok());
    EXPECT_GT(m.Parameters[1], 0) << lambda;
    EXPECT_LT(m.Parameters[1], previous) << lambda;
    previous = m.Parameters[1];
    // Settled: the gradient of the penalised mean likelihood is about 0.
    std::vector<double> g;
    ASSERT_TRUE(m.DjAll(g).ok());
    // A step is the learning rate times the gradient, so steps below 1e-9 at rate 0.3 leave
    // components under about 3.4e-9, well within this bound.
    EXPECT_LT(std::abs(g[0]) + std::abs(g[1]), 1e-7) << lambda;
  }
}

// Counts the iterations an ascent runs and lets a parameter blow up on demand.
class Probe : public lgbase::Ascendable {
 public:
  Probe(int iterations, double alpha) : iterations_(iterations), alpha_(alpha) {}
  double LearningRate() const override { return alpha_; }
  int MaxIterations() const override { return iterations_; }
  // The second component is so large that the learning rate decides the outcome: 1e-308 makes it a
  // step of 1, while 10 overflows to infinity.
  kova::Result<double> Dj(int j) override {
    ++calls;
    return j == 0 ? 1.0 : 1e308;
  }
  // Returned by reference, since the ascent writes the new parameters through it.
  std::vector<double>& Theta() override { return theta; }
  std::vector<double> theta = {0, 0};
  int calls = 0;

 private:
  int iterations_;
  double alpha_;
};

TEST(GradientAscentTest, IterationCountsAndDivergence) {
  struct Case {
    int iterations;
    int expected;
  };
  // 0 asks for the default of 250 iterations. Dj runs once for each of the two parameters, hence
  // twice as many calls.
  for (const Case& c : std::vector<Case>{{0, 250}, {1, 1}, {2, 2}, {7, 7}}) {
    Probe p(c.iterations, 1e-308);
    ASSERT_TRUE(lgbase::GradientAscent(p).ok());
    EXPECT_EQ(p.calls, 2 * c.expected);
  }
  // With a tolerance the ascent stops after the first iteration whose steps are all below it.
  struct Settling : Probe {
    using Probe::Probe;
    double Tolerance() const override { return 2; }  // the steps are 1e-308 and 1
  };
  // Without the tolerance, 0 iterations would mean 250 and 500 calls; both steps are below 2, so
  // it ends after 2.
  Settling s(0, 1e-308);
  ASSERT_TRUE(lgbase::GradientAscent(s).ok());
  EXPECT_EQ(s.calls, 2);
  Probe wild(3, 10);
  kova::Status st = lgbase::GradientAscent(wild);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "Sorry! Learning diverged. Some value of the parameter vector theta is ±Inf or NaN");
  EXPECT_EQ(wild.theta[0], 10);  // entries before the bad one are already replaced
  // The infinite value is caught before it is stored, so this entry keeps its start value.
  EXPECT_EQ(wild.theta[1], 0);
}

TEST(LogisticTest, LearnMessagesAndRefusals) {
  std::ostringstream out;
  Logistic empty(lgbase::BatchGA, 0.1, 0, 0, {}, {}, &out);
  kova::Status st = empty.Learn();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "ERROR: Attempting to learn with no training examples!\n");
  // The message goes both to the output stream and into the returned status.
  EXPECT_EQ(out.str(), st.message());

  Logistic no_targets(lgbase::BatchGA, 0.1, 0, 0, {{1, 2}}, {});
  EXPECT_EQ(no_targets.Learn().message(),
            "ERROR: Attempting to learn with no expected results! This isn't an unsupervised "
            "model!! You'll need to include data before you learn :)\n");

  // The constructor accepts an unknown method name; only Learn refuses it.
  Logistic other("Newton", 0.1, 0, 0, {{1, 2}}, {1});
  EXPECT_EQ(other.Learn().message(),
            "Chose a training method not implemented for Logistic regression");

  std::ostringstream log;
  Logistic ok(lgbase::StochasticGA, 0.5, 0.001, 3, {{1, 0}, {0, 1}}, {1, 0}, &log);
  ASSERT_TRUE(ok.Learn().ok());
  // rfind with position 0 matches at the start only, so this tests a prefix.
  EXPECT_EQ(log.str().rfind("Training:\n\tModel: Logistic (Binary) Classification\n\tOptimization "
                            "Method: Stochastic Gradient Descent\n\tTraining Examples: 2\n\t"
                            "Features: 2\n\tLearning Rate α: 0.5\n\tRegularization Parameter λ: "
                            "0.001\n...\n\n",
                            0),
            0u);
  EXPECT_NE(log.str().find("Training Completed.\nh(θ,x) = 1 / (1 + exp(-θx))\nθx = "),
            std::string::npos);
  EXPECT_GT(ok.Predict(std::vector<double>{1, 0}).value()[0], 0.5);
  EXPECT_LT(ok.Predict(std::vector<double>{0, 1}).value()[0], 0.5);
}

TEST(LogisticTest, PredictChecksLengthAndString) {
  Logistic m;
  m.Parameters = {0.5, -1.25, 2};
  auto bad = m.Predict(std::vector<double>{1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(),
            "Error: Parameter vector should be 1 longer than input vector!\n\tLength of x given: "
            "1\n\tLength of parameters: 3\n");
  std::vector<double> row = {3, 4};
  // With true the row is scaled to unit length in place, so the caller's vector changes. Then s =
  // 0.5 - 0.75 + 1.6 = 1.35 and the result is about 0.794.
  auto p = m.Predict(row, true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(row, (std::vector<double>{0.6, 0.8}));
  EXPECT_DOUBLE_EQ((*p)[0], 1 / (1 + std::exp(-(0.5 - 1.25 * 0.6 + 2 * 0.8))));
  // The intercept is printed with 3 decimals and the weights with 5. A negative weight keeps its
  // sign after the plus.
  EXPECT_EQ(m.String(),
            "h(θ,x) = 1 / (1 + exp(-θx))\nθx = 0.500 + -1.25000(x[1]) + 2.00000(x[2])");
  std::ostringstream out;
  Logistic none;
  none.Output = &out;
  none.String();
  EXPECT_EQ(out.str(),
            "ERROR: Attempting to print model with the 0 vector as it's parameter vector! Train "
            "first!\n");
  EXPECT_FALSE(m.UpdateTrainingSet({}, {1}).ok());
  EXPECT_FALSE(m.UpdateTrainingSet({{1}}, {}).ok());
}

// Plain digits are used down to 0.0001; 0.00001 and 1e21 take an exponent of at least two digits.
TEST(FormatVTest, PlainAndExponentForms) {
  EXPECT_EQ(linear::FormatV(0.5), "0.5");
  EXPECT_EQ(linear::FormatV(250), "250");
  EXPECT_EQ(linear::FormatV(0.0001), "0.0001");
  EXPECT_EQ(linear::FormatV(0.00001), "1e-05");
  EXPECT_EQ(linear::FormatV(1e21), "1e+21");
}

}  // namespace
}  // namespace logisticregression
