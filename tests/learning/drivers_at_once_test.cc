// Both training drivers with their learners at once and one after another: the same
// choice, scores, predictions and log order for a fixed seed; a spent time budget
// leaves every learner its first run and the record as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/learner_pool.h"
#include "base/observer.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "learning/pipeline.h"
#include "support/csv_sets.h"
#include "support/temp_dir.h"

namespace {

using kovatest::ClassCsv;
using kovatest::RegressionCsv;

struct Trained {
  std::string model_key;
  std::vector<std::string> keys;
  std::vector<double> accuracies;
  std::vector<int> runs;
  std::string predictions;  // the test-results file
  std::vector<std::string> learner_order;  // whose lines the log shows, runs of one collapsed
  std::vector<std::string> lines;
};

// Which learner printed a console line, by the texts only that learner prints.
std::string LearnerOf(const std::string& line) {
  const std::pair<const char*, const char*> marks[] = {
      {"Sub-Model ", "lgr"},      {"Run MAPE - ", "gp"},           {"Rungb MAPE - ", "gb"},
      {"Run neuralkov - MODEL", "nn"}, {"Run ridge - Sub-Model", "rdg"},
      {"...Analysing Model", "lgt"}};
  std::string who;
  for (const auto& [mark, name] : marks) {
    if (line.find(mark) != std::string::npos) who = name;
  }
  return who;  // ridge's lines also hold "Sub-Model ": its mark comes later
}

class DriversAtOnceTest : public kovatest::InTempDirTest {
 protected:
  void TearDown() override {
    ::unsetenv(base::kTrainingThreadsEnv);
    kovatest::InTempDirTest::TearDown();
  }

  Trained Train(bool classify, const std::string& threads, int modelruns,
                const base::TimeBudget* budget = nullptr) {
    ::setenv(base::kTrainingThreadsEnv, threads.c_str(), 1);
    Trained t;
    kova::log::ConsoleRecorder recorder;
    learning::TrainingPlan plan;
    plan.task = classify ? base::Task::kClassification : base::Task::kRegression;
    plan.filename = dir_.File(classify ? "label.csv" : "sales.csv");
    plan.depvar = classify ? "label" : "sales";
    plan.modelruns = modelruns;
    plan.metric = classify ? modelscore::Metric::kAccuracy : modelscore::Metric::kFa;
    plan.seed = 11;
    plan.budget = budget;
    const base::DriverResult r = learning::Train(plan);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    t.model_key = r.model_key;
    for (const auto& l : r.learners) {
      t.keys.push_back(l.model_key);
      t.accuracies.push_back(l.accuracy);
      t.runs.push_back(l.runs_done);
    }
    t.predictions = kovatest::ReadAll("models/" + r.algokey + "_predictions.csv");
    for (const auto& line : recorder.lines()) {
      t.lines.push_back(line.text);
      const std::string who = LearnerOf(line.text);
      if (!who.empty() && (t.learner_order.empty() || t.learner_order.back() != who)) {
        t.learner_order.push_back(who);
      }
    }
    return t;
  }
};

TEST_F(DriversAtOnceTest, AtOnceGivesWhatInTurnGives) {
  dir_.Write("sales.csv", RegressionCsv(40));
  dir_.Write("label.csv", ClassCsv(60));
  struct Case {
    bool classify;
    std::vector<std::string> order;
  };
  for (const Case& c : {Case{false, {"lgr", "gp", "gb", "nn", "rdg"}}, Case{true, {"lgt", "nn"}}}) {
    SCOPED_TRACE(c.classify);
    const Trained in_turn = Train(c.classify, "1", 2);
    const Trained at_once = Train(c.classify, "4", 2);
    EXPECT_FALSE(in_turn.model_key.empty());
    EXPECT_EQ(at_once.model_key, in_turn.model_key);
    EXPECT_EQ(at_once.keys, in_turn.keys);
    EXPECT_EQ(at_once.accuracies, in_turn.accuracies);
    EXPECT_EQ(at_once.runs, in_turn.runs);
    EXPECT_FALSE(in_turn.predictions.empty());
    EXPECT_EQ(at_once.predictions, in_turn.predictions);
    // Each learner's lines together, in table order, whichever way they ran.
    EXPECT_EQ(in_turn.learner_order, c.order);
    EXPECT_EQ(at_once.learner_order, c.order);
  }
  // Boosting numbers its runs on from the programs' runs, run at once or not.
  const Trained at_once = Train(false, "4", 3);
  bool numbered = false;
  for (const auto& l : at_once.lines) {
    numbered = numbered || l.find("Best Parameters: 4 of 6 Models") != std::string::npos;
  }
  EXPECT_TRUE(numbered);
}

TEST_F(DriversAtOnceTest, SpentBudgetLeavesEveryLearnerOneRun) {
  dir_.Write("sales.csv", RegressionCsv(40));
  dir_.Write("label.csv", ClassCsv(60));
  // A clock already past the budget: only first runs happen.
  auto now = std::chrono::steady_clock::now();
  const base::TimeBudget budget = base::TimeBudget::From(1, [&now] { return now; });
  now += std::chrono::seconds(5);
  for (const bool classify : {false, true}) {
    for (const std::string threads : {"1", "2"}) {
      SCOPED_TRACE(threads);
      const Trained t = Train(classify, threads, 4, &budget);
      ASSERT_FALSE(t.runs.empty());
      for (size_t i = 0; i < t.runs.size(); ++i) EXPECT_EQ(t.runs[i], 1) << t.keys[i];
      bool logged = false;
      for (const auto& l : t.lines) {
        logged = logged || l.find(" made 1 of 4 runs in the time budget") != std::string::npos;
      }
      EXPECT_TRUE(logged);
      // The one run is itself cut short between its steps.
      if (!classify) {
        for (const char* cut : {"Run - generations: 1 of ", "dogb - rounds: 1 of ",
                                "MODEL 1 - epochs: 1 of "}) {
          bool seen = false;
          for (const auto& l : t.lines) seen = seen || l.find(cut) != std::string::npos;
          EXPECT_TRUE(seen) << cut;
        }
      }
      kova::json::Json rec;
      const std::string algokey = classify ? "label_json" : "sales_json";
      ASSERT_TRUE(kova::json::Parse(kovatest::ReadAll("models/" + algokey + "_.info"), rec));
      std::string keys;
      for (auto it = rec.begin(); it != rec.end(); ++it) keys += it.key() + ",";
      EXPECT_EQ(keys, classify ? "Algokey,Algo,Forecastaccuracy,DependentVariable,Filename,"
                                 "Fieldnames,TestResultsFile,Deployed,DeployedTo,Created,"
                               : "Algokey,Algo,DependentVariable,Forecastaccuracy,Filename,"
                                 "Fieldnames,TestResultsFile,Deployed,DeployedTo,Created,");
    }
  }
}

}  // namespace
