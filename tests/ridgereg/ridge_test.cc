/*
 * Checks the ridge regression solver, the JSON text of its models, and the train, store and
 * predict path built on both. Solver results are compared with closed forms worked out here with
 * Eigen, so the two answers come from different routes over the same seeded data. The learner
 * tests run in a temporary folder with a passphrase in the environment: Run trains and stores an
 * encrypted model under models/, and PredictSarvo finds it again by the key Run returned.
 * Prediction tests can skip training by writing a model directly with writeProgram.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "algoutils/accuracy.h"
#include "common/files.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "ridgereg/ridgereg.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// With draws in [0, 1), column j lies in [-3j, 10 - 3j): column 0 in [0, 10), column 2 in [-6, 4).
// The different levels make scaling and centring matter. The generator is taken by reference, so
// noise drawn later by the caller continues the same sequence.
Eigen::MatrixXd RandomMatrix(int rows, int cols, kova::Rng& rng) {
  Eigen::MatrixXd m(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m(i, j) = 10 * rng.Float64() - 3 * j;
  return m;
}

// Closed form of the scaled problem: b = S^-1 (Xs'Xs + lambda I)^-1 Xs'y.
Eigen::VectorXd ClosedForm(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double lambda) {
  Eigen::VectorXd s(X.cols());
  // Root mean square about zero, not about the mean: a column 1, 2, 3, 4 gives sqrt(30 / 4), about
  // 2.74. Every column must have a non-zero entry, or the inverse below is infinite.
  for (int j = 0; j < X.cols(); ++j) s(j) = std::sqrt(X.col(j).squaredNorm() / X.rows());
  const Eigen::MatrixXd Xs = X * s.cwiseInverse().asDiagonal();
  const Eigen::MatrixXd A =
      Xs.transpose() * Xs + lambda * Eigen::MatrixXd::Identity(X.cols(), X.cols());
  // The solve yields coefficients for the scaled columns; dividing by s turns them back into units
  // of X. Full pivoting does not need A to be positive definite, which a negative lambda would not
  // guarantee.
  return (A.fullPivLu().solve(Xs.transpose() * y)).cwiseQuotient(s);
}

TEST(RidgeRegressionTest, MatchesTheClosedForm) {
  kova::Rng rng(5);
  const Eigen::MatrixXd X = RandomMatrix(30, 4, rng);
  Eigen::VectorXd y(30);
  for (int i = 0; i < 30; ++i) y(i) = 2 * X(i, 0) - X(i, 2) + rng.NormFloat64();
  // Scaling gives each column of Xs a squared norm of 30, the row count. So -0.75 lowers the
  // diagonal of A to 29.25 and 40 raises it to 70, while 0 is plain least squares.
  for (double lambda : {0.0, 2.5, 40.0, -0.75}) {
    auto rr = ridgereg::New(X, y, lambda);
    ASSERT_TRUE(rr.Regress().ok());
    const Eigen::VectorXd want = ClosedForm(X, y, lambda);
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(rr.Coefficients(j), want(j), 1e-9) << lambda;

    // Fitted values, residuals and the coefficients' variances against the
    // textbook forms with the rows x rows products spelt out.
    const Eigen::VectorXd fitted = X * want;
    for (int i = 0; i < 30; i += 7) {
      EXPECT_NEAR(rr.Fitted[i], fitted(i), 1e-8);
      EXPECT_NEAR(rr.Residuals[i], y(i) - fitted(i), 1e-8);
    }
    const Eigen::MatrixXd A = rr.V * rr.D * rr.U.transpose();
    // Residual variance with 30 - 4 = 26 degrees of freedom. The divisor stays the same for every
    // penalty.
    const double e = (y - X * rr.Coefficients).squaredNorm() / (30 - 4);
    // If each y has variance e, then A * y has covariance e * A * A', so entry (j, j) is the
    // variance belonging to coefficient j.
    const Eigen::MatrixXd cov = e * A * A.transpose();
    ASSERT_EQ(rr.StdErrs.size(), 4u);
    // StdErrs is compared with the variances themselves; no square root is taken. The tolerance
    // grows with the value so that large variances are not held to an absolute 1e-12.
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(rr.StdErrs[j], cov(j, j), 1e-12 * (1 + cov(j, j)));
  }
}

// Closed form with an intercept: centre the columns and the target, solve the
// scaled problem, put the means back.
struct WithIntercept {
  Eigen::VectorXd coef;
  double intercept;
};
WithIntercept ClosedFormWithIntercept(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                      double lambda) {
  const Eigen::RowVectorXd means = X.colwise().mean();
  // Centring takes the intercept out of the problem, so the penalty acts on the slopes alone and
  // never pulls the level towards zero.
  const Eigen::MatrixXd Xc = X.rowwise() - means;
  const Eigen::VectorXd yc = y.array() - y.mean();
  Eigen::VectorXd s(X.cols());
  for (int j = 0; j < X.cols(); ++j) s(j) = std::sqrt(Xc.col(j).squaredNorm() / X.rows());
  const Eigen::MatrixXd Xs = Xc * s.cwiseInverse().asDiagonal();
  const Eigen::MatrixXd A =
      Xs.transpose() * Xs + lambda * Eigen::MatrixXd::Identity(X.cols(), X.cols());
  WithIntercept w;
  w.coef = (A.fullPivLu().solve(Xs.transpose() * yc)).cwiseQuotient(s);
  // The fitted plane passes through the means. With a mean target of 10, one column of mean 2 and
  // a slope of 3, the intercept is 10 - 2 * 3 = 4.
  w.intercept = y.mean() - means.dot(w.coef);
  return w;
}

TEST(RidgeRegressionTest, WithAnInterceptMatchesTheClosedForm) {
  kova::Rng rng(6);
  const Eigen::MatrixXd X = RandomMatrix(40, 3, rng);
  Eigen::VectorXd y(40);
  for (int i = 0; i < 40; ++i) y(i) = 500 + 2 * X(i, 0) - X(i, 2) + rng.NormFloat64();
  // At 1e4 the penalty dwarfs the 40 that each centred and scaled column has on the diagonal, so
  // the slopes almost vanish and the intercept moves towards the mean of y.
  for (double lambda : {0.0, 1.0, 30.0, 1e4}) {
    auto rr = ridgereg::New(X, y, lambda);
    // New takes no intercept option, so the flag has to be set between New and Regress.
    rr.FitIntercept = true;
    ASSERT_TRUE(rr.Regress().ok());
    const WithIntercept want = ClosedFormWithIntercept(X, y, lambda);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(rr.Coefficients(j), want.coef(j), 1e-9) << lambda;
    EXPECT_NEAR(rr.Intercept, want.intercept, 1e-8) << lambda;
    EXPECT_NEAR(rr.Fitted[5], X.row(5).dot(want.coef) + want.intercept, 1e-8) << lambda;
  }
  // Unpenalised, the intercept finds the level the columns cannot give.
  auto plain = ridgereg::New(X, y, 0);
  plain.FitIntercept = true;
  ASSERT_TRUE(plain.Regress().ok());
  // The bounds are loose because y carries random noise: this compares with the generating values
  // 500 and 2, not with another solution of the same data.
  EXPECT_NEAR(plain.Intercept, 500, 1.5);
  EXPECT_NEAR(plain.Coefficients(0), 2, 0.25);

  // A constant column gets no coefficient and leaves the rest as they were.
  Eigen::MatrixXd withConstant(40, 4);
  // 0.1 has no exact binary form, so a computed mean of 40 copies may differ from it in the last
  // bits. The exact zero expected below means such rounding residue must not be scaled up into a
  // real column.
  withConstant << X, Eigen::VectorXd::Constant(40, 0.1);
  auto constant = ridgereg::New(withConstant, y, 1.0);
  constant.FitIntercept = true;
  ASSERT_TRUE(constant.Regress().ok());
  EXPECT_EQ(constant.Coefficients(3), 0);
  // The reference uses the three varying columns only, since the closed form would divide by a
  // zero or nearly zero scale for the constant one.
  const WithIntercept want = ClosedFormWithIntercept(X, y, 1.0);
  EXPECT_NEAR(constant.Intercept, want.intercept, 1e-8);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(constant.Coefficients(j), want.coef(j), 1e-9);
}

TEST(RidgeRegressionTest, SingularDirectionsAndNegativePenalties) {
  // One column: the only singular value of the scaled column is sqrt(rows).
  Eigen::MatrixXd X(4, 1);
  X << 1, 2, 3, 4;
  Eigen::VectorXd y(4);
  y << 2, 4, 6, 8;
  auto plain = ridgereg::New(X, y, 0);
  ASSERT_TRUE(plain.Regress().ok());
  EXPECT_NEAR(plain.Coefficients(0), 2, 1e-12);
  // With one column the coefficient is 2 * 4 / (4 + lambda). A penalty of -8 makes that 8 / -4 =
  // -2, so the sign flips instead of the penalty being clamped.
  auto flipped = ridgereg::New(X, y, -2 * 4.0);  // magnitude above sigma^2 = 4
  ASSERT_TRUE(flipped.Regress().ok());
  EXPECT_NEAR(flipped.Coefficients(0), -2, 1e-12);

  // A repeated column leaves a singular value of (numerically) zero, which adds
  // nothing whatever the penalty.
  Eigen::MatrixXd X2(4, 2);
  // Values fill row by row, so both columns are 1, 2, 3, 4. Once scaled, each has norm 2, and the
  // singular values are sqrt(8) and 0.
  X2 << 1, 1, 2, 2, 3, 3, 4, 4;
  auto twin = ridgereg::New(X2, y, 0);
  ASSERT_TRUE(twin.Regress().ok());
  // A precondition for the next check: the second singular value has to come out as rounding noise
  // for the exact zero in D to mean anything. Its plain reciprocal would be enormous.
  ASSERT_LT(twin.XSVD->singularValues()(1), 1e-15);
  EXPECT_EQ(twin.D(1, 1), 0);
  // The two equal columns share the slope of 2 evenly, which is the least-squares solution of
  // smallest norm.
  EXPECT_NEAR(twin.Coefficients(0), 1, 1e-12);
  EXPECT_NEAR(twin.Coefficients(1), 1, 1e-12);
}

TEST(RidgeRegressionTest, RefusesColumnsItCannotScale) {
  Eigen::MatrixXd X(3, 2);
  X << 1, 0, 2, 0, 3, 0;
  auto rr = ridgereg::New(X, Eigen::VectorXd::Ones(3), 1);
  auto st = rr.Regress();
  ASSERT_FALSE(st.ok());
  // Columns are counted from 1 in the message, so index 1 is reported as column 2.
  EXPECT_EQ(st.message(), "Error: training column 2 is 0 in every row - rdg");
  // One NaN makes the column no longer all zero, so this reaches a different refusal; only the
  // failure is checked, not its text.
  X(1, 1) = NAN;
  auto nan = ridgereg::New(X, Eigen::VectorXd::Ones(3), 1);
  EXPECT_FALSE(nan.Regress().ok());
}

TEST(RidgeModelTextTest, CompactRoundTrip) {
  Eigen::VectorXd c(3);
  c << 1, 2.5, -3e-7;
  auto text = ridgereg::MarshalText(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "{\"rows\":3,\"data\":[1,2.5,-3e-7]}");
  // Without "intercept" a model has none; with it, it is read back.
  auto bare = ridgereg::UnmarshalModel(text.value());
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->intercept.has_value());
  auto with = ridgereg::MarshalText(c, -12.5);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with.value(), "{\"rows\":3,\"data\":[1,2.5,-3e-7],\"intercept\":-12.5}");
  auto back2 = ridgereg::UnmarshalModel(with.value());
  ASSERT_TRUE(back2.ok());
  EXPECT_EQ(back2->coefficients, (std::vector<double>{1, 2.5, -3e-7}));
  EXPECT_EQ(back2->intercept, -12.5);
  // A quoted number is refused rather than converted, and so is a NaN intercept on the writing
  // side, as JSON has no form for it.
  EXPECT_FALSE(ridgereg::UnmarshalModel("{\"data\":[1],\"intercept\":\"0\"}").ok());
  EXPECT_FALSE(ridgereg::MarshalText(c, NAN).ok());
  auto back = ridgereg::UnmarshalText(text.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), (std::vector<double>{1, 2.5, -3e-7}));
  // "rows" is not read.
  EXPECT_EQ(ridgereg::UnmarshalText("{\"rows\":9,\"data\":[4]}").value(), std::vector<double>{4});

  // The vector is changed only now because the round trips above compare against its original
  // values.
  c(1) = INFINITY;
  auto inf = ridgereg::MarshalText(c);
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.message(), "json: unsupported value: +Inf");
  for (const char* bad : {"{\"rows\":1}", "{\"data\":[1,\"2\"]}", "{\"data\":3}", "[1]", "x"}) {
    EXPECT_FALSE(ridgereg::UnmarshalText(bad).ok()) << bad;
  }
}

struct Data {
  base::Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
};

// y = 2 x0 + 3 x1 (no intercept), positive.
Data Linear(int train, int test, int64_t seed) {
  // One generator feeds the training rows first and the test rows after them, so a seed fixes both
  // sets. With draws in [0, 1), x0 is in [1, 11) and x1 in [1, 5), which keeps y between 5 and 37.
  // No noise is added.
  kova::Rng rng(seed);
  Data d;
  for (int i = 0; i < train + test; ++i) {
    std::vector<double> x = {1 + 10 * rng.Float64(), 1 + 4 * rng.Float64()};
    const double y = 2 * x[0] + 3 * x[1];
    (i < train ? d.xtrain : d.xtest).push_back(x);
    (i < train ? d.ytrain : d.ytest).push_back(y);
  }
  return d;
}

std::string Input(const std::vector<double>& row) {
  std::string s;
  char buf[40];
  for (std::size_t j = 0; j < row.size(); ++j) {
    // Seventeen significant digits bring a double back unchanged after parsing. The exact
    // comparison of accuracies below depends on that.
    std::snprintf(buf, sizeof buf, "%.17g", row[j]);
    s += (j ? "," : "") + std::string(buf);
  }
  return s;
}

class RidgeLearnerTest : public kovatest::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    // Set before each test body because Run and PredictSarvo take no passphrase argument. The
    // tests that call encryption directly must use this same text.
    setenv("KOVA_MODEL_PASSPHRASE", "ridge-test-passphrase", 1);
  }
};

TEST_F(RidgeLearnerTest, TrainsTenSubModelsAndStoresTheBest) {
  const Data d = Linear(40, 10, 3);
  testing::internal::CaptureStdout();
  auto r = ridgereg::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "/x/y/sales.csv", "Sales", 1);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // The key comes from the file name without folder or extension: "/x/y/sales.csv" gives "sales"
  // plus "_jsonrdg".
  EXPECT_EQ(r.model_key, "sales_jsonrdg");
  EXPECT_TRUE(kova::files::Exists("models/sales_jsonrdg"));
  EXPECT_NE(out.find("INFO [Run ridge]\n"), std::string::npos);
  for (int k = 1; k <= 10; ++k) {
    EXPECT_NE(out.find("INFO [Run ridge - Sub-Model " + std::to_string(k) + " - Mape:"),
              std::string::npos)
        << k;
  }
  EXPECT_EQ(out.find("Sub-Model 11 "), std::string::npos);
  EXPECT_NE(out.find("\n]\n"), std::string::npos);  // the line end inside the brackets
  EXPECT_NE(out.find("Best Ridge Mape:  "), std::string::npos);

  // The reported accuracy is the stored model's on the test rows.
  std::vector<double> preds;
  for (const auto& row : d.xtest) {
    auto p = ridgereg::PredictSarvo(r.model_key, Input(row), 0);
    ASSERT_TRUE(p.status.ok()) << p.status.message();
    preds.push_back(p.value);
  }
  // Exact equality, not a tolerance: it holds only if the stored text keeps every coefficient bit
  // for bit and Run scored the same model that it saved.
  EXPECT_EQ(algoutils::Forecastaccuracy(d.ytest, preds), r.accuracy);

  auto text = encryption::DecryptFile("models/sales_jsonrdg", "ridge-test-passphrase");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().rfind("{\"rows\":2,\"data\":[", 0), 0u);
  EXPECT_NE(text.value().find("],\"intercept\":"), std::string::npos);
  EXPECT_EQ(text.value().find(' '), std::string::npos);

  // The first sub-model is unpenalised; the others run on a log scale from
  // next to nothing to heavy shrinkage, none of them negative.
  std::vector<double> penalties;
  for (std::size_t at = out.find("Penalty: "); at != std::string::npos;
       at = out.find("Penalty: ", at + 1)) {
    // The 9 skips the length of "Penalty: "; strtod then stops at the first character that is not
    // part of the number.
    penalties.push_back(std::strtod(out.c_str() + at + 9, nullptr));
  }
  ASSERT_EQ(penalties.size(), 10u);
  EXPECT_EQ(penalties[0], 0);
  for (std::size_t k = 1; k < penalties.size(); ++k) {
    EXPECT_GT(penalties[k], 0) << k;
    if (k > 1) EXPECT_GT(penalties[k], penalties[k - 1]) << k;
  }
  // The ratio starts from index 1 since the first penalty is 0.
  EXPECT_GT(penalties.back() / penalties[1], 1e4);
}

TEST_F(RidgeLearnerTest, FitsTargetsFarFromZero) {
  // y = 2 x0 + 3 x1 + 1000: without an intercept every draw was far off.
  Data d = Linear(60, 20, 9);
  // Looping over pointers changes the vectors inside d; both sets need the same shift, or the
  // accuracy would compare different levels.
  for (auto* ys : {&d.ytrain, &d.ytest}) {
    for (double& y : *ys) y += 1000;
  }
  testing::internal::CaptureStdout();
  auto r = ridgereg::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "level.csv", "y", 1);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_GT(r.accuracy, 0.9999);
  auto p = ridgereg::PredictSarvo(r.model_key, "3,2", 0);
  ASSERT_TRUE(p.status.ok());
  // 2 * 3 + 3 * 2 + 1000 = 1012.
  EXPECT_NEAR(p.value, 1012, 0.01);
}

TEST_F(RidgeLearnerTest, RefusesWhatItCannotTrain) {
  const Data d = Linear(10, 3, 4);
  Data zero = d;
  for (auto& row : zero.xtrain) row[1] = 0;
  struct Case {
    const char* name;
    base::Rows xtrain, xtest;
    std::vector<double> ytrain, ytest;
    int modelruns;
  };
  const std::vector<Case> cases = {
      {"no model runs", d.xtrain, d.xtest, d.ytrain, d.ytest, 0},
      {"no training rows", {}, d.xtest, {}, d.ytest, 1},
      {"no test rows", d.xtrain, {}, d.ytrain, {}, 1},
      {"zero column", zero.xtrain, d.xtest, d.ytrain, d.ytest, 1},
      {"short test row", d.xtrain, {{1}}, d.ytrain, {1}, 1},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    auto r = ridgereg::Run(c.xtrain, c.ytrain, c.xtest, c.ytest, "bad.csv", "y", c.modelruns);
    EXPECT_FALSE(r.status.ok()) << c.name;
    // Every failure gives an empty key and an accuracy of -1, so a caller cannot mistake it for a
    // stored model.
    EXPECT_EQ(r.model_key, "") << c.name;
    EXPECT_EQ(r.accuracy, -1) << c.name;
  }
  // A plain file named models blocks creation of the folder, so the otherwise valid data fails at
  // storing.
  dir_.Write("models", "a file where the folder should be");
  auto blocked = ridgereg::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "bad.csv", "y", 1);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(blocked.status.ok());
  EXPECT_EQ(blocked.status.message(), "Error: Cannot create directory: Models or Deploy");
}

TEST_F(RidgeLearnerTest, PredictionInputsAndFolders) {
  ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  Eigen::VectorXd c(3);
  c << 2, -1, 0.5;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ridgereg::writeProgram(c, "./models/m_jsonrdg", "m_jsonrdg").ok());

  struct Case {
    std::string input;
    bool ok;
    double value;
  };
  // With coefficients 2, -1 and 0.5, "1,2,4" gives 2 - 2 + 2 = 2, and "1,2" stops after 2 - 2 = 0.
  // Failures carry -1, which a valid model could also predict, so the status decides.
  const std::vector<Case> cases = {
      {"1,2,4", true, 2 - 2 + 2},
      {"1,2", true, 0},  // fewer values: only those given count
      {"3", true, 6},
      {"1,abc,4", false, -1},  // a piece that is not a number
      {"1, 2,4", false, -1},
      {"1,2,", false, -1},
      {"1,2,3,4", false, -1},  // more values than coefficients
  };
  for (const auto& k : cases) {
    auto p = ridgereg::PredictSarvo("m_jsonrdg", k.input, 0);
    EXPECT_EQ(p.status.ok(), k.ok) << k.input;
    EXPECT_DOUBLE_EQ(p.value, k.value) << k.input;
  }

  auto missing = ridgereg::PredictSarvo("m_jsonrdg", "1,2,4", 1);
  EXPECT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.value, -1);
  // The last argument picks the folder: 0 reads models, 1 reads deploy. The same key failed just
  // above until the file was copied here.
  fs::create_directory("deploy");
  fs::copy_file("models/m_jsonrdg", "deploy/m_jsonrdg");
  EXPECT_DOUBLE_EQ(ridgereg::PredictSarvo("m_jsonrdg", "1,2,4", 1).value, 2);

  // A model with an intercept adds it, also to fewer values.
  ASSERT_TRUE(ridgereg::writeProgram(c, "./models/i_jsonrdg", "i_jsonrdg", 10).ok());
  // The intercept of 10 is added once: 10 + 2 = 12 here, and 10 + 2 * 3 = 16 for the single value.
  EXPECT_DOUBLE_EQ(ridgereg::PredictSarvo("i_jsonrdg", "1,2,4", 0).value, 12);
  EXPECT_DOUBLE_EQ(ridgereg::PredictSarvo("i_jsonrdg", "3", 0).value, 16);

  for (const std::string& key :
       std::vector<std::string>{"../m_jsonrdg", "..", "", "nothere_jsonrdg"}) {
    auto p = ridgereg::PredictSarvo(key, "1", 0);
    EXPECT_FALSE(p.status.ok()) << key;
    EXPECT_EQ(p.value, -1);
  }
  ASSERT_TRUE(
      encryption::EncryptFile("models/junk_jsonrdg", "{\"rows\":1}", "ridge-test-passphrase").ok());
  // This file decrypts properly but has no "data", so the failure comes from parsing and is logged
  // by both the parser and the predictor.
  auto junk = ridgereg::PredictSarvo("junk_jsonrdg", "1", 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(junk.status.ok());
  EXPECT_NE(out.find("ERROR [UnMarshalText ridge - "), std::string::npos);
  EXPECT_NE(out.find("ERROR [PredictSarvo ridge - "), std::string::npos);

  auto empty = ridgereg::readModel("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.message().rfind("ERROR: you just tried to restore your model", 0), 0u);
}

}  // namespace
