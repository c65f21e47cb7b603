// The trees learner group through the real binary: opt-in by request key or setting.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::ordered_json;

// Steps and an interaction: a level that jumps at x1 = 5 and again where x2 > 4 too.
double Truth(double x1, double x2) { return 50 + 30 * (x1 > 5) + 20 * (x1 > 5 && x2 > 4); }
// 1 when exactly one of the two conditions holds: (9.5, 1) gives 1, while (2.5, 1) and (9.5, 6)
// give 0. Neither column decides the class alone.
int Label(double x1, double x2) { return (x1 > 5) != (x2 > 4) ? 1 : 0; }

std::string StepsCsv(int rows) {
  std::ostringstream os;
  os << "Date,x1,Sales,x2,Churn\n";
  for (int i = 0; i < rows; ++i) {
    // The pairs repeat after 13 * 11 = 143 rows, so the 160 rows used here hold every combination
    // at least once and all three Sales levels: 50, 80 and 100.
    const double x1 = (i * 7) % 13 + 0.5;
    const double x2 = (i * 5) % 11 * 0.75;
    os << "2024-01-" << (i % 28) + 1 << "," << x1 << "," << Truth(x1, x2) << "," << x2 << ","
       << Label(x1, x2) << "\n";
  }
  return os.str();
}

Json RecordOf(const std::string& body) {
  // A body without a line end fails here and is then parsed whole, as npos + 1 is 0. Invalid JSON
  // gives a discarded value instead of an exception.
  auto nl = body.find('\n');
  EXPECT_NE(nl, std::string::npos) << body;
  return Json::parse(body.substr(nl + 1), nullptr, false);
}

// Unlike the data file, the server is not part of the fixture: each test starts its own, since the
// settings differ.
class TreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Churn is a column like the others for the regression; x1, x2 and Sales carry it.
    dir_.Write("shop.csv", StepsCsv(160));
  }
  // extra is appended to the csvfile value, so it must begin with "&". A failed request gives an
  // empty string, which RecordOf then reports.
  std::string Train(const KovaServer& s, const std::string& extra) {
    auto r = s.Get("/training?csvfile=" + dir_.File("shop.csv") + extra);
    EXPECT_TRUE(r);
    return r ? r->body : "";
  }
  TempDir dir_;
};

TEST_F(TreesTest, TrainsRegistersAndPredictsOnRequest) {
  KovaServer server(dir_.path());
  struct Case {
    std::string query;
    std::string algo;
    std::string input;  // x1, (Sales or Churn), x2: the columns but the dependent one
    double want;
    bool probability;
  };
  // Inputs follow the header without Date and the target: x1, x2, Churn for Sales, but x1, Sales,
  // x2 for Churn. The third value of each row agrees with the formulas: "9.5,80,1" has x2 = 1,
  // hence Sales 80 and class 1.
  const Case cases[] = {
      {"&depvar=Sales&modelruns=2&learners=trees", "shop_jsonxgr", "9.5,6,0", Truth(9.5, 6), false},
      {"&depvar=Sales&modelruns=2&learners=trees", "shop_jsonxgr", "2.5,1,0", Truth(2.5, 1), false},
      {"&depvar=Churn&modelruns=2&classify=1&learners=trees", "shop_jsonxgc", "9.5,80,1", 1, true},
      {"&depvar=Churn&modelruns=2&classify=1&learners=trees", "shop_jsonxgc", "2.5,50,1", 0, true},
  };
  for (const auto& c : cases) {
    Json rec = RecordOf(Train(server, c.query));
    ASSERT_TRUE(rec.is_object()) << c.query;
    EXPECT_EQ(rec["Algo"], c.algo);
    EXPECT_GT(rec["Forecastaccuracy"].get<double>(), 0.9);
    auto p = server.Get("/sarvopredict?algokey=shop_json&inputdata=" + c.input);
    ASSERT_TRUE(p);
    Json ans = Json::parse(p->body, nullptr, false);
    ASSERT_TRUE(ans.is_object()) << p->body;
    EXPECT_EQ(ans["Algo"], c.algo);
    const double got = ans["Sarvoprediction"].get<double>();
    if (c.probability) {
      // A few drawn settings make soft probabilities: the class is what must be right.
      EXPECT_EQ(got > 0.5, c.want == 1) << got;
    } else {
      // A tenth of the level, so 90 to 110 for 100 and 45 to 55 for 50; neither range reaches the
      // neighbouring level of 80.
      EXPECT_NEAR(got, c.want, 0.1 * c.want);
    }
    EXPECT_EQ(ans.contains("Probability1"), c.probability);
    auto info = server.Get("/algoinfo?algokey=shop_json");
    ASSERT_TRUE(info);
    EXPECT_NE(info->body.find(c.algo), std::string::npos) << info->body;

    // The console's views know the trees like any other learner.
    auto board = server.Get("/leaderboard?algokey=shop_json");
    ASSERT_TRUE(board);
    Json b = Json::parse(board->body, nullptr, false);
    ASSERT_TRUE(b.is_object()) << board->body;
    // Each case trains again under the same key, and the board must show only the latest training,
    // with the one learner the trees group has for the task.
    ASSERT_EQ(b["Entries"].size(), 1u) << board->body;
    // The last three letters name the learner: "shop_jsonxgr" gives "_jsonxgr".
    EXPECT_EQ(b["Entries"][0]["Learner"], "_json" + c.algo.substr(c.algo.size() - 3));
    EXPECT_EQ(b["Entries"][0]["Chosen"], true);
    auto explained = server.Get("/explain?algokey=shop_json");
    ASSERT_TRUE(explained);
    Json e = Json::parse(explained->body, nullptr, false);
    ASSERT_TRUE(e.is_object()) << explained->body;
    EXPECT_EQ(e["Model"]["Kind"], "trees") << explained->body;
    EXPECT_GT(e["Model"]["Trees"].get<int>(), 0);
    EXPECT_EQ(e["Classify"], c.probability);
    // Five columns less Date and the target leave three inputs.
    EXPECT_EQ(e["Importance"].size(), 3u);
  }
}

