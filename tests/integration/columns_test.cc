// Column kinds and the rows that choose, through the real binary: a file with text
// categories, a date, blanks, a constant and a naming column trains, keeps its input
// schema with the model and predicts from the file's own kind of values; the choice
// is made on validation rows unless KOVA_SELECTION=test.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::ordered_json;

std::string AfterEcho(const std::string& body) {
  auto nl = body.find('\n');
  return nl == std::string::npos ? body : body.substr(nl + 1);
}

// y = 10 by colour (red 0, green 10, blue 20) + 2x + a winter bonus of 5; a blank
// colour now and then, a constant text and a text per row.
std::string ShopCsv(int rows) {
  std::ostringstream os;
  os << "id,colour,x,when,shop,ticket,y\n";
  const char* colours[] = {"red", "green", "blue"};
  for (int i = 0; i < rows; ++i) {
    const int c = (i * 7) % 3;
    const int x = (i * 5) % 11;
    const int month = 1 + (i * 5) % 12;
    const bool winter = month <= 2 || month == 12;
    os << i << "," << (i % 13 == 6 ? "" : colours[c]) << "," << (i % 17 == 3 ? "NA" : std::to_string(x))
       << ",2024-" << (month < 10 ? "0" : "") << month << "-1" << (i % 9) << ",Main St,T" << 1000 + i
       << "," << 10 * c + 2 * x + (winter ? 5 : 0) << "\n";
  }
  return os.str();
}

// A class by a text level and a number, written as the two labels given.
std::string ChurnCsv(int rows, const char* no = "0", const char* yes = "1", const char* third = nullptr) {
  std::ostringstream os;
  os << "id,plan,usage,churn\n";
  const char* plans[] = {"basic", "plus", "pro"};
  for (int i = 0; i < rows; ++i) {
    const int p = (i * 5) % 3;
    const int usage = (i * 7) % 10;
    const char* label = third != nullptr && i % 10 == 0 ? third : (p == 0) != (usage > 7) ? yes : no;
    os << i << "," << plans[p] << "," << usage << "," << label << "\n";
  }
  return os.str();
}

class ColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("shop.csv", ShopCsv(240));
    dir_.Write("churn.csv", ChurnCsv(200));
    dir_.Write("labels.csv", ChurnCsv(200, "stay", "leave"));
    dir_.Write("numbered.csv", ChurnCsv(200, "1", "2"));
    dir_.Write("three.csv", ChurnCsv(200, "stay", "leave", "paused"));
  }
  TempDir dir_;
};

