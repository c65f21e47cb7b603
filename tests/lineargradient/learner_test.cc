/*
 * Exercises the linear gradient learner from training to prediction. Generated rows go through a
 * training run, which seals the best sub-model under models/, and the returned key is then used to
 * predict from that file. Other tests cover the ways a run can end without a model, the inputs and
 * keys that prediction refuses, and the cost plots. Paths are relative to the temporary folder the
 * fixture works in, and sealing and opening depend on the passphrase it puts in the environment.
 * Console output is captured because some outcomes are reported only there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "lineargradient/lineargradient.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Data {
  base::Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
};

// y = 5 + 2 x0 + 3 x1, positive targets so the forecast accuracy counts them.
Data Linear(int train, int test, uint64_t seed) {
  kova::Rng rng(static_cast<int64_t>(seed));
  Data d;
  // One random stream fills both sets, training rows first: Linear(60, 20, 3) trains on rows 0 to
  // 59 and tests on rows 60 to 79.
  for (int i = 0; i < train + test; ++i) {
    // A braced list is evaluated left to right, so the two draws always land in the same columns.
    // With draws between 0 and 1, y lies between 5 + 0 + 3 = 8 and 5 + 20 + 15 = 40.
    std::vector<double> x = {10 * rng.Float64(), 1 + 4 * rng.Float64()};
    double y = 5 + 2 * x[0] + 3 * x[1];
    if (i < train) {
      d.xtrain.push_back(x);
      d.ytrain.push_back(y);
    } else {
      d.xtest.push_back(x);
      d.ytest.push_back(y);
    }
  }
  return d;
}

std::string Input(const std::vector<double>& row) {
  std::string s;
  char buf[40];
  for (std::size_t j = 0; j < row.size(); ++j) {
    // Seventeen significant digits bring a double back exactly when parsed. The equality checks
    // between predictions and training scores need that; fewer digits would shift the inputs
    // slightly.
    std::snprintf(buf, sizeof buf, "%.17g", row[j]);
    s += (j ? "," : "") + std::string(buf);
  }
  return s;
}

class LinearLearnerTest : public kovatest::InTempDirTest {
 protected:
  void SetUp() override {
    InTempDirTest::SetUp();
    // The tests that seal or decrypt a file directly repeat this text, so it must be changed in
    // all those places together.
    setenv("KOVA_MODEL_PASSPHRASE", "linear-test-passphrase", 1);
  }
  learn::LearnConfiguration config_;
};

TEST_F(LinearLearnerTest, TrainsTenSubModelsPerRunAndStoresTheBest) {
  const Data d = Linear(60, 20, 3);
  testing::internal::CaptureStdout();
  // The key is built from the file name without its folder and last extension, plus the learner's
  // suffix: sales.old.csv gives sales.old_jsonlgr.
  auto r = lineargradient::RunConfigured(config_, d.xtrain, d.ytrain, d.xtest, d.ytest,
                                         "/some/folder/sales.old.csv", 1);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.model_key, "sales.old_jsonlgr");
  EXPECT_GT(r.accuracy, 0.999);
  EXPECT_TRUE(kova::files::Exists("models/sales.old_jsonlgr"));
  struct stat st {};
  ASSERT_EQ(::stat("models", &st), 0);
  // The mode also carries the file type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_NE(out.find("KOVA Performing Linear Gradient Deep Learning of Data...Models Being "
                     "Searched for Best Parameters\n\n"),
            std::string::npos);
  for (int k = 1; k <= 10; ++k) {
    // The dash after the number keeps "Sub-Model 1" from being satisfied by the line for sub-model
    // 10.
    EXPECT_NE(out.find("Sub-Model " + std::to_string(k) + " - MAPE: "), std::string::npos) << k;
  }
  EXPECT_EQ(out.find("Sub-Model 11 "), std::string::npos);

  // The stored model predicts the test rows exactly as they were scored.
  std::vector<double> preds;
  for (const auto& row : d.xtest) {
    auto p = predict::PredictSarvo(r.model_key, Input(row), 0);
    ASSERT_TRUE(p.status.ok()) << p.status.message();
    preds.push_back(p.value);
  }
  // Exact equality holds only if the stored weights and scaling values survive the trip through
  // text unchanged.
  EXPECT_EQ(algoutils::Forecastaccuracy(d.ytest, preds), r.accuracy);
  EXPECT_NEAR(preds[0], 5 + 2 * d.xtest[0][0] + 3 * d.xtest[0][1], 1e-3);

  // The open-once predictor gives the same values.
  auto open = predict::OpenPredictor(r.model_key, 0);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.value()(Input(d.xtest[1])).value, preds[1]);

  // The stored text is the three arrays, indented.
  auto text = encryption::DecryptFile("models/sales.old_jsonlgr", "linear-test-passphrase");
  ASSERT_TRUE(text.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.value().rfind("{\n \"Theta\": [\n  ", 0), 0u);
  EXPECT_NE(text.value().find("\n \"M\": ["), std::string::npos);
  EXPECT_NE(text.value().find("\n \"S\": ["), std::string::npos);
}

TEST_F(LinearLearnerTest, RunReadsTheProcessCommandLine) {
  // The test runner's own options are not the learner's and are skipped.
  const Data d = Linear(30, 10, 4);
  testing::internal::CaptureStdout();
  auto r = lineargradient::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "data.csv", "y", 1, 2);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.model_key, "data_jsonlgr");
}

TEST_F(LinearLearnerTest, AFlatColumnGivesNoModelAndNoError) {
  Data d = Linear(20, 5, 5);
  // Only the training rows are flattened. The test rows still vary, so it is the training range, 4
  // - 4 = 0, that stops the scaling.
  for (auto& row : d.xtrain) row[1] = 4;  // one positive value in every row
  testing::internal::CaptureStdout();
  auto r =
      lineargradient::RunConfigured(config_, d.xtrain, d.ytrain, d.xtest, d.ytest, "flat.csv", 2);
  const std::string out = testing::internal::GetCapturedStdout();
  // The status is ok although nothing was stored, so a caller must look at the empty key or the
  // accuracy of -1 to notice. The reason appears only in the console text.
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.model_key, "");
  EXPECT_EQ(r.accuracy, -1);
  EXPECT_NE(out.find("Error: Min max should not be 0\n"), std::string::npos);
  EXPECT_FALSE(kova::files::Exists("models/flat_jsonlgr"));
}

TEST_F(LinearLearnerTest, FailuresToStoreAreErrors) {
  const Data d = Linear(20, 5, 6);
  testing::internal::CaptureStdout();
  // One run trains ten sub-models, so zero runs leave none to store, and that is an error, unlike
  // the flat column.
  auto none =
      lineargradient::RunConfigured(config_, d.xtrain, d.ytrain, d.xtest, d.ytest, "a.csv", 0);
  EXPECT_FALSE(none.status.ok());
  EXPECT_EQ(none.accuracy, -1);

  // Targets so large that every sub-model overflows: nothing finite to store.
  Data huge = d;
  // The largest double is about 1.8e308, so adding two of these targets or squaring one already
  // gives infinity.
  for (double& y : huge.ytrain) y = 1e308;
  auto diverged = lineargradient::RunConfigured(config_, huge.xtrain, huge.ytrain, huge.xtest,
                                                huge.ytest, "huge.csv", 1);
  ASSERT_FALSE(diverged.status.ok());
  // The text, then why.
  EXPECT_EQ(diverged.status.message().rfind("Error: Cannot write algorithm - lineargradient: ", 0), 0u)
      << diverged.status.message();
  EXPECT_EQ(diverged.model_key, "");
  EXPECT_EQ(diverged.accuracy, -1);
  EXPECT_FALSE(kova::files::Exists("models/huge_jsonlgr"));

  // A file where the models folder should be.
  fs::remove_all("models");
  dir_.Write("models", "not a folder");
  auto blocked =
      lineargradient::RunConfigured(config_, d.xtrain, d.ytrain, d.xtest, d.ytest, "a.csv", 1);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(blocked.status.ok());
  EXPECT_EQ(blocked.status.message(),
            "Error: Cannot create directory: Models or Deploy - lineargradient");
  // The system's own reason follows this text and can differ, so only the fixed part is looked
  // for.
  EXPECT_NE(out.find("Message: Cannot create directory: models, resulting error: "),
            std::string::npos);
}

TEST_F(LinearLearnerTest, PredictionInputsAndFolders) {
  const Data d = Linear(30, 10, 8);
  testing::internal::CaptureStdout();
  auto r = lineargradient::RunConfigured(config_, d.xtrain, d.ytrain, d.xtest, d.ytest, "p.csv", 1);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.status.ok());

  const auto zero = predict::PredictSarvo(r.model_key, "2.5,0", 0);
  ASSERT_TRUE(zero.status.ok());

  // The model takes two inputs, so these are one too few, one too many, an empty third field and a
  // field that is not a number. A linear model can also predict -1 properly, so the status tells
  // failure apart, not the value.
  for (const char* bad : {"1", "1,2,3", "1,2,", "2.5,abc"}) {
    auto p = predict::PredictSarvo(r.model_key, bad, 0);
    EXPECT_FALSE(p.status.ok()) << bad;
    EXPECT_EQ(p.value, -1) << bad;
  }

  // usedeploy 1 reads the copy in the deploy folder, and only that one.
  auto missing = predict::PredictSarvo(r.model_key, "1,2", 1);
  EXPECT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.value, -1);
  fs::create_directory("deploy");
  fs::copy_file("models/p_jsonlgr", "deploy/p_jsonlgr");
  auto deployed = predict::PredictSarvo(r.model_key, "1,2", 1);
  ASSERT_TRUE(deployed.status.ok());
  EXPECT_EQ(deployed.value, predict::PredictSarvo(r.model_key, "1,2", 0).value);

  // The length 3 is passed so the key keeps its zero byte; without it the string would end after
  // "p".
  for (const std::string& key :
       std::vector<std::string>{"../p_jsonlgr", "..", "", std::string("p\0x", 3), "nothere"}) {
    auto p = predict::PredictSarvo(key, "1,2", 0);
    EXPECT_FALSE(p.status.ok()) << key;
    EXPECT_EQ(p.value, -1);
  }

  // A sealed file that is not a model.
  ASSERT_TRUE(
      encryption::EncryptFile("models/junk_jsonlgr", "[1,2]", "linear-test-passphrase").ok());
  EXPECT_FALSE(predict::PredictSarvo("junk_jsonlgr", "1,2", 0).status.ok());
}

TEST_F(LinearLearnerTest, WriteProgramRefusesNonFiniteWeights) {
  // Theta holds one value more than M and S, the extra one being the constant term, so one column
  // needs two.
  predict::predictSlice m;
  m.Theta = {1, INFINITY};
  m.M = {0};
  m.S = {1};
  // With the folder in place, only the infinite weight can make the write fail.
  ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  testing::internal::CaptureStdout();
  auto st = lineargradient::writeProgram(m, "./models/w_jsonlgr", "w_jsonlgr");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "json: unsupported value: +Inf");
  EXPECT_FALSE(kova::files::Exists("models/w_jsonlgr"));
}

// Width and height from a PNG's header chunk.
bool PngSize(const std::string& bytes, uint32_t& w, uint32_t& h) {
  static const std::string sig("\x89PNG\r\n\x1a\n", 8);
  // The size test must come first, since compare throws when its start lies past the end. The 24
  // bytes are the signature (8), chunk length (4), chunk type (4), width (4) and height (4).
  if (bytes.size() < 24 || bytes.compare(0, 8, sig) != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  auto be = [&](std::size_t i) {
    // PNG stores numbers high byte first: 0, 0, 1, 122 is 256 + 122 = 378. The cast to uint8_t
    // matters where char is signed, as a byte such as 189 would otherwise turn negative and fill
    // the upper bits.
    return (uint32_t(uint8_t(bytes[i])) << 24) | (uint32_t(uint8_t(bytes[i + 1])) << 16) |
           (uint32_t(uint8_t(bytes[i + 2])) << 8) | uint32_t(uint8_t(bytes[i + 3]));
  };
  w = be(16);
  h = be(20);
  return true;
}

TEST_F(LinearLearnerTest, CostPlotsAreRealPngFiles) {
  // Four rows of one column. The starting weights are two zeros, the constant term and one weight,
  // and a single column gets the second plot as well.
  normalize::RowMatrix data{4, 1, {-0.5, -0.1, 0.2, 0.5}};
  const std::vector<double> y = {1, 2, 3, 4};
  auto theta = gradient::LinearGradient(data, y, {0, 0}, 0.5, 100, true);
  ASSERT_TRUE(theta.ok());
  for (const char* file : {"cost.png", "size_cost_training.png"}) {
    auto bytes = kova::files::ReadFile(file);
    ASSERT_TRUE(bytes.ok()) << file;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(PngSize(bytes.value(), w, h)) << file;
    // 10 / 2.54 * 96 is 377.95 and 5 / 2.54 * 96 is 188.98, both rounded to the nearest pixel.
    EXPECT_EQ(w, 378u);  // 10 cm x 5 cm at 96 dots per inch
    EXPECT_EQ(h, 189u);
  }
}

TEST_F(LinearLearnerTest, AFailedPlotDoesNotStopTraining) {
  fs::create_directory("cost.png");  // the plot cannot take this name
  normalize::RowMatrix data{3, 2, {-0.5, 0.1, 0.0, -0.4, 0.5, 0.3}};
  testing::internal::CaptureStdout();
  auto with = gradient::LinearGradient(data, {1, 2, 3}, {0, 0, 0}, 0.3, 50, true);
  const std::string out = testing::internal::GetCapturedStdout();
  // The same descent without plots must give identical weights, which shows that neither plotting
  // nor its failure touches the result.
  auto without = gradient::LinearGradient(data, {1, 2, 3}, {0, 0, 0}, 0.3, 50, false);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with.value(), without.value());
  EXPECT_NE(out.find("ERROR [LinearGradient plot - "), std::string::npos);
  EXPECT_FALSE(kova::files::Exists("size_cost_training.png"));  // two columns: no line plot
}

}  // namespace
