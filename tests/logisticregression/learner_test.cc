/*
 * Takes logistic regression from a single fit to stored models. tryValues fits on training rows
 * and counts the test rows in a confusion matrix; Run trains, seals the chosen parameters in a
 * file under models/ and returns its key; Predict and OpenPredictor turn that key and a
 * comma-separated row into a probability. Two stored forms are covered: a bare array of weights,
 * and an object that also holds the column statistics. Both the training and the reading side must
 * apply the same scaling, which is what most checks here guard.
 */
#include "logisticregression/learner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "support/temp_dir.h"

namespace logisticregression {
namespace {

// Two clusters split by the line x0 = x1: class 1 above it.
void Separable(int n, base::Rows& x, std::vector<double>& y, int seed) {
  kova::Rng rng(seed);
  for (int i = 0; i < n; ++i) {
    double a = rng.Float64() * 4 + 1, b = rng.Float64() * 4 + 1;
    // Points nearer than 0.5 to the line are moved to a distance of 1, above it for odd i and
    // below it for even i. With a = 3, b = 3.2 and i = 4, b becomes 2 and the class 0. The gap
    // this leaves makes a perfect score reachable.
    if (std::abs(a - b) < 0.5) b = a + (i % 2 ? 1.0 : -1.0);
    x.push_back({a, b});
    y.push_back(b > a ? 1 : 0);
  }
}

TEST(TryValuesTest, SeparatesALinearlySeparableSet) {
  base::Rows xtr, xte;
  std::vector<double> ytr, yte;
  Separable(80, xtr, ytr, 1);
  Separable(40, xte, yte, 2);
  // The statistics come from the training rows alone and scale both sets. Taking them from the
  // test rows as well would put the two sets on different scales.
  const ColumnStats stats = ColumnStatistics(xtr);
  for (auto& row : xtr) Standardise(row, stats);
  for (auto& row : xte) Standardise(row, stats);
  auto t = tryValues(0.5, 0.001, 0, 0.5, xtr, xte, ytr, yte);
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->matrix.accuracy, 1.0);
  EXPECT_EQ(t->matrix.positive + t->matrix.negative, 40);
  EXPECT_EQ(t->matrix.truePositive, t->matrix.positive);
  EXPECT_EQ(t->matrix.trueNegative, t->matrix.negative);
}

TEST(TryValuesTest, ConfusionMatrixCountsAgainstTheBoundary) {
  // Learning rate 0 keeps theta at zeros, so every probability is exactly 0.5.
  const base::Rows xtr = {{1, 2}, {2, 1}};
  const std::vector<double> ytr = {1, 0};
  const base::Rows xte(7, std::vector<double>{1, 1});
  // Two targets are 1 and three are 0, hence 2 positives and 3 negatives below. The target 2
  // enters no count.
  const std::vector<double> yte = {1, 1, 0, 0, 0, 2, 1.7};
  struct Case {
    double boundary;
    int tp, tn, fp, fn;
    double accuracy, recall, precision;
  };
  // At boundary 0.5 each row is predicted as 1: the two 1s and the 1.7 are hits, the three 0s
  // false positives. At 0.6 each row is predicted as 0, so the same rows become three false
  // negatives and three true negatives. Accuracy divides by the 5 rows whose target is exactly 0
  // or 1.
  for (const Case& c : std::vector<Case>{
           // 1.7 is cut to 1: counted as a hit or a miss, but not among the positives.
           {0.5, 3, 0, 3, 0, 3.0 / 5, 3.0 / 2, 3.0 / 6},  // probability equal to the boundary
           {0.6, 0, 3, 0, 3, 3.0 / 5, 0, 0},
       }) {
    auto t = tryValues(0, 0, 1, c.boundary, xtr, xte, ytr, yte);
    ASSERT_TRUE(t.ok());
    const ConfusionMatrix& m = t->matrix;
    EXPECT_EQ(m.positive, 2);
    EXPECT_EQ(m.negative, 3);
    EXPECT_EQ(m.truePositive, c.tp);
    EXPECT_EQ(m.trueNegative, c.tn);
    EXPECT_EQ(m.falsePositive, c.fp);
    EXPECT_EQ(m.falseNegative, c.fn);
    EXPECT_DOUBLE_EQ(m.accuracy, c.accuracy);
    EXPECT_DOUBLE_EQ(m.recall, c.recall);
    // With nothing predicted as 1 the precision is 0 / 0, so it must be tested as NaN; NaN never
    // compares equal.
    if (c.tp + c.fp > 0) EXPECT_DOUBLE_EQ(m.precision, c.precision);
    else EXPECT_TRUE(std::isnan(m.precision));
  }
  // No 0/1 target among the test rows: the accuracy is not a number.
  auto none = tryValues(0, 0, 1, 0.5, xtr, xte, ytr, std::vector<double>(7, 2));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(std::isnan(none->matrix.accuracy));

  // The braces fill the fields in declaration order, with the accuracy last, so moving a member of
  // the struct changes what this line means.
  ConfusionMatrix m{2, 3, 1, 2, 1, 1, 0.5, 0.5, 0.6};
  EXPECT_EQ(m.String(),
            "\tPositives: 2\n\tNegatives: 3\n\tTrue Positives: 1\n\tTrue Negatives: 2\n\tFalse "
            "Positives: 1\n\tFalse Negatives: 1\n\n\tRecall: 0.50\n\tPrecision: 0.50\n\t"
            "Accuracy: 0.60\n");
}

class LogisticRunTest : public kovatest::InTempDirTest {};

TEST_F(LogisticRunTest, StoresTheParametersAndPredictsFromThem) {
  base::Rows xtr, xte;
  std::vector<double> ytr, yte;
  Separable(60, xtr, ytr, 3);
  Separable(20, xte, yte, 4);
  // Run has to scale its data, so copies are kept to show that it does so on rows of its own.
  const base::Rows xtr_before = xtr, xte_before = xte;
  base::TrainResult r = logisticregression::Run(xtr, ytr, xte, yte, 3, "/x/y/churn.csv");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // The key is the file name without directory and extension, followed by the learner's ending.
  EXPECT_EQ(r.model_key, "churn_jsonlgt");
  EXPECT_GT(r.accuracy, 0.0);
  EXPECT_LE(r.accuracy, 1.0);
  EXPECT_EQ(xtr, xtr_before);  // the caller's rows are not scaled
  EXPECT_EQ(xte, xte_before);

  auto text = encryption::DecryptFile("models/churn_jsonlgt", encryption::ModelPassphrase());
  ASSERT_TRUE(text.ok());
  kova::json::Json j;
  ASSERT_TRUE(kova::json::Parse(*text, j));
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(text->rfind("{\"theta\":[", 0), 0u) << *text;
  const auto& theta = j["theta"];
  ASSERT_EQ(theta.size(), 3u);
  // Equal text also means that parsing and dumping keep the member order, since theta stands
  // before means in the file.
  EXPECT_EQ(kova::json::Dump(j), *text);  // compact
  // The column statistics are the training rows' means and spreads.
  const ColumnStats stats = ColumnStatistics(xtr);
  // Exact equality requires that the stored digits restore each double. Recomputing the statistics
  // from xtr is valid because Run left it unscaled.
  EXPECT_EQ(j["means"].get<std::vector<double>>(), stats.means);
  EXPECT_EQ(j["scales"].get<std::vector<double>>(), stats.scales);

  // The stored parameters, applied to the standardised row, give the answer
  // rounded to 3 decimals.
  std::vector<double> row = {(4 - stats.means[0]) / stats.scales[0],
                             (1.5 - stats.means[1]) / stats.scales[1]};
  // theta[0] is the intercept, so the weight of column k is theta[k + 1].
  double s = theta[0].get<double>() + theta[1].get<double>() * row[0] +
             theta[2].get<double>() * row[1];
  double p = 1 / (1 + std::exp(-s));
  base::PredictResult got = Predict("churn_jsonlgt", "4,1.5", 0);
  ASSERT_TRUE(got.status.ok());
  EXPECT_EQ(got.value, std::round(p * 1000) / 1000);
  auto opened = OpenPredictor("churn_jsonlgt", 0);
  ASSERT_TRUE(opened.ok());
  // An opened predictor must answer exactly as Predict, which opens the model by itself.
  EXPECT_EQ((*opened)("4,1.5").value, got.value);
}

TEST_F(LogisticRunTest, ColumnsOfVeryDifferentSizesAreLearnt) {
  // Class 1 where the first column (thousands) is large against the second
  // (thousandths); rows scaled to unit length saw only the first column.
  auto make = [](int n, int seed, base::Rows& x, std::vector<double>& y) {
    kova::Rng rng(seed);
    while (static_cast<int>(x.size()) < n) {
      const double a = 1000 + 4000 * rng.Float64(), b = 0.001 + 0.004 * rng.Float64();
      // Both columns are centred and brought to a similar size, so each matters equally to the
      // class. For example a = 4000, b = 0.003 gives 0.5 and class 1, while a = 3000, b = 0.004
      // gives -0.5 and class 0.
      const double s = (a - 3000) / 2000 - (b - 0.003) / 0.002;
      // Points close to the line are dropped and drawn again, which is why the loop counts kept
      // rows and not draws.
      if (std::abs(s) < 0.2) continue;
      x.push_back({a, b});
      y.push_back(s > 0 ? 1 : 0);
    }
  };
  base::Rows xtr, xte;
  std::vector<double> ytr, yte;
  make(120, 7, xtr, ytr);
  make(60, 8, xte, yte);
  testing::internal::CaptureStdout();
  base::TrainResult r = logisticregression::Run(xtr, ytr, xte, yte, 8, "wide.csv");
  // This call also ends the capture, so it is needed even though the text is thrown away.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_GE(r.accuracy, 0.9);
  // And the stored model separates the test rows at 0.5.
  int right = 0;
  auto predictor = OpenPredictor(r.model_key, 0);
  ASSERT_TRUE(predictor.ok());
  for (size_t i = 0; i < xte.size(); ++i) {
    char buf[64];
    // 17 significant digits give back the same double, so the predictor sees the row unchanged.
    // Two such numbers and a comma fit in 64 bytes.
    std::snprintf(buf, sizeof buf, "%.17g,%.17g", xte[i][0], xte[i][1]);
    const base::PredictResult p = (*predictor)(buf);
    ASSERT_TRUE(p.status.ok()) << p.status.message();
    right += (p.value >= 0.5) == (yte[i] == 1);
  }
  EXPECT_GE(right, 0.9 * static_cast<double>(xte.size()));
}

TEST_F(LogisticRunTest, RunFailures) {
  base::Rows xtr, xte;
  std::vector<double> ytr, yte;
  Separable(20, xtr, ytr, 5);
  Separable(8, xte, yte, 6);
  struct Case {
    base::Rows xtr;
    std::vector<double> yte;
    int modelruns;
  };
  // In turn: no training rows, no model runs, and test targets that are all 2, for which the
  // accuracy is NaN and no run can be chosen.
  for (const Case& c : std::vector<Case>{{{}, yte, 2},
                                         {xtr, yte, 0},
                                         {xtr, std::vector<double>(8, 2), 2}}) {
    base::TrainResult r = logisticregression::Run(c.xtr, ytr, xte, c.yte, c.modelruns, "f.csv");
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.model_key, "");
    EXPECT_EQ(r.accuracy, -1);
  }
  // A failed run must leave no model behind that a later prediction could pick up.
  EXPECT_FALSE(kova::files::Exists("models/f_jsonlgt"));
  // A test row of another width makes the model run fail at once.
  base::Rows ragged = xte;
  ragged[1].push_back(1);
  EXPECT_FALSE(logisticregression::Run(xtr, ytr, ragged, yte, 2, "f.csv").status.ok());
}

