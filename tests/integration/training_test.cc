// Training and prediction end to end through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::ordered_json;

// The weights are what a trained model has to recover. Over the values LinearCsv makes, the result
// runs from 26.5 to 77.5, so the target is never zero and a relative error against it is always
// defined.
double Truth(double x1, double x2) { return 3 * x1 - 2 * x2 + 40; }

// A known linear relation with a date column first and the target in the middle.
std::string LinearCsv(int rows) {
  std::ostringstream os;
  os << "Date,x1,Sales,x2\n";
  for (int i = 0; i < rows; ++i) {
    // The two remainders step through 13 and 11 values, and a pair repeats only after 143 rows, so
    // 40 rows hold 40 different input pairs. Row 3 gives x1 = 8 + 0.5 = 8.5 and x2 = 4 * 0.75 = 3,
    // hence Sales = 25.5 - 6 + 40 = 59.5.
    double x1 = (i * 7) % 13 + 0.5;
    double x2 = (i * 5) % 11 * 0.75;
    os << "2024-01-" << (i % 28) + 1 << "," << x1 << "," << Truth(x1, x2) << "," << x2 << "\n";
  }
  return os.str();
}

// The answer is the request echo, a line end, then the record.
Json RecordOf(const std::string& body) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. Without a line end nl is npos, nl + 1 wraps to 0 and the whole body is
  // parsed. Parsing has exceptions turned off: bad text yields a discarded value, which callers
  // catch with is_object().
  auto nl = body.find('\n');
  EXPECT_NE(nl, std::string::npos) << body;
  return Json::parse(body.substr(nl + 1), nullptr, false);
}

// gtest builds a new fixture for each test, so no test sees models, deployments or registrations
// left by another.
class TrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("sales.csv", LinearCsv(40));
    server_ = std::make_unique<KovaServer>(dir_.path());
  }
  // Declared before server_, so it is destroyed after it: the directory outlives the server object
  // that works in it.
  TempDir dir_;
  std::unique_ptr<KovaServer> server_;
};

TEST_F(TrainingTest, TrainsStoresAndPredicts) {
  // The column is "Sales" in the file and "sales" here: the match ignores case, and the record
  // repeats the name as it was sent.
  auto r = server_->Get("/training?csvfile=" + dir_.File("sales.csv") + "&depvar=sales&modelruns=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Json rec = RecordOf(r->body);
  ASSERT_TRUE(rec.is_object()) << r->body;
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the text, so the comparison below also fixes their
  // order in the answer. The default json type would sort them.
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Algokey", "Algo", "DependentVariable",
                                            "Forecastaccuracy", "Filename", "Fieldnames",
                                            "TestResultsFile", "Deployed", "DeployedTo", "Created"}));
  EXPECT_EQ(rec["Algokey"], "sales_json");
  // Which learner wins is left open: only the key at the start of the name is checked, and the
  // rest of the test uses the name the answer gave.
  const std::string algo = rec["Algo"];
  EXPECT_EQ(algo.rfind("sales_json", 0), 0u);
  EXPECT_EQ(rec["DependentVariable"], "sales");
  EXPECT_EQ(rec["Fieldnames"], "Date,x1,x2");
  EXPECT_EQ(rec["TestResultsFile"], "./models/sales_json_predictions.csv");
  EXPECT_EQ(rec["DeployedTo"], "Local Machine Models Folder");
  EXPECT_GT(rec["Forecastaccuracy"].get<double>(), 0.9);

  // Files: sealed model, description file (same text as the answer), test results.
  struct stat st{};
  EXPECT_EQ(stat(dir_.File("models/" + algo).c_str(), &st), 0);
  std::string info = kovatest::ReadAll(dir_.File("models/sales_json_.info"));
  // Compared as text, not as parsed JSON, so spacing and key order must agree as well.
  EXPECT_EQ(info, r->body.substr(r->body.find('\n') + 1));
  std::string results = kovatest::ReadAll(dir_.File("models/sales_json_predictions.csv"));
  EXPECT_EQ(results.rfind("Date,x1,x2,Actuals,Predicted\n", 0), 0u) << results;
  // One header line plus the test rows: a quarter of the 40 rows is held out, which makes 10.
  EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 1 + 10);
  EXPECT_EQ(stat(dir_.File("kova.db").c_str(), &st), 0);

  // Prediction of one row, also after a restart of the service.
  for (int round = 0; round < 2; ++round) {
    // %2C is an encoded comma. The values follow Fieldnames without the leading Date, so x1 = 4.5
    // and x2 = 2.25.
    auto p = server_->Get("/sarvopredict?algokey=sales_json&inputdata=4.5%2C2.25");
    ASSERT_TRUE(p);
    Json ans = Json::parse(p->body, nullptr, false);
    ASSERT_TRUE(ans.is_object()) << p->body;
    EXPECT_EQ(ans["Algo"], algo);
    EXPECT_EQ(ans["Usedeploy"], 0);
    // The expected value is 13.5 - 4.5 + 40 = 49, and 5 percent of it allows an error of 2.45 for
    // whichever learner won.
    EXPECT_NEAR(ans["Sarvoprediction"].get<double>(), Truth(4.5, 2.25), 0.05 * Truth(4.5, 2.25));
    // The second round asks a process that has trained nothing itself, so its answer must come
    // from what the first one stored in the directory.
    server_ = std::make_unique<KovaServer>(dir_.path());
  }
}

