/*
 * Trains boosted trees on small synthetic sets and checks the fit, the choice among drawn runs,
 * the sealed form and the failures. Most tests build a Split from a known truth function, train
 * with TrainBest, turn the model JSON into a predictor and score its answers on the held-out rows.
 * Rows reach a predictor as text, so Text and PredictAll carry the inputs without losing bits,
 * which the exact comparisons rely on. Random draws come from seeded sources, so a failure can be
 * repeated.
 */
#include "xgbtrees/xgbtrees.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "support/temp_dir.h"

namespace {

using xgbtrees::Task;

// Rows and targets are matched by index, so anything added to xtrain or xtest needs its partner in
// ytrain or ytest.
struct Split {
  base::Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
};

// Steps and an interaction that no weighted sum of the inputs can follow.
double StepTruth(const std::vector<double>& x) {
  // The comparisons count as 0 or 1. For x = {0.6, 0.4, 0.7, 0.5} the result is 10 + 6 + 1 = 17.
  return 10 * (x[0] > 0.5) + 6 * ((x[1] > 0.3) && (x[2] > 0.6)) + 2 * x[3];
}
// {0.6, 0.2} gives 1 and {0.6, 0.7} gives 0. Neither input tells anything alone, and the last two
// columns of a split are pure distraction.
double XorTruth(const std::vector<double>& x) { return (x[0] > 0.5) != (x[1] > 0.5) ? 1 : 0; }

// Every fourth row is held out, so 600 rows give 450 for training and 150 for testing.
Split MakeSplit(double (*truth)(const std::vector<double>&), double noise, int rows, int seed) {
  kova::Rng rng(seed);
  Split s;
  for (int i = 0; i < rows; ++i) {
    std::vector<double> x(4);
    for (double& v : x) v = rng.Float64();
    // The normal draw is taken even when noise is 0, so a given seed yields the same inputs at
    // every noise level.
    const double y = truth(x) + noise * rng.NormFloat64();
    (i % 4 == 3 ? s.xtest : s.xtrain).push_back(x);
    (i % 4 == 3 ? s.ytest : s.ytrain).push_back(y);
  }
  return s;
}

// A perfect prediction gives 1 and predicting the mean gives 0. The targets must vary, because
// ss_tot is the divisor.
double R2(const std::vector<double>& y, const std::vector<double>& p) {
  double mean = 0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  double ss_res = 0, ss_tot = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    ss_res += (y[i] - p[i]) * (y[i] - p[i]);
    ss_tot += (y[i] - mean) * (y[i] - mean);
  }
  return 1 - ss_res / ss_tot;
}

// Least squares with an intercept, fitted on the training rows, predicting the test rows.
std::vector<double> LinearFit(const Split& s) {
  const Eigen::Index n = static_cast<Eigen::Index>(s.xtrain.size());
  // One extra column holds the constant 1 for the intercept, which moves the coefficient of x[j]
  // to b(j + 1).
  const Eigen::Index k = static_cast<Eigen::Index>(s.xtrain[0].size()) + 1;
  Eigen::MatrixXd X(n, k);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    X(i, 0) = 1;
    for (Eigen::Index j = 1; j < k; ++j) X(i, j) = s.xtrain[i][j - 1];
    y(i) = s.ytrain[i];
  }
  const Eigen::VectorXd b = X.colPivHouseholderQr().solve(y);
  std::vector<double> out;
  for (const auto& x : s.xtest) {
    double v = b(0);
    for (size_t j = 0; j < x.size(); ++j) v += b(static_cast<Eigen::Index>(j) + 1) * x[j];
    out.push_back(v);
  }
  return out;
}

std::string Text(const std::vector<double>& x) {
  std::string t;
  char buf[40];
  for (size_t i = 0; i < x.size(); ++i) {
    // Seventeen significant digits are enough for a double to read back to the same bits; fewer
    // would break the exact comparisons in the tests below.
    std::snprintf(buf, sizeof buf, "%.17g", x[i]);
    t += (i ? "," : "") + std::string(buf);
  }
  return t;
}

// A failed row is reported but still adds its value, so the answers stay aligned with the rows.
std::vector<double> PredictAll(const base::RowPredictor& p, const base::Rows& rows) {
  std::vector<double> out;
  for (const auto& x : rows) {
    base::PredictResult r = p(Text(x));
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    out.push_back(r.value);
  }
  return out;
}

