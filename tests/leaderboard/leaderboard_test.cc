// Leaderboard scores against hand-computed values, collection and storage.
#include "leaderboard/leaderboard.h"

#include <gtest/gtest.h>
#include <cmath>

#include "support/temp_dir.h"

namespace {

double Score(const leaderboard::Scores& s, const std::string& name) {
  for (const auto& [n, v] : s)
    if (n == name) return v;
  ADD_FAILURE() << "no " << name;
  return 0;
}

TEST(LeaderboardTest, RegressionScores) {
  // actual 1,2,3,4 (mean 2.5, SST 5); errors 0.5,-0.5,0,1 (SSE 1.5, SAE 2)
  auto s = leaderboard::RegressionScores({1, 2, 3, 4}, {0.5, 2.5, 3, 3});
  EXPECT_DOUBLE_EQ(Score(s, "R2"), 1 - 1.5 / 5);
  EXPECT_DOUBLE_EQ(Score(s, "RMSE"), std::sqrt(1.5 / 4));
  EXPECT_DOUBLE_EQ(Score(s, "MAE"), 0.5);
  // A constant target has no R^2; missing predictions give nothing.
  EXPECT_TRUE(std::isnan(Score(leaderboard::RegressionScores({2, 2}, {2, 2}), "R2")));
  EXPECT_TRUE(std::isnan(Score(leaderboard::RegressionScores({1, 2}, {}), "MAE")));
}

TEST(LeaderboardTest, ClassificationScores) {
  // Pairs (pos, neg): (0.8 vs 0.1) right, (0.8 vs 0.4) right, (0.3 vs 0.1) right,
  // (0.3 vs 0.4) wrong: AUC 3/4. Threshold 0.5: 0.8 pos right, 0.3 pos wrong, 0.1, 0.4 neg right.
  std::vector<double> y = {1, 0, 1, 0};
  std::vector<double> p = {0.8, 0.1, 0.3, 0.4};
  auto s = leaderboard::ClassificationScores(y, p);
  EXPECT_DOUBLE_EQ(Score(s, "Accuracy"), 0.75);
  EXPECT_DOUBLE_EQ(Score(s, "AUC"), 0.75);
  const double loss = -(std::log(0.8) + std::log(0.3) + std::log(0.9) + std::log(0.6)) / 4;
  EXPECT_NEAR(Score(s, "LogLoss"), loss, 1e-12);
  // Ties count half; one class only has no AUC.
  EXPECT_DOUBLE_EQ(Score(leaderboard::ClassificationScores({1, 0}, {0.5, 0.5}), "AUC"), 0.5);
  EXPECT_TRUE(std::isnan(Score(leaderboard::ClassificationScores({1, 1}, {0.5, 0.7}), "AUC")));
}

class LeaderboardStoreTest : public kovatest::InTempDirTest {};

TEST_F(LeaderboardStoreTest, CollectsSavesAndLoads) {
  base::Dataset data;
  data.YTest = {1, 2, 3, 4};
  leaderboard::Collector c;
  c.TrainingStarted(data, false, 2);
  c.LearnerFinished({"_jsonlgr", "s_jsonlgr", kova::Status::Ok(), 0.9, 3, 0.25, {1, 2, 3, 4}});
  c.LearnerFinished({"_jsongp", "", kova::MakeError("no program"), -1, 3, 0.5, {}});
  auto board = leaderboard::ToJson("s_json", "s_jsonlgr", c.classify(), c.Entries());
  ASSERT_TRUE(leaderboard::Save("s_json", board).ok());
  auto back = leaderboard::Load("s_json");
  ASSERT_TRUE(back.ok()) << back.message();
  const auto& j = *back;
  EXPECT_EQ(j["ChoiceMetric"], "Forecastaccuracy");
  ASSERT_EQ(j["Entries"].size(), 2u);
  EXPECT_EQ(j["Entries"][0]["Chosen"], true);
  EXPECT_EQ(j["Entries"][0]["Metrics"]["R2"], 1.0);
  EXPECT_EQ(j["Entries"][0]["Runs"], 3);
  EXPECT_EQ(j["Entries"][1]["Failed"], true);
  EXPECT_EQ(j["Entries"][1]["Error"], "no program");
  EXPECT_TRUE(j["Entries"][1]["Score"].is_null());
  EXPECT_FALSE(leaderboard::Load("../x").ok());
}

TEST(LeaderboardTest, ScoresByTheChoiceMetric) {
  base::Dataset data;
  data.YTest = {1, 2, 3, 4};
  leaderboard::Collector c;
  c.TrainingStarted(data, false, 3);
  c.LearnerFinished({"_jsonlgr", "s_jsonlgr", kova::Status::Ok(), 0.9, 1, 0.1, {1, 2, 3, 3}});
  c.LearnerFinished({"_jsonnn", "s_jsonnn", kova::Status::Ok(), 0.8, 1, 0.1, {0.5, 2.5, 3, 3}});
  c.LearnerFinished({"_jsongp", "", kova::MakeError("no program"), -1, 1, 0.1, {}});
  base::TrainResult driven;
  driven.model_key = "s_jsonlgr";
  driven.scores = {{"rmse", 0.125}, {"r2", 0.75}};
  struct Case {
    std::string metric, choice;
    double lgr, nn;  // expected scores
  };
  const Case cases[] = {
      {"", "Forecastaccuracy", 0.9, 0.8},
      {"fa", "Forecastaccuracy", 0.9, 0.8},
      // The driver's figure first; the board's own for a learner the driver does not list.
      {"rmse", "rmse", 0.125, std::sqrt(1.5 / 4)},
      {"mae", "mae", 0.25, 0.5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.metric);
    auto j = leaderboard::ToJson("s_json", "s_jsonlgr", false, c.Entries(), k.metric, {driven});
    EXPECT_EQ(j["ChoiceMetric"], k.choice);
    EXPECT_EQ(j["Classification"], false);
    EXPECT_DOUBLE_EQ(j["Entries"][0]["Score"].get<double>(), k.lgr);
    EXPECT_DOUBLE_EQ(j["Entries"][1]["Score"].get<double>(), k.nn);
    EXPECT_TRUE(j["Entries"][2]["Score"].is_null());
  }
  // A classification board by its default metric keeps its old name.
  EXPECT_EQ(leaderboard::ToJson("s_json", "", true, {}, "accuracy")["ChoiceMetric"], "Accuracy");
}

}  // namespace