TEST_F(TrainingTest, DeployModes) {
  struct Case {
    int deploy;
    std::string deployed_to;
    bool copied;
  };
  // The order matters. The same learner may win both trainings and give the same file name, so the
  // case that must leave no copy runs before the one that makes it. The value 7 is accepted and
  // repeated in the record, but deploys nowhere.
  const Case cases[] = {
      {7, "", false},
      {1, "Local Machine Deploy Folder", true},
  };
  for (const auto& c : cases) {
    auto r = server_->Get("/training?csvfile=" + dir_.File("sales.csv") +
                          "&depvar=Sales&modelruns=1&deploy=" + std::to_string(c.deploy));
    ASSERT_TRUE(r);
    Json rec = RecordOf(r->body);
    ASSERT_TRUE(rec.is_object()) << r->body;
    EXPECT_EQ(rec["DeployedTo"], c.deployed_to);
    EXPECT_EQ(rec["Deployed"], c.deploy);
    struct stat st{};
    // stat returns 0 when the file exists, so the comparison turns it into a bool that must equal
    // the case's expectation in both directions.
    EXPECT_EQ(stat(dir_.File("deploy/" + rec["Algo"].get<std::string>()).c_str(), &st) == 0, c.copied);
    if (c.copied) {
      auto p = server_->Get("/sarvopredict?algokey=sales_json&inputdata=1,1&usedeploy=1");
      ASSERT_TRUE(p);
      EXPECT_NE(p->body.find("\"Usedeploy\": 1"), std::string::npos) << p->body;
    }
  }
}

TEST_F(TrainingTest, PredictionEdgeCases) {
  auto r = server_->Get("/training?csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=1");
  ASSERT_TRUE(r);
  // Twice-encoded commas arrive as %2C and are decoded once more.
  auto twice = server_->Get("/sarvopredict?algokey=sales_json&inputdata=4.5%252C2.25");
  auto once = server_->Get("/sarvopredict?algokey=sales_json&inputdata=4.5,2.25");
  ASSERT_TRUE(twice && once);
  // Exact equality is right here: both requests must reach the same model with the same two
  // numbers.
  EXPECT_EQ(Json::parse(twice->body)["Sarvoprediction"], Json::parse(once->body)["Sarvoprediction"]);
  // Inputs that are not the model's: whichever learner won, the error names the
  // value's position and the count the model takes.
  struct Bad {
    std::string input, body_end;
  };
  // Only the end of the answer is listed, since the text before it may differ with the learner.
  // The model takes two inputs, so "abc" fails at position 2 and the extra 1 at position 3.
  for (const Bad& b : std::vector<Bad>{
           {"4.5,abc", "Error: input value 2 (\"abc\") is not a number; the model takes 2 input values"},
           {"4.5%2C2.25%2C1", " - input value 3 is beyond the model's 2 inputs"},
       }) {
    auto p = server_->Get("/sarvopredict?algokey=sales_json&inputdata=" + b.input);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    // Guards the subtraction below: with a body shorter than the expected end, the unsigned
    // difference would wrap and substr would throw.
    ASSERT_GE(p->body.size(), b.body_end.size()) << p->body;
    EXPECT_EQ(p->body.substr(p->body.size() - b.body_end.size()), b.body_end) << p->body;
  }
  // Never trained: an error text naming the description file.
  auto unknown = server_->Get("/sarvopredict?algokey=nothing_json&inputdata=1,2");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(unknown->body.rfind("{Error: Cannot read algo file - ", 0), 0u) << unknown->body;
  EXPECT_NE(unknown->body.find("nothing_json"), std::string::npos) << unknown->body;
  // Never deployed: the learner's error text.
  auto undeployed = server_->Get("/sarvopredict?algokey=sales_json&inputdata=1,2&usedeploy=1");
  ASSERT_TRUE(undeployed);
  EXPECT_FALSE(undeployed->body.empty());
  EXPECT_EQ(undeployed->body.find("Sarvoprediction"), std::string::npos);
  // A key leading outside the models folder is refused.
  auto escape = server_->Get("/sarvopredict?algokey=..%2F..%2Fetc%2Fpasswd&inputdata=1,2");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->body.find("Sarvoprediction"), std::string::npos);
  // A non-integer usedeploy: 400 with the text twice.
  auto bad = server_->Get("/sarvopredict?algokey=sales_json&usedeploy=x");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The two copies are separated by one line end and none follows the second, so the whole body
  // can be compared.
  EXPECT_EQ(bad->body, "strconv.Atoi: parsing \"x\": invalid syntax\nstrconv.Atoi: parsing \"x\": invalid syntax");
}