TEST(TreesTest, BeatLinearOnStepsAndInteractions) {
  {
    const Split s = MakeSplit(StepTruth, 0.3, 600, 3);
    kova::Rng rng(11);
    auto best = xgbtrees::TrainBest(Task::kRegression, s.xtrain, s.ytrain, s.xtest, s.ytest, 3, rng);
    ASSERT_TRUE(best.ok()) << best.message();
    auto p = xgbtrees::PredictorFromJson(best->model_json);
    ASSERT_TRUE(p.ok()) << p.message();
    const double trees = R2(s.ytest, PredictAll(*p, s.xtest));
    const double linear = R2(s.ytest, LinearFit(s));
    EXPECT_GT(trees, 0.95);
    EXPECT_GT(trees, linear + 0.1) << "linear " << linear;
  }
  {
    // Noise has to be 0 here, as classification accepts only the targets 0 and 1.
    const Split s = MakeSplit(XorTruth, 0, 600, 4);
    kova::Rng rng(12);
    auto best =
        xgbtrees::TrainBest(Task::kClassification, s.xtrain, s.ytrain, s.xtest, s.ytest, 3, rng);
    ASSERT_TRUE(best.ok()) << best.message();
    auto p = xgbtrees::PredictorFromJson(best->model_json);
    ASSERT_TRUE(p.ok()) << p.message();
    const std::vector<double> probs = PredictAll(*p, s.xtest);
    for (double v : probs) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 1);
    }
    EXPECT_GT(xgbtrees::Score(Task::kClassification, s.ytest, probs), 0.95);
    EXPECT_LT(xgbtrees::Score(Task::kClassification, s.ytest, LinearFit(s)), 0.75);
  }
}

// A small 0/1 set on a lattice that needs an interaction: every drawn run must
// find it. A logistic row weighs at most a quarter, so a minimum child weight
// drawn in regression rows' terms left four runs in ten with no split at all.
TEST(TreesTest, EveryDrawnRunSplitsASmallClassificationSet) {
  Split s;
  // 7 and 13 share no factor, nor do 5 and 11, so the pairs (x1, x2) repeat only after 143 rows.
  for (int i = 0; i < 160; ++i) {
    const double x1 = (i * 7) % 13 + 0.5, x2 = (i * 5) % 11 * 0.75;
    // The middle column is a level that steps with x1 and again with both.
    const std::vector<double> x = {x1, 50 + 30.0 * (x1 > 5) + 20.0 * (x1 > 5 && x2 > 4), x2};
    const double y = (x1 > 5) != (x2 > 4) ? 1 : 0;
    (i % 4 == 3 ? s.xtest : s.xtrain).push_back(x);
    (i % 4 == 3 ? s.ytest : s.ytrain).push_back(y);
  }
  // Each seed trains a single run, so a poor draw cannot hide behind a better one.
  for (int seed = 1; seed <= 20; ++seed) {
    kova::Rng rng(seed);
    auto best =
        xgbtrees::TrainBest(Task::kClassification, s.xtrain, s.ytrain, s.xtest, s.ytest, 1, rng);
    ASSERT_TRUE(best.ok()) << best.message();
    EXPECT_GT(best->accuracy, 0.9) << "seed " << seed << ", min child weight "
                                   << best->settings.min_child_weight;
  }
}

// Runs drawn from the same seed are the same runs, so the run kept for a metric
// scores at least as well on that metric as the run kept for any other; the
// reported accuracy stays the learner's own score of the kept run.
TEST(TreesTest, KeepsTheBestRunByTheRequestedMetric) {
  using modelscore::Metric;
  struct Case {
    Task task;
    double (*truth)(const std::vector<double>&);
    double noise;
    std::vector<Metric> metrics;  // the first is the learner's own
  };
  const Case cases[] = {
      {Task::kRegression, StepTruth, 2.0, {Metric::kFa, Metric::kR2, Metric::kRmse, Metric::kMae}},
      {Task::kClassification, XorTruth, 0, {Metric::kAccuracy, Metric::kLogloss, Metric::kAuc}},
  };
  for (const auto& c : cases) {
    Split s = MakeSplit(c.truth, c.noise, 240, 8);
    if (c.task == Task::kClassification) {
      // Some labels flipped, so the runs differ in more than rounding.
      for (size_t i = 0; i < s.ytrain.size(); i += 7) s.ytrain[i] = 1 - s.ytrain[i];
    }
    std::vector<std::vector<double>> kept;
    for (Metric m : c.metrics) {
      // The source is seeded afresh for each metric. Sharing one across the loop would give each
      // metric different runs, and the comparison below would mean nothing.
      kova::Rng rng(21);
      auto best = xgbtrees::TrainBest(c.task, s.xtrain, s.ytrain, s.xtest, s.ytest, 4, rng, m);
      ASSERT_TRUE(best.ok()) << best.message();
      auto p = xgbtrees::PredictorFromJson(best->model_json);
      ASSERT_TRUE(p.ok());
      kept.push_back(PredictAll(*p, s.xtest));
      EXPECT_EQ(best->accuracy, xgbtrees::Score(c.task, s.ytest, kept.back()));
    }
    // Index 0 is the learner's own metric, which is checked separately after this loop.
    for (size_t i = 1; i < c.metrics.size(); ++i) {
      const Metric m = c.metrics[i];
      const double own = modelscore::Score(m, s.ytest, kept[i]);
      // j also reaches i itself, so Better must be false for equal scores. It also settles the
      // direction, since a lower error is better but a higher R2 is.
      for (size_t j = 0; j < kept.size(); ++j) {
        EXPECT_FALSE(modelscore::Better(m, modelscore::Score(m, s.ytest, kept[j]), own))
            << modelscore::Name(m) << " run kept for " << modelscore::Name(c.metrics[j]);
      }
    }
    EXPECT_GE(xgbtrees::Score(c.task, s.ytest, kept[0]), xgbtrees::Score(c.task, s.ytest, kept[1]));
  }
}