TEST_F(LogisticRunTest, PredictionFromStoredParameters) {
  ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  const std::string pass = encryption::ModelPassphrase();
  ASSERT_TRUE(encryption::EncryptFile("models/one_jsonlgt", "[0,1]", pass).ok());
  ASSERT_TRUE(encryption::EncryptFile("models/two_jsonlgt", "[0,1,1]", pass).ok());
  ASSERT_TRUE(encryption::EncryptFile("models/obj_jsonlgt", "{\"theta\":[1]}", pass).ok());
  ASSERT_TRUE(encryption::EncryptFile("models/std_jsonlgt",
                                      R"({"theta":[0.5,1,-1],"means":[1,2],"scales":[2,4]})", pass)
                  .ok());
  ASSERT_TRUE(encryption::EncryptFile("models/unfit_jsonlgt",
                                      R"({"theta":[0.5,1,-1],"means":[1],"scales":[2]})", pass)
                  .ok());
  ASSERT_TRUE(encryption::EncryptFile("models/empty_jsonlgt", "[]", pass).ok());
  struct Case {
    std::string key, input;
    int usedeploy;
    bool ok;
    double value;
  };
  // Weights 0 and 1 with input 2 give s = 2 and 1 / (1 + exp(-2)) = 0.8808, rounded to 0.881.
  const double sig2 = std::round(1000 / (1 + std::exp(-2.0))) / 1000;
  // For std_jsonlgt, "1,6" becomes 0 and 1, so s = 0.5 - 1 = -0.5 and the answer is 0.378. The key
  // "../models/one_jsonlgt" leads to a file that exists and is still refused, because a key may
  // not be a path.
  for (const Case& c : std::vector<Case>{
           {"one_jsonlgt", "2", 0, true, sig2},          // a single value is not scaled
           {"two_jsonlgt", "3,4", 0, true, 0.802},       // scaled to 0.6, 0.8: s = 1.4
           {"two_jsonlgt", "3", 0, true, 0.953},         // fewer values, unscaled: s = 3
           {"two_jsonlgt", "1,2,3", 0, false, -1},       // more values than weights
           {"two_jsonlgt", "3,x", 0, false, -1},         // a piece that is not a number
           // Standardised: (5-1)/2 = 2 and (2-2)/4 = 0, s = 0.5 + 2 = 2.5.
           {"std_jsonlgt", "5,2", 0, true, std::round(1000 / (1 + std::exp(-2.5))) / 1000},
           {"std_jsonlgt", "1,6", 0, true, std::round(1000 / (1 + std::exp(0.5))) / 1000},
           {"std_jsonlgt", "1,2,3", 0, false, -1},
           {"unfit_jsonlgt", "1", 0, false, -1},         // statistics of another width
           {"two_jsonlgt", "3,4", 1, false, -1},         // not deployed
           {"obj_jsonlgt", "1", 0, false, -1},
           {"empty_jsonlgt", "1", 0, false, -1},
           {"missing_jsonlgt", "1", 0, false, -1},
           {"../models/one_jsonlgt", "1", 0, false, -1},
       }) {
    base::PredictResult r = Predict(c.key, c.input, c.usedeploy);
    EXPECT_EQ(r.status.ok(), c.ok) << c.key << " " << c.input;
    // Exact comparison works because both sides are a whole number of thousandths divided by 1000.
    EXPECT_EQ(r.value, c.value) << c.key << " " << c.input;
  }
  MyLog none;
  EXPECT_EQ(none.restoreFromFile("").message(),
            "ERROR: you just tried to restore your model from a file with no path! That's a "
            "no-no. Try it with a valid filepath");
}

}  // namespace
}  // namespace logisticregression