// A 0/1 target that x1 > x2 decides.
std::string ClassCsv(int rows) {
  std::ostringstream os;
  os << "Date,x1,x2,Label\n";
  for (int i = 0; i < rows; ++i) {
    // x1 always ends in .5 and x2 in .25, so the two are never equal and every label is clear. Row
    // 30 has 2.5 against 7.25 and gets 0, row 31 has 9.5 against 1.25 and gets 1, so the last
    // quarter of 40 rows holds both classes.
    double x1 = (i * 7) % 13 + 0.5, x2 = (i * 5) % 11 + 0.25;
    os << "2024-02-" << (i % 28) + 1 << "," << x1 << "," << x2 << "," << (x1 > x2 ? 1 : 0) << "\n";
  }
  return os.str();
}

TEST_F(TrainingTest, ChoiceMetricIsCheckedLoggedAndUsed) {
  dir_.Write("cls.csv", ClassCsv(40));
  struct Case {
    std::string file, depvar, metric;
    int classify;
    int status;
    std::string log;  // what the log holds after the request
  };
  // An empty metric leaves the key out of the request, and the log then shows regression's
  // default, fa. Each task refuses a metric that belongs to the other, and for those cases the log
  // text is also the answer's body.
  const Case cases[] = {
      {"sales.csv", "Sales", "r2", 0, 200, "Runallxp metric r2 - sales_jsonrdg: "},
      {"sales.csv", "Sales", "", 0, 200, "Runallxp metric fa - sales_jsonrdg: "},
      {"cls.csv", "Label", "auc", 1, 200, "Runall Logisticregression metric auc - cls_jsonnn: "},
      {"sales.csv", "Sales", "auc", 0, 400,
       "Error: unknown metric \"auc\" for regression - choose one of fa, r2, rmse, mae"},
      {"cls.csv", "Label", "r2", 1, 400,
       "Error: unknown metric \"r2\" for classification - choose one of accuracy, logloss, auc"},
  };
  for (const Case& c : cases) {
    auto r = server_->Get("/training?csvfile=" + dir_.File(c.file) + "&depvar=" + c.depvar +
                          "&modelruns=1&classify=" + std::to_string(c.classify) +
                          (c.metric.empty() ? "" : "&metric=" + c.metric));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.metric;
    EXPECT_NE(server_->Output().find(c.log), std::string::npos) << c.metric;
    if (c.status == 400) {
      EXPECT_EQ(r->body, c.log + "\n");
      continue;
    }
    Json rec = RecordOf(r->body);
    ASSERT_TRUE(rec.is_object()) << r->body;
    // The field keeps its name and stays in the record whichever metric ranked the models.
    EXPECT_TRUE(rec.contains("Forecastaccuracy"));
  }
  // Nothing was trained for the refused requests: the last models are the classifier's.
  struct stat st{};
  EXPECT_EQ(stat(dir_.File("models/cls_jsonnn").c_str(), &st), 0);

  // A classification network answers both classes' probabilities.
  dir_.Write("models/clsnet_json_.info",
             Json{{"Algokey", "clsnet_json"}, {"Algo", "cls_jsonnn"}}.dump(4));
  // The description file just written points a new key at the network saved by the auc training,
  // so the network answers here even if another classifier won cls_json.
  auto p = server_->Get("/sarvopredict?algokey=clsnet_json&inputdata=9.5,1.25");
  ASSERT_TRUE(p);
  Json ans = Json::parse(p->body, nullptr, false);
  ASSERT_TRUE(ans.is_object()) << p->body;
  const double p1 = ans["Probability1"].get<double>();
  EXPECT_EQ(ans["Sarvoprediction"].get<double>(), p1);
  // The test repeats the subtraction in double, so equality holds only if the answer carries its
  // numbers without rounding them for display.
  EXPECT_EQ(ans["Probability0"].get<double>(), 1.0 - p1);
  // A confident network may saturate to exactly 0 or 1.
  EXPECT_GE(p1, 0);
  EXPECT_LE(p1, 1);
}