// Run writes its model under the relative path models/, so these tests need a directory of their
// own.
class SealedTreesTest : public kovatest::InTempDirTest {};

// The sealed model answers exactly what the trained one scored, for both tasks.
TEST_F(SealedTreesTest, RoundTripPredictsIdentically) {
  struct Case {
    Task task;
    double (*truth)(const std::vector<double>&);
    const char* suffix;
  };
  const Case cases[] = {{Task::kRegression, StepTruth, "_jsonxgr"},
                        {Task::kClassification, XorTruth, "_jsonxgc"}};
  for (const auto& c : cases) {
    const Split s = MakeSplit(c.truth, 0, 200, 5);
    base::Dataset d;
    d.XTrain = s.xtrain;
    d.YTrain = s.ytrain;
    d.XTest = s.xtest;
    d.YTest = s.ytest;
    // Run takes no random source as an argument, so the process-wide one is seeded before each
    // case.
    kova::ProcessRandom().Seed(7);
    base::TrainResult r = xgbtrees::Run(c.task, d, "/data/shop.csv", 2);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    // The key is the data file's name without directory or extension, plus the task's suffix:
    // /data/shop.csv gives shop_jsonxgr for regression.
    EXPECT_EQ(r.model_key, std::string("shop") + c.suffix);
    ASSERT_TRUE(kova::files::Exists("models/" + r.model_key));

    auto opened = xgbtrees::OpenPredictor(r.model_key, 0);
    ASSERT_TRUE(opened.ok()) << opened.message();
    const std::vector<double> sealed = PredictAll(*opened, s.xtest);
    // The comparison is exact on purpose: a sealed model that lost even the last digit of a weight
    // could change the score.
    EXPECT_EQ(xgbtrees::Score(c.task, s.ytest, sealed), r.accuracy);

    auto text = encryption::DecryptFile("models/" + r.model_key, encryption::ModelPassphrase());
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"learner\""), std::string::npos);  // the library's JSON model
    // Decrypting by hand and reading the JSON must agree with OpenPredictor on every test row;
    // Predict by key is then compared on the first five.
    auto again = xgbtrees::PredictorFromJson(*text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(PredictAll(*again, s.xtest), sealed);
    for (size_t i = 0; i < 5; ++i) {
      base::PredictResult one = xgbtrees::Predict(r.model_key, Text(s.xtest[i]), 0);
      ASSERT_TRUE(one.status.ok());
      EXPECT_EQ(one.value, sealed[i]);
    }
  }
}

// Requests on one opened model predict side by side; each gets its own row's answer.
TEST(TreesTest, OneModelPredictsFromManyThreads) {
  const Split s = MakeSplit(StepTruth, 0.3, 200, 9);
  kova::Rng rng(3);
  auto best = xgbtrees::TrainBest(Task::kRegression, s.xtrain, s.ytrain, s.xtest, s.ytest, 1, rng);
  ASSERT_TRUE(best.ok()) << best.message();
  auto p = xgbtrees::PredictorFromJson(best->model_json);
  ASSERT_TRUE(p.ok());
  // The reference answers are computed on one thread before the others start, so overlapping calls
  // cannot affect them.
  const std::vector<double> want = PredictAll(*p, s.xtest);
  // The outer vector has its full size before any thread starts, and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<double>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < s.xtest.size(); ++i) {
          // Each thread walks the rows from its own start, so calls on the model overlap
          // with different rows.
          const size_t row = (i + t * 13) % s.xtest.size();
          // Differences are stored and checked after the join, which keeps the assertions on the
          // test's own thread.
          got[t].push_back((*p)(Text(s.xtest[row])).value - want[row]);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& diffs : got) {
    for (double d : diffs) ASSERT_EQ(d, 0);
  }
}