// Both groups side by side, ranked by the requested metric.
TEST_F(TreesTest, GroupsTogetherUnderAChoiceMetric) {
  KovaServer server(dir_.path());
  Json rec = RecordOf(Train(server, "&depvar=Sales&modelruns=1&learners=default,trees&metric=rmse"));
  ASSERT_TRUE(rec.is_object());
  auto board = server.Get("/leaderboard?algokey=shop_json");
  ASSERT_TRUE(board);
  Json b = Json::parse(board->body, nullptr, false);
  ASSERT_TRUE(b.is_object()) << board->body;
  std::vector<std::string> learners;
  for (const auto& e : b["Entries"]) learners.push_back(e["Learner"]);
  // The entries are not sorted by score: the trees come last here although they win below.
  EXPECT_EQ(learners, (std::vector<std::string>{"_jsonlgr", "_jsongp", "_jsongb", "_jsonnn",
                                                "_jsonrdg", "_jsonxgr"}));
  // The steps defeat every smooth learner: the trees' error is the lowest.
  EXPECT_EQ(rec["Algo"], "shop_jsonxgr") << board->body;
  EXPECT_NE(server.Output().find("Runallxp metric rmse - shop_jsonxgr"), std::string::npos);
}

// The request key wins over the setting; a bad list is refused before any training.
TEST_F(TreesTest, SettingAndRequestKey) {
  KovaServer server(dir_.path(), {{"KOVA_LEARNERS", "trees"}});
  // No learners key is sent, so the setting decides.
  EXPECT_EQ(RecordOf(Train(server, "&depvar=Sales&modelruns=2"))["Algo"], "shop_jsonxgr");
  const std::string algo = RecordOf(Train(server, "&depvar=Sales&modelruns=1&learners=default"))["Algo"];
  // The shortened name matches both the regression and the classification trees.
  EXPECT_EQ(algo.find("_jsonxg"), std::string::npos) << algo;

  struct Bad {
    std::string path;
    std::string text;
    bool console;  // POSTed as the console does
  };
  // A trailing comma counts as an empty group. The plain routes answer with text and a line end,
  // the console route with a JSON object in which the quotes are escaped.
  const Bad bad[] = {
      {"/training?csvfile=" + dir_.File("shop.csv") + "&depvar=Sales&learners=forest",
       "learners: unknown learner group \"forest\" (known: default, trees, formulas)\n", false},
      {"/training?csvfile=" + dir_.File("shop.csv") + "&depvar=Sales&learners=trees,",
       "learners: empty learner group in \"trees,\" (known: default, trees, formulas)\n", false},
      {"/orveltraining?learners=forest",
       "learners: unknown learner group \"forest\" (known: default, trees, formulas)\n", false},
      {"/console/train?csvfile=" + dir_.File("shop.csv") + "&depvar=Sales&learners=forest",
       "{\"ERROR\":\"learners: unknown learner group \\\"forest\\\" (known: default, trees, formulas)\"}",
       true},
  };
  auto cli = server.Client();
  for (const auto& b : bad) {
    // The console's POST carries its own header and an empty body; the parameters stay in the
    // query.
    auto r = b.console ? cli->Post(b.path, httplib::Headers{{"X-Kova-Console", "1"}}, "", "text/plain")
                       : server.Get(b.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << b.path;
    EXPECT_EQ(r->body, b.text);
  }

  // A bad setting does not keep the server from starting: it shows at the first training request,
  // with the setting's name ahead of the usual message.
  KovaServer misconfigured(dir_.path(), {{"KOVA_LEARNERS", "default,forest"}});
  auto r = misconfigured.Get("/training?csvfile=" + dir_.File("shop.csv") + "&depvar=Sales");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body.rfind("KOVA_LEARNERS setting - learners: unknown learner group", 0), 0u)
      << r->body;
}

}  // namespace
