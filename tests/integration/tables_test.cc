// Tables as people write them, through the real binary: separators, marks, missing
// cells, the "idcolumn", "ignore" and "split" keys, and test parts that cannot judge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::ordered_json;

constexpr const char* kNoData = "{Error: No data - check if dependent variable exists. ";

std::string AfterEcho(const std::string& body) {
  auto nl = body.find('\n');
  return nl == std::string::npos ? body : body.substr(nl + 1);
}

// y = 3a - 2b + 5 in a semicolon file with a mark, CRLF, no identifier column, a
// column to ignore and missing input cells.
std::string SemicolonCsv(int rows) {
  std::ostringstream os;
  os << "\xEF\xBB\xBF" << "a;note;y;b\r\n";
  for (int i = 0; i < rows; ++i) {
    const double a = (i * 7) % 13, b = (i * 5) % 11;
    os << (i % 9 == 4 ? "NA" : std::to_string(a)) << ";\"n;" << i << "\";" << 3 * a - 2 * b + 5
       << ";" << (i % 10 == 3 ? "" : std::to_string(b)) << "\r\n";
  }
  return os.str();
}

// Sorted by its target: the last quarter holds only zeros (and one class).
std::string SortedCsv(int rows) {
  std::ostringstream os;
  os << "id,x,y\n";
  for (int i = 0; i < rows; ++i) os << "r" << i << "," << i << "," << (i < rows / 2 ? 1 : 0) << "\n";
  return os.str();
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("semi.csv", SemicolonCsv(60));
    dir_.Write("sorted.csv", SortedCsv(40));
    server_ = std::make_unique<KovaServer>(dir_.path());
  }
  TempDir dir_;
  std::unique_ptr<KovaServer> server_;
};

TEST_F(TablesTest, ColumnsChosenTrainAndPredictInFieldnamesOrder) {
  const std::string query = "/training?csvfile=semi.csv&depvar=y&modelruns=1&idcolumn=none"
                            "&ignore=note&split=shuffle&seed=11";
  auto r = server_->Get(query);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Json rec = Json::parse(AfterEcho(r->body), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << r->body;
  EXPECT_EQ(rec["Fieldnames"], "row,a,b");
  EXPECT_EQ(rec["Algokey"], "semi_json");
  const std::string log = server_->Output();
  EXPECT_NE(log.find("Inputs: a, b"), std::string::npos) << log;
  EXPECT_NE(log.find("Column a: 7 missing cells take the training rows' mean"), std::string::npos);
  const std::string results = kovatest::ReadAll(dir_.File("models/semi_json_predictions.csv"));
  EXPECT_EQ(results.rfind("row,a,b,Actuals,Predicted\n", 0), 0u) << results;

  // Inputs in "Fieldnames" order minus the identifier: a=4, b=2 gives 3*4-2*2+5 = 13.
  auto p = server_->Get("/sarvopredict?algokey=semi_json&inputdata=4,2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200) << p->body;
  EXPECT_EQ(p->body.find("rror"), std::string::npos) << p->body;

  // The same seed draws the same test rows.
  auto again = server_->Get(query);
  ASSERT_TRUE(again);
  EXPECT_EQ(kovatest::ReadAll(dir_.File("models/semi_json_predictions.csv")).substr(0, 200),
            results.substr(0, 200));
}

TEST_F(TablesTest, TestPartsThatCannotJudgeAreRefusedAndShuffleTrains) {
  struct Case {
    std::string query;
    int status;
    std::string want_start;  // the answer after the echo begins with it
    std::string want_cause;
  };
  const std::string f = "/training?csvfile=sorted.csv&depvar=y&modelruns=1";
  const Case cases[] = {
      {f, 200, kNoData, "no test row has a non-zero actual, so forecast accuracy cannot rank models; send split=shuffle"},
      {f + "&metric=r2", 200, kNoData, "target is constant, so R^2 cannot rank models"},
      {f + "&classify=1", 200, kNoData, "the test rows hold one class only; send split=shuffle"},
      {f + "&split=stratified", 200, kNoData, "stratified needs classify=1"},
      {f + "&idcolumn=nosuch", 200, kNoData, "idcolumn: the file has no column named \"nosuch\""},
      {f + "&ignore=y", 200, kNoData, "ignore: y is the dependent variable"},
      {f + "&split=random", 400, "split must be tail, shuffle or stratified", ""},
  };
  for (const Case& c : cases) {
    auto r = server_->Get(c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    const std::string answer = c.status == 200 ? AfterEcho(r->body) : r->body;
    EXPECT_EQ(answer.rfind(c.want_start, 0), 0u) << c.query << "\n" << answer;
    EXPECT_NE(answer.find(c.want_cause), std::string::npos) << c.query << "\n" << answer;
  }
  for (const std::string& ok : {f + "&split=shuffle&seed=3", f + "&classify=1&split=stratified&seed=3",
                                f + "&classify=1&split=shuffle"}) {
    auto r = server_->Get(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_NE(AfterEcho(r->body).find("\"Algokey\": \"sorted_json\""), std::string::npos)
        << ok << "\n" << r->body;
  }
}

}  // namespace