TEST_F(SealedTreesTest, Faults) {
  const Split s = MakeSplit(StepTruth, 0, 80, 6);
  kova::Rng rng(1);
  auto best = xgbtrees::TrainBest(Task::kRegression, s.xtrain, s.ytrain, s.xtest, s.ytest, 1, rng);
  ASSERT_TRUE(best.ok());
  auto p = xgbtrees::PredictorFromJson(best->model_json);
  ASSERT_TRUE(p.ok());
  // The model was trained on four inputs, so these are one too few and one too many.
  for (const char* input : {"1,2,3", "1,2,3,4,5"}) {
    base::PredictResult r = (*p)(input);
    EXPECT_FALSE(r.status.ok()) << input;
    EXPECT_EQ(r.value, -1);
  }
  EXPECT_TRUE((*p)("1,x,3,4").status.ok());  // a piece that is not a number counts as 0

  // Classification refuses targets other than 0 and 1.
  auto cls = xgbtrees::TrainBest(Task::kClassification, s.xtrain, s.ytrain, s.xtest, s.ytest, 1, rng);
  // StepTruth adds 2 * x[3], so its targets are mostly fractions and break the 0 or 1 rule.
  ASSERT_FALSE(cls.ok());
  EXPECT_NE(cls.message().find("0 or 1"), std::string::npos);

  EXPECT_FALSE(xgbtrees::PredictorFromJson("{not a model").ok());
  EXPECT_FALSE(xgbtrees::OpenPredictor("absent_jsonxgr", 0).ok());
  EXPECT_FALSE(xgbtrees::OpenPredictor("../absent_jsonxgr", 0).ok());
  EXPECT_EQ(xgbtrees::Predict("absent_jsonxgr", "1,2,3,4", 0).value, -1);
  base::Rows ragged = s.xtrain;
  // One row now has three values instead of four while rows and targets still match in number, so
  // the uneven width is what must be refused.
  ragged[3].pop_back();
  EXPECT_FALSE(
      xgbtrees::TrainBest(Task::kRegression, ragged, s.ytrain, s.xtest, s.ytest, 1, rng).ok());
}

TEST(TreesSettingsTest, DrawsWithinRangesFromTheGivenSource) {
  // Two sources with the same seed advance in step. A draw taken from anywhere else would make s
  // and t differ.
  kova::Rng a(9), b(9);
  for (int i = 0; i < 200; ++i) {
    const xgbtrees::Settings s = xgbtrees::DrawSettings(a);
    EXPECT_GE(s.max_depth, 2);
    EXPECT_LE(s.max_depth, 6);
    EXPECT_GE(s.eta, 0.05);
    EXPECT_LE(s.eta, 0.3);
    EXPECT_GE(s.subsample, 0.6);
    EXPECT_LE(s.subsample, 1);
    EXPECT_GE(s.colsample_bytree, 0.6);
    EXPECT_GE(s.min_child_weight, 0.5);
    EXPECT_GE(s.alpha, 0);
    EXPECT_GT(s.lambda, 0);
    const xgbtrees::Settings t = xgbtrees::DrawSettings(b);
    EXPECT_EQ(s.eta, t.eta);
    EXPECT_EQ(s.seed, t.seed);
  }
}

TEST(TreesSettingsTest, ThreadsAtMostTheCores) {
  // hardware_concurrency may return 0 when the count is unknown, so the expected cap is kept at 1
  // or more.
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  // A request above the core count is cut down to it. Unset, zero, negative and non-numeric values
  // all give one thread.
  const Case cases[] = {{nullptr, 1}, {"1", 1},  {"100000", cores},
                        {"0", 1},     {"-2", 1}, {"two", 1}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KOVA_TREE_THREADS");
    } else {
      setenv("KOVA_TREE_THREADS", c.value, 1);
    }
    // The variable changes between calls in one process, so Threads has to read it each time; a
    // value remembered from the first call would fail here.
    EXPECT_EQ(xgbtrees::Threads(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("KOVA_TREE_THREADS");
}

}  // namespace
