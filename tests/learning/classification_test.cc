/*
 * Runs whole classification trainings on generated CSV files and checks the returned result, the
 * files under models and deploy, and the stored record. Runall trains with the default learners,
 * while RunallWith takes a given list, mostly built by FakeLearners. A fake writes a real model
 * file but claims a fixed accuracy, so the choice between logistic regression and network can be
 * set case by case while predictions still run through the real code. The fixture sets the
 * selection variable and writes the input, whose size fixes how many test rows the predictions
 * file must hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "kovdb/kovdb.h"
#include "learning/pipeline.h"
#include "learning/table.h"
#include "logisticregression/learner.h"
#include "logisticregression/logistic_learner.h"
#include "neuralnet/network_learner.h"
#include "neuralnet/neuralkov.h"
#include "support/temp_dir.h"

namespace logisticregression {
namespace {

// The metric comes last with accuracy as its default, so callers that do not test the metric can
// leave it out.
learning::TrainingPlan ClassificationPlan(const std::string& filename, const std::string& depvar,
                                          int modelruns, int deploy, const std::string& remote,
                                          const std::string& credsfile,
                                          modelscore::Metric metric = modelscore::Metric::kAccuracy) {
  learning::TrainingPlan plan;
  plan.task = base::Task::kClassification;
  plan.filename = filename;
  plan.depvar = depvar;
  plan.modelruns = modelruns;
  plan.deploy = deploy;
  plan.remote_path = remote;
  plan.credsfile = credsfile;
  plan.metric = metric;
  return plan;
}

// A classification training of the table's default learners.
base::DriverResult Runall(const std::string& filename, const std::string& depvar, int modelruns,
                          int deploy, const std::string& remote, const std::string& credsfile) {
  // No learner list is passed here, which leaves the choice of learners to learning::Train;
  // RunallWith is the way to supply them.
  return learning::Train(ClassificationPlan(filename, depvar, modelruns, deploy, remote, credsfile));
}

// A real learner whose fit is replaced: its rows, kinds and texts stay the real ones.
class FitReplaced final : public base::Learner {
 public:
  // The base class is built from the real learner's Info, so the pipeline sees the same
  // description as for the real one.
  FitReplaced(const base::Learner& real, std::function<base::TrainResult(const base::TrainRequest&)> fit)
      : Learner(real.Info()), real_(real), fit_(std::move(fit)) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override { return fit_(q); }
  std::vector<base::ModelKind> Kinds() const override { return real_.Kinds(); }

 private:
  // Held by reference and used again in Kinds, so the real learner has to outlive this object.
  const base::Learner& real_;
  std::function<base::TrainResult(const base::TrainRequest&)> fit_;
};

using Learners = std::vector<std::shared_ptr<base::Learner>>;

base::DriverResult RunallWith(const Learners& learners, const std::string& filename,
                              const std::string& depvar, int modelruns, int deploy,
                              const std::string& remote, const std::string& credsfile,
                              modelscore::Metric metric = modelscore::Metric::kAccuracy) {
  // The pipeline gets borrowed pointers in the order of the list. The shared pointers stay with
  // the caller and keep the learners alive during the training.
  std::vector<const base::Learner*> rows;
  for (const auto& l : learners) rows.push_back(l.get());
  return learning::TrainWith(
      ClassificationPlan(filename, depvar, modelruns, deploy, remote, credsfile, metric), rows);
}

class ClassificationPipelineTest : public kovatest::InTempDirTest {
 protected:
  // The fakes answer their own figures on the test rows: these tests pin the choice
  // made there (KOVA_SELECTION=test); tests/integration/columns_test.cc covers the other.
  void SetUp() override {
    // The base set-up runs first and its tear-down last, so the variable is set and cleared while
    // the base fixture is in place.
    InTempDirTest::SetUp();
    ::setenv(learning::kSelectionEnv, "test", 1);
  }
  // The environment belongs to the whole process, so a value left set would reach tests that run
  // later.
  void TearDown() override {
    ::unsetenv(learning::kSelectionEnv);
    InTempDirTest::TearDown();
  }
  // A 0/1 target that the line x1 = x2 separates; `n` rows, the last quarter test rows.
  void WriteCsv(const std::string& name, int n) {
    // A fixed seed gives the same rows on each run, so a failure can be repeated.
    kova::Rng rng(21);
    std::ostringstream csv;
    csv << "Date,x1,x2,Label\n";
    for (int i = 0; i < n; ++i) {
      double a = std::round((rng.Float64() * 4 + 1) * 100) / 100;
      double b = std::round((rng.Float64() * 4 + 1) * 100) / 100;
      // Points closer than 0.5 to the line x1 = x2 are moved a full unit away, above it for odd i
      // and below it for even i. With a = 3 and b = 3.2, row 5 gets b = 4 and label 1, row 4 gets
      // b = 2 and label 0.
      if (std::abs(a - b) < 0.5) b = a + (i % 2 ? 1 : -1);
      csv << "2026-01-" << i + 1 << "," << a << "," << b << "," << (b > a ? 1 : 0) << "\n";
    }
    dir_.Write(name, csv.str());
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline yields no extra empty line after a final newline, so the size is the header plus the
    // rows.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Joins the keys in the order the parsed object holds them, so a comparison pins the field order
  // and not just the set of names.
  static std::string Keys(const std::string& json) {
    kova::json::Json j;
    EXPECT_TRUE(kova::json::Parse(json, j));
    std::string keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
    return keys;
  }
};

TEST_F(ClassificationPipelineTest, TrainsBothLearnersAndRecordsTheChoice) {
  WriteCsv("churn.csv", 40);
  // The column is written as Label but asked for as label: the name is matched without regard to
  // case, and the record keeps the caller's spelling.
  base::DriverResult r = Runall(dir_.File("churn.csv"), "label", 2, 0, "", "");
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.algokey, "churn_json");
  // Either learner may win on this data, so the test accepts both and later checks follow
  // r.model_key. Both model files must exist, not just the winner's.
  EXPECT_TRUE(r.model_key == "churn_jsonnn" || r.model_key == "churn_jsonlgt") << r.model_key;
  EXPECT_TRUE(kova::files::Exists("models/churn_jsonnn"));
  EXPECT_TRUE(kova::files::Exists("models/churn_jsonlgt"));

  EXPECT_EQ(Keys(r.json),
            "Algokey,Algo,Forecastaccuracy,DependentVariable,Filename,Fieldnames,TestResultsFile,"
            "Deployed,DeployedTo,Created,");
  kova::json::Json rec;
  ASSERT_TRUE(kova::json::Parse(r.json, rec));
  EXPECT_EQ(rec["Algo"], r.model_key);
  EXPECT_EQ(rec["DependentVariable"], "label");
  EXPECT_EQ(rec["Fieldnames"], "Date,x1,x2");
  EXPECT_EQ(rec["TestResultsFile"], "./models/churn_json_predictions.csv");
  EXPECT_EQ(rec["DeployedTo"], "Local Machine Models Folder");
  // Parsing and dumping again must give the same text, which ties the result to the DumpIndented
  // layout. The .info file must then hold that very text.
  EXPECT_EQ(kova::json::DumpIndented(rec), r.json);
  EXPECT_EQ(kovatest::ReadAll("models/churn_json_.info"), r.json);
  auto stored = kovdb::Opendb("kova.db", "churn_json", kovdb::kReadRecord);
  ASSERT_TRUE(stored.ok());
  EXPECT_NE(stored->find("\"Algo\": \"" + r.model_key + "\""), std::string::npos) << *stored;

  // The test-results file holds the chosen model's own predictions of the test rows.
  std::vector<std::string> lines = Lines(kovatest::ReadAll("models/churn_json_predictions.csv"));
  // Of 40 rows the last quarter, 10, are test rows; with the header that makes 11 lines.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Date,x1,x2,Actuals,Predicted");
  const bool nn = r.model_key == "churn_jsonnn";
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f;
    std::stringstream ss(lines[i]);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    ASSERT_EQ(f.size(), 5u);
    char input[64];
    std::snprintf(input, sizeof input, "%.6f,%.6f", std::stod(f[1]), std::stod(f[2]));
    // The prediction is repeated through the function that belongs to the winning model. Had the
    // file been filled from the losing model, the values would differ.
    base::PredictResult p = nn ? neuralkov::PredictSarvo(r.model_key, input, 0)
                               : Predict(r.model_key, input, 0);
    ASSERT_TRUE(p.status.ok());
    EXPECT_EQ(f[4], kova::FormatShortest(p.value, false)) << lines[i];
  }
}

TEST_F(ClassificationPipelineTest, MissingDependentVariableIsNoData) {
  WriteCsv("churn.csv", 12);
  for (const std::string depvar : {"nothere", ""}) {
    base::DriverResult r = Runall(dir_.File("churn.csv"), depvar, 1, 0, "", "");
    // Both an unknown name and an empty one must fail with the same message.
    ASSERT_FALSE(r.status.ok());
    // The fixed text first, then the loader's cause.
    EXPECT_EQ(r.status.message().rfind("No data - check if dependent variable exists. ", 0), 0u)
        << r.status.message();
    EXPECT_NE(r.status.message().find("Dependent variable not found"), std::string::npos);
    // Joining the three strings checks in one step that each of them is empty after a failure.
    EXPECT_EQ(r.json + r.algokey + r.model_key, "");
  }
  EXPECT_FALSE(Runall(dir_.File("none.csv"), "label", 1, 0, "", "").status.ok());
  // None of the failed runs above may leave a record file behind.
  EXPECT_FALSE(kova::files::Exists("models/churn_json_.info"));
}

// Learners with fixed accuracies over real sealed models, for the choice rule.
struct Fake {
  // When false, the fit returns an error and writes no model, and the accuracy is not used.
  bool ok;
  // The figure the fit claims; it need not agree with what the written model predicts.
  double accuracy;
  std::vector<double> nn_weights = {2, -1, 0.25};  // the network's: x1, x2, bias
};

Learners FakeLearners(Fake lgt, Fake nn) {
  // The standard rows: logistic regression, then the network.
  auto fake_lgt = [lgt](const base::TrainRequest& q) {
    base::TrainResult r;
    if (!lgt.ok) {
      r.status = kova::MakeError("no logistic model");
      return r;
    }
    // The key is the file's algo key plus a suffix, so t.csv gives t_jsonlgt here and t_jsonnn for
    // the network.
    r.model_key = base::AlgoKeyFromPath(q.filename) + "lgt";
    EXPECT_TRUE(kova::files::EnsureDir("models").ok());
    // The model is encrypted with the model passphrase because the pipeline later predicts the
    // test rows from this file.
    EXPECT_TRUE(encryption::EncryptFile("./models/" + r.model_key, "[0.5,1,-1]",
                                        encryption::ModelPassphrase())
                    .ok());
    r.accuracy = lgt.accuracy;
    return r;
  };
  auto fake_nn = [nn](const base::TrainRequest& q) {
    base::TrainResult r;
    if (!nn.ok) {
      r.status = kova::MakeError("no network");
      return r;
    }
    neuralnet::Config c;
    // Two inputs and a single binary neuron with a bias take exactly three weights, which is why
    // nn_weights has three entries.
    c.Inputs = 2;
    c.Layout = {1};
    c.Mode = neuralnet::ModeBinary;
    c.Bias = true;
    auto net = neuralnet::Neural::NewNeural(c);
    EXPECT_TRUE(net.ok());
    EXPECT_TRUE(net->ApplyWeights({{nn.nn_weights}}).ok());
    r.model_key = base::AlgoKeyFromPath(q.filename) + "nn";
    EXPECT_TRUE(kova::files::EnsureDir("models").ok());
    EXPECT_TRUE(neuralkov::writeProgram(*net, "./models/" + r.model_key, r.model_key).ok());
    r.accuracy = nn.accuracy;
    return r;
  };
  // The order counts: when both learners fail, the final message names the first of them, logistic
  // regression.
  return {std::make_shared<FitReplaced>(LogisticLearner(), fake_lgt),
          std::make_shared<FitReplaced>(neuralkov::NetworkLearner(), fake_nn)};
}

TEST_F(ClassificationPipelineTest, TheNetworkIsKeptUnlessTheLogisticModelIsStrictlyBetter) {
  WriteCsv("t.csv", 20);
  struct Case {
    Fake lgt, nn;
    std::string algo;  // empty: the training fails
    double accuracy;
  };
  // A strictly better figure is needed to displace the network, and a learner left alone wins even
  // with a negative one. The claimed 0.7625 is recorded as 0.763, rounded to three decimals.
  for (const Case& c : std::vector<Case>{
           {{true, 0.75}, {true, 0.75}, "t_jsonnn", 0.75},  // a tie keeps the network
           {{true, 0.7625}, {true, 0.75}, "t_jsonlgt", 0.763},
           {{true, 0.9}, {false, 0}, "t_jsonlgt", 0.9},
           {{false, 0}, {true, -0.25}, "t_jsonnn", -0.25},
           {{false, 0}, {false, 0}, "", 0},
       }) {
    base::DriverResult r =
        RunallWith(FakeLearners(c.lgt, c.nn), dir_.File("t.csv"), "label", 1, 0, "", "");
    if (c.algo.empty()) {
      ASSERT_FALSE(r.status.ok());
      // The first failed learner's error is the cause the text names.
      EXPECT_EQ(r.status.message(), "Fatal Error in Logistics Runall: logistic regression: no logistic model");
      EXPECT_EQ(r.json, "");
      continue;
    }
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.model_key, c.algo);
    kova::json::Json rec;
    ASSERT_TRUE(kova::json::Parse(r.json, rec));
    EXPECT_EQ(rec["Algo"], c.algo);
    EXPECT_EQ(rec["Forecastaccuracy"].get<double>(), c.accuracy);

    // Every test row was predicted through the winner's own prediction operation.
    std::vector<std::string> lines = Lines(kovatest::ReadAll("models/t_json_predictions.csv"));
    // Of 20 rows 5 are test rows, plus the header.
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 1; i < lines.size(); ++i) {
      std::stringstream ss(lines[i]);
      std::vector<std::string> f;
      for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
      double a = std::stod(f[1]), b = std::stod(f[2]);
      // For the network the expected value is worked out by hand from the default weights: x1 = 3
      // and x2 = 2 give 6 - 2 + 0.25 = 4.25, and the sigmoid of that is about 0.986. For the
      // logistic model it comes from Predict.
      double expect = c.algo == "t_jsonnn" ? 1 / (1 + std::exp(-(2 * a - b + 0.25)))
                                           : Predict(c.algo, f[1] + "," + f[2], 0).value;
      EXPECT_EQ(f[4], kova::FormatShortest(expect, false)) << lines[i];
    }
  }
}

TEST_F(ClassificationPipelineTest, AConstantClassifierNeverWinsOverAVaryingOne) {
  WriteCsv("t.csv", 20);
  struct Case {
    Fake lgt, nn;
    modelscore::Metric metric;
    std::string algo;
  };
  // With both input weights at zero only the bias counts, so the output is the same for each row:
  // the sigmoid of 30 is almost 1, that of -30 almost 0.
  const std::vector<double> always_one = {0, 0, 30}, never_one = {0, 0, -30};
  // The constant network loses in spite of its higher claimed 0.9, under either metric, but is
  // still taken when the logistic fit fails. In the last case the network varies and loses by its
  // lower figure alone.
  for (const Case& c : std::vector<Case>{
           {{true, 0.6}, {true, 0.9, always_one}, modelscore::Metric::kAccuracy, "t_jsonlgt"},
           {{true, 0.6}, {true, 0.9, never_one}, modelscore::Metric::kAccuracy, "t_jsonlgt"},
           {{true, 0.6}, {true, 0.9, always_one}, modelscore::Metric::kAuc, "t_jsonlgt"},
           {{false, 0}, {true, 0.9, always_one}, modelscore::Metric::kAccuracy, "t_jsonnn"},
           {{true, 0.6}, {true, 0.55}, modelscore::Metric::kAccuracy, "t_jsonlgt"},
       }) {
    base::DriverResult r = RunallWith(FakeLearners(c.lgt, c.nn), dir_.File("t.csv"), "label", 1,
                                      0, "", "", c.metric);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.model_key, c.algo);
    EXPECT_EQ(r.metric, modelscore::Name(c.metric));
    // Every learner that succeeded is reported with its scores on the test rows.
    for (const auto& l : r.learners) {
      EXPECT_EQ(l.scores.size(), 3u);
      // The network is usable exactly when it has the default bias of 0.25, as the constant ones
      // use 30 or -30; the logistic model must be usable in each case.
      EXPECT_EQ(l.usable, l.model_key != "t_jsonnn" || c.nn.nn_weights[2] == 0.25);
    }
  }
}

TEST_F(ClassificationPipelineTest, DeployModesNameWhereTheModelWent) {
  WriteCsv("d.csv", 12);
  struct Case {
    int deploy;
    std::string deployed_to;  // prefix
    bool copied;
  };
  // Mode 1 copies the model locally. Mode 7 is no known target and leaves DeployedTo empty. Modes
  // 2 and 3 fail because the credentials file does not exist, yet the training itself still
  // succeeds and the error goes into the record.
  for (const Case& c : std::vector<Case>{
           {1, "Local Machine Deploy Folder", true},
           {7, "", false},
           {2, "ERROR: Deploying to Remote Machine Deploy Folder: ", false},
           {3, "ERROR: Deploying to Remote Machine Models Folder: ", false},
       }) {
    // A copy left by an earlier round would make the check for the file at the end pass or fail
    // wrongly.
    std::filesystem::remove("deploy/d_jsonnn");
    // Equal accuracies make the network win, which is why the deployed file is d_jsonnn.
    base::DriverResult r = RunallWith(FakeLearners({true, 0.5}, {true, 0.5}), dir_.File("d.csv"),
                                      "label", 1, c.deploy, "/remote", dir_.File("nocreds"));
    ASSERT_TRUE(r.status.ok());
    kova::json::Json rec;
    ASSERT_TRUE(kova::json::Parse(r.json, rec));
    EXPECT_EQ(rec["Deployed"], c.deploy);
    std::string to = rec["DeployedTo"];
    EXPECT_EQ(to.substr(0, c.deployed_to.size()), c.deployed_to) << to;
    // An empty prefix matches any text, so this case needs its own check that nothing was
    // recorded.
    if (c.deployed_to.empty()) EXPECT_EQ(to, "");
    EXPECT_EQ(kova::files::Exists("deploy/d_jsonnn"), c.copied) << c.deploy;
  }
}

}  // namespace
}  // namespace logisticregression