TEST_F(ColumnsTest, TextDateAndBlankColumnsTrainKeepTheirSchemaAndPredict) {
  KovaServer server(dir_.path());
  auto r = server.Get("/training?csvfile=shop.csv&depvar=y&modelruns=2&seed=4&split=shuffle");
  ASSERT_TRUE(r);
  Json rec = Json::parse(AfterEcho(r->body), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << r->body;
  // What a prediction sends: the kept inputs as the file names them.
  EXPECT_EQ(rec["Fieldnames"], "id,colour,x,when");
  const Json& schema = rec["Inputschema"];
  ASSERT_EQ(schema.size(), 3u) << rec.dump();
  EXPECT_EQ(schema[0]["Kind"], "category");
  EXPECT_EQ(schema[0]["Missing"], true);
  EXPECT_EQ(schema[0]["Categories"].size(), 3u);
  EXPECT_EQ(schema[1]["Kind"], "number");
  EXPECT_EQ(schema[2]["Kind"], "date");
  const std::string log = server.Output();
  EXPECT_NE(log.find("Column shop: left out, every training row holds the same text"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Column ticket: left out"), std::string::npos) << log;

  // Known and unseen levels, blanks and dates all predict; a number column's text does not.
  struct Case {
    std::string inputs;
    bool answers;
  };
  const Case cases[] = {{"blue,3,2024-01-15", true},  {"green,NA,2024-06-11", true},
                        {"purple,4,2024-07-01", true}, {",,", true},
                        {"red,many,2024-01-01", false}, {"red,1", false}};
  for (const Case& c : cases) {
    auto p = server.Get("/sarvopredict?algokey=shop_json&inputdata=" + c.inputs);
    ASSERT_TRUE(p) << c.inputs;
    Json ans = Json::parse(p->body, nullptr, false);
    EXPECT_EQ(ans.is_object() && ans.contains("Sarvoprediction"), c.answers) << c.inputs << " " << p->body;
  }
  auto batch = server.Client()->Post("/sarvopredictbatch?algokey=shop_json",
                                     "blue,3,2024-01-15\nred,x,\n", "text/csv");
  ASSERT_TRUE(batch);
  Json answers = Json::parse(batch->body, nullptr, false);
  ASSERT_TRUE(answers.is_array()) << batch->body;
  ASSERT_EQ(answers.size(), 2u);
  auto one = Json::parse(server.Get("/sarvopredict?algokey=shop_json&inputdata=blue,3,2024-01-15")->body);
  EXPECT_EQ(answers[0], one["Sarvoprediction"]);
  EXPECT_TRUE(answers[1].is_object());

  // The JSON API takes the same kinds of values: text, a date, null for a blank, an
  // unseen level; it answers what "/sarvopredict" answers for the same row.
  auto api = server.Client()->Post(
      "/api/v1/models/shop_json/predict",
      R"({"records": [{"colour": "blue", "x": 3, "when": "2024-01-15"},
                      {"colour": null, "x": null, "when": null},
                      {"colour": "purple", "x": 4, "when": "2024-07-01"}]})",
      "application/json");
  ASSERT_TRUE(api);
  ASSERT_EQ(api->status, 200) << api->body;
  const Json predicted = Json::parse(api->body)["predictions"];
  ASSERT_EQ(predicted.size(), 3u);
  const char* same_rows[] = {"blue,3,2024-01-15", ",,", "purple,4,2024-07-01"};
  for (size_t i = 0; i < 3; ++i) {
    auto p = Json::parse(server.Get(std::string("/sarvopredict?algokey=shop_json&inputdata=") + same_rows[i])->body);
    EXPECT_NEAR(predicted[i].get<double>(), p["Sarvoprediction"].get<double>(), 1e-3) << same_rows[i];
  }
  auto bad = server.Client()->Post("/api/v1/models/shop_json/predict",
                                   R"({"records": [{"colour": "red", "x": "many", "when": "2024-01-01"}]})",
                                   "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << bad->body;

  // The schema and the features it makes are readable with the explanation.
  auto ex = Json::parse(server.Get("/explain?algokey=shop_json")->body, nullptr, false);
  ASSERT_TRUE(ex.is_object());
  EXPECT_EQ(ex["Inputs"], Json::array({"colour", "x", "when"}));
  EXPECT_EQ(ex["Inputschema"], schema);
  EXPECT_EQ(ex["Features"].size(), 3u + 1u + 1u + 3u) << ex.dump();
}

TEST_F(ColumnsTest, ValidationRowsChooseAndTheBoardShowsOneFigurePerModel) {
  KovaServer server(dir_.path());
  auto r = server.Get("/training?csvfile=churn.csv&depvar=churn&modelruns=3&classify=1&seed=2"
                      "&split=stratified");
  ASSERT_TRUE(r);
  Json rec = Json::parse(AfterEcho(r->body), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << r->body;
  EXPECT_NE(server.Output().find("validation rows held out of 150 training rows"), std::string::npos)
      << server.Output();
  Json board = Json::parse(kovatest::ReadAll(dir_.File("leaderboard/churn_json.json")), nullptr, false);
  ASSERT_TRUE(board.is_object());
  EXPECT_EQ(board["ChoiceRows"], "validation");
  for (const Json& e : board["Entries"]) {
    if (e["Failed"].get<bool>()) continue;
    // Scored at the one 0.5 boundary: the score is the accuracy column.
    EXPECT_DOUBLE_EQ(e["Score"].get<double>(), e["Metrics"]["Accuracy"].get<double>()) << e.dump();
    EXPECT_TRUE(e["ValidationScore"].is_number()) << e.dump();
    if (e["Chosen"].get<bool>()) {
      EXPECT_NEAR(rec["Forecastaccuracy"].get<double>(), e["Score"].get<double>(), 5e-4);
    }
  }
}

TEST_F(ColumnsTest, SelectionOnTheTestRowsIsTheOldChoice) {
  KovaServer server(dir_.path(), {{"KOVA_SELECTION", "test"}});
  auto r = server.Get("/training?csvfile=churn.csv&depvar=churn&modelruns=2&classify=1&seed=2");
  ASSERT_TRUE(r);
  EXPECT_NE(AfterEcho(r->body).find("\"Algokey\": \"churn_json\""), std::string::npos) << r->body;
  EXPECT_EQ(server.Output().find("validation rows"), std::string::npos);
  Json board = Json::parse(kovatest::ReadAll(dir_.File("leaderboard/churn_json.json")), nullptr, false);
  ASSERT_TRUE(board.is_object());
  EXPECT_FALSE(board.contains("ChoiceRows"));
}

TEST_F(ColumnsTest, TwoLabelsAsWrittenTrainAndAnswerTheirClass) {
  KovaServer server(dir_.path());
  struct Case {
    std::string file;
    std::vector<std::string> classes;  // class 0 first
  };
  const Case cases[] = {{"labels", {"leave", "stay"}}, {"numbered", {"1", "2"}}};
  for (const Case& c : cases) {
    auto r = server.Get("/training?csvfile=" + c.file + ".csv&depvar=churn&modelruns=2&classify=1&seed=3");
    ASSERT_TRUE(r);
    Json rec = Json::parse(AfterEcho(r->body), nullptr, false);
    ASSERT_TRUE(rec.is_object()) << r->body;
    EXPECT_EQ(rec["Classes"], Json(c.classes));
    auto p = server.Get("/sarvopredict?algokey=" + c.file + "_json&inputdata=basic,2");
    ASSERT_TRUE(p);
    Json ans = Json::parse(p->body, nullptr, false);
    ASSERT_TRUE(ans.is_object()) << p->body;
    const double p1 = ans["Probability1"].get<double>();
    EXPECT_EQ(ans["Class"], c.classes[p1 >= 0.5 ? 1 : 0]) << p->body;
    EXPECT_DOUBLE_EQ(ans["Probabilities"][c.classes[1]].get<double>(), p1);
  }
  // A 0/1 target answers as it always did.
  ASSERT_TRUE(server.Get("/training?csvfile=churn.csv&depvar=churn&modelruns=2&classify=1&seed=3"));
  Json plain = Json::parse(server.Get("/sarvopredict?algokey=churn_json&inputdata=basic,2")->body);
  EXPECT_FALSE(plain.contains("Class"));
  EXPECT_TRUE(plain.contains("Probability1"));
  // More than two labels are refused with what the file holds.
  auto three = server.Get("/training?csvfile=three.csv&depvar=churn&modelruns=1&classify=1");
  ASSERT_TRUE(three);
  EXPECT_NE(three->body.find("classification needs two classes in churn, it holds 3: leave, paused, stay"),
            std::string::npos)
      << three->body;
}

}  // namespace
