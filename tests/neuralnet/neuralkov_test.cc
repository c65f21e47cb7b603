#include "neuralnet/neuralkov.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/files.h"
#include "common/json.h"
#include "encryption/encryption.h"
#include "neuralnet/inputs.h"
#include "support/temp_dir.h"

namespace neuralkov {
namespace {

class NeuralkovTest : public kovatest::InTempDirTest {
 protected:
  // 16 rows of three inputs; y is a smooth function of them (or its class).
  void MakeData(bool classes) {
    for (int i = 0; i < 16; ++i) {
      std::vector<double> row = {i / 16.0, std::sin(i * 0.7), (i % 4) / 4.0};
      double y = 1 + row[0] + 0.5 * row[1];
      if (classes) y = row[0] + row[1] > 0.6 ? 1 : 0;
      xall.push_back(row);
      yall.push_back(y);
      (i < 12 ? xtrain : xtest).push_back(row);
      if (i >= 12) ytest.push_back(y);
    }
  }
  kova::json::Json StoredDump(const std::string& key) {
    auto text = encryption::DecryptFile("./models/" + key, encryption::ModelPassphrase());
    EXPECT_TRUE(text.ok());
    kova::json::Json j;
    EXPECT_TRUE(kova::json::Parse(text.ok() ? *text : "", j));
    return j;
  }

  base::Rows xall, xtrain, xtest;
  std::vector<double> yall, ytest;
};

TEST_F(NeuralkovTest, RegressionRunStoresTheBestOfItsModelRuns) {
  MakeData(false);
  std::vector<nodenn> records;
  base::TrainResult r =
      RunRecords(xall, yall, xtest, ytest, xtrain, "/data/in/sales.old.csv", 2, 4, &records);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.model_key, "sales.old_jsonnn");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_GE(records[0].mape, records[1].mape);
  EXPECT_EQ(r.accuracy, records[0].mape);

  kova::json::Json dump = StoredDump(r.model_key);
  const auto& cfg = dump["Config"];
  EXPECT_EQ(cfg["Inputs"], 3);
  ASSERT_EQ(cfg["Layout"].size(), 3u);
  EXPECT_EQ(cfg["Layout"][0], 3);
  EXPECT_GE(cfg["Layout"][1].get<int>(), 2);
  EXPECT_LE(cfg["Layout"][1].get<int>(), 100);
  EXPECT_EQ(cfg["Layout"][2], 1);
  EXPECT_EQ(cfg["Mode"], 2);
  EXPECT_EQ(cfg["Activation"], 1);
  EXPECT_EQ(cfg["Loss"], 3);
  EXPECT_EQ(cfg["Bias"], true);

  // The stored model predicts what the best network predicts, through both ways in.
  auto opened = OpenPredictor(r.model_key, 0);
  ASSERT_TRUE(opened.ok());
  std::vector<double> expect = records[0].model.Predict({0.5, 0.25, -1});
  base::PredictResult one = PredictSarvo(r.model_key, "0.5,0.25,-1", 0);
  ASSERT_TRUE(one.status.ok());
  EXPECT_EQ(one.value, expect[0]);
  EXPECT_EQ((*opened)("0.5,0.25,-1").value, expect[0]);
  // Re-scoring the stored model gives the accuracy that was reported.
  training::Examples test;
  for (size_t i = 0; i < xtest.size(); ++i) test.push_back({xtest[i], {ytest[i]}});
  auto rebuilt = readModel("./models/" + r.model_key);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(Predict(test, *rebuilt, ytest), r.accuracy);
}

TEST_F(NeuralkovTest, ClassificationRunAnswersProbabilities) {
  MakeData(true);
  base::TrainResult r = neuralkov::Run(xall, yall, xtest, ytest, xtrain, "c.csv", "y", 1, 0, 1);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  kova::json::Json dump = StoredDump(r.model_key);
  EXPECT_EQ(dump["Config"]["Mode"], 3);
  EXPECT_EQ(dump["Config"]["Loss"], 2);
  base::PredictResult p = PredictSarvo(r.model_key, "0.1,0.9,0.5", 0);
  ASSERT_TRUE(p.status.ok());
  EXPECT_GT(p.value, 0.0);
  EXPECT_LT(p.value, 1.0);

  base::PredictResult wrong = PredictSarvo(r.model_key, "0.1,0.9", 0);
  ASSERT_FALSE(wrong.status.ok());
  EXPECT_EQ(wrong.status.message(), "Invalid input dimension - expected: 3 got: 2");
  EXPECT_EQ(wrong.value, -1);
}

TEST_F(NeuralkovTest, RunRefusesWhatItCannotTrain) {
  MakeData(false);
  struct Case {
    base::Rows xtrain;
    int modelruns;
  };
  for (const Case& c : std::vector<Case>{{{}, 1}, {xtrain, 0}, {xtrain, -2}}) {
    base::TrainResult r = neuralkov::Run(xall, yall, xtest, ytest, c.xtrain, "s.csv", "y", c.modelruns, 0, 4);
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.model_key, "");
    EXPECT_EQ(r.accuracy, -1);
  }
  base::Rows ragged = xall;
  ragged[3].pop_back();
  EXPECT_FALSE(neuralkov::Run(ragged, yall, xtest, ytest, xtrain, "s.csv", "y", 1, 0, 4).status.ok());
  EXPECT_FALSE(kova::files::Exists("models/s_jsonnn"));
}

TEST_F(NeuralkovTest, PredictionFailures) {
  struct Case {
    std::string key;
    int usedeploy;
  };
  ASSERT_TRUE(kova::files::EnsureDir("models").ok());
  ASSERT_TRUE(kova::files::WriteFileAtomic("models/plain_jsonnn", "not sealed", 0644).ok());
  ASSERT_TRUE(
      encryption::EncryptFile("models/text_jsonnn", "[1,2]", encryption::ModelPassphrase()).ok());
  for (const Case& c : std::vector<Case>{{"missing_jsonnn", 0},
                                         {"plain_jsonnn", 0},
                                         {"text_jsonnn", 0},
                                         {"text_jsonnn", 1},  // never deployed
                                         {"../models/text_jsonnn", 0},
                                         {"", 0}}) {
    base::PredictResult r = PredictSarvo(c.key, "1,2,3", c.usedeploy);
    EXPECT_FALSE(r.status.ok()) << c.key;
    EXPECT_EQ(r.value, -1) << c.key;
  }
}

TEST(NeuralkovInputs, UnreadablePiecesCountAsZero) {
  EXPECT_EQ(ParseInputRow("1.5,2e3,-4"), (std::vector<double>{1.5, 2000, -4}));
  EXPECT_EQ(ParseInputRow("1, 2,x,,3 "), (std::vector<double>{1, 0, 0, 0, 0}));
  EXPECT_EQ(ParseInputRow(""), (std::vector<double>{0}));
}

}  // namespace
}  // namespace neuralkov