TEST_F(TrainingTest, TimeBudgetIsCheckedAndLeavesEveryLearnerItsFirstRun) {
  const std::string query =
      "/training?csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=4&timebudget=";
  // These cover text, zero, a negative, values that are not finite, a number that is too large, a
  // leading space (%20), a unit and an unfinished hex prefix. All must get the same message.
  for (const std::string bad : {"soon", "0", "-2", "nan", "inf", "1e10", "%205", "5s", "0x"}) {
    auto r = server_->Get(query + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->body.rfind("timebudget must be a number of seconds above 0", 0), 0u) << r->body;
  }
  EXPECT_NE(server_->Output().find("ERROR [training - timebudget must be a number"),
            std::string::npos);
  struct stat st{};
  // Has to come before the valid request below, which writes this very file.
  EXPECT_NE(stat(dir_.File("models/sales_json_.info").c_str(), &st), 0);  // nothing trained

  // A budget spent at once: every learner makes its first run only.
  auto r = server_->Get(query + "0.000001");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Json rec = RecordOf(r->body);
  ASSERT_TRUE(rec.is_object()) << r->body;
  std::string keys;
  // Joined in the order of the answer: a training cut short by its budget returns the same ten
  // fields as a full one.
  for (const auto& [k, v] : rec.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "Algokey,Algo,DependentVariable,Forecastaccuracy,Filename,Fieldnames,TestResultsFile,"
            "Deployed,DeployedTo,Created,");
  auto board = server_->Get("/leaderboard?algokey=sales_json");
  ASSERT_TRUE(board);
  const Json entries = Json::parse(board->body, nullptr, false)["Entries"];
  // One entry for each of the five learners of the default group, so the spent budget dropped none
  // of them.
  ASSERT_EQ(entries.size(), 5u) << board->body;
  for (const auto& e : entries) {
    EXPECT_EQ(e["Runs"], 1) << e.dump();
    EXPECT_NE(server_->Output().find("Runallxp " + e["Learner"].get<std::string>() +
                                     " made 1 of 4 runs in the time budget"),
              std::string::npos);
  }
  // Without a budget every run is made.
  ASSERT_TRUE(server_->Get("/training?csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=2"));
  // The new training replaces the entries under the same key: Runs goes from 1 to 2.
  for (const auto& e : Json::parse(server_->Get("/leaderboard?algokey=sales_json")->body)["Entries"]) {
    EXPECT_EQ(e["Runs"], 2) << e.dump();
  }
}

// A seed draws every setting from it: the same request trains the same models.
TEST_F(TrainingTest, SeedIsCheckedAndRepeatsTheTraining) {
  const std::string query =
      "/training?csvfile=" + dir_.File("sales.csv") + "&depvar=Sales&modelruns=2&seed=";
  // The long number has 20 digits, one over the limit. Signs, fractions, exponents and a leading
  // space (%20) are refused too.
  for (const std::string bad : {"x", "-1", "1.5", "12345678901234567890", "%201", "1e3"}) {
    auto r = server_->Get(query + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->body.rfind("seed must be a whole number of at most 19 digits", 0), 0u) << r->body;
  }
  // Scores of every learner and the record, without the times that change per request.
  auto trained = [&](const std::string& seed) {
    auto r = server_->Get(query + seed);
    EXPECT_TRUE(r && r->status == 200);
    Json rec = RecordOf(r ? r->body : "");
    // The creation time differs between two trainings even when the models are equal.
    rec.erase("Created");
    Json board = Json::parse(server_->Get("/leaderboard?algokey=sales_json")->body, nullptr, false);
    Json scores = Json::array();
    // Only the fields that a seed must repeat are copied from each entry.
    for (auto& e : board["Entries"]) scores.push_back({e["Learner"], e["Score"], e["Metrics"], e["Runs"]});
    return std::make_pair(rec.dump(), scores.dump());
  };
  const auto first = trained("42");
  // Shows that the score list is filled, so the equality below does not merely compare two empty
  // lists.
  EXPECT_NE(first.second.find("_jsongp"), std::string::npos) << first.second;
  EXPECT_EQ(trained("42"), first);
  // Without this check a server that ignored the seed and always drew the same settings would
  // pass. Only the scores must differ; the record is not compared.
  EXPECT_NE(trained("43").second, first.second);
}

TEST_F(TrainingTest, MissingDependentVariable) {
  auto r = server_->Get("/training?csvfile=" + dir_.File("sales.csv") + "&depvar=Nope&modelruns=1");
  ASSERT_TRUE(r);
  // The status is left unchecked; the error text stands after the echo, hence find and not a
  // comparison from the start.
  EXPECT_NE(r->body.find("{Error: No data - check if dependent variable exists. "), std::string::npos);
  EXPECT_NE(r->body.find("Dependent variable not found}"), std::string::npos) << r->body;
}

}  // namespace
