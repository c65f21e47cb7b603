// Odd files, values and bodies through the real binary: each answers an error that
// names its cause instead of a wrong model, a bare text or a null.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>
#include <string>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;

// Only the start of an answer, so the opening brace stays open here: the cause follows and is
// looked for apart.
constexpr const char* kNoData = "{Error: No data - check if dependent variable exists. ";
constexpr const char* kFatal = "{Error: Fatal Error in SYMREG Runall: ";

// `header`, then 20 rows "r<i>,<i>,<2i>" with `end` after each line; `cell` replaces
// the fifth row's cells when given.
std::string Csv(const std::string& header, const std::string& end = "\n",
                const std::string& cell = "") {
  std::ostringstream os;
  os << header << end;
  for (int i = 1; i <= 20; ++i) {
    // With the cell "nan" the fifth line reads "r5,nan,10": the target still follows the row
    // number, so only that one cell is odd.
    os << "r" << i << "," << (i == 5 && !cell.empty() ? cell : std::to_string(i)) << ","
       << 2 * i << end;
  }
  return os.str();
}

TEST(OddInputs, TrainingRefusalsNameTheirCause) {
  TempDir dir;
  dir.Write("dupcase.csv", Csv("id,Y,y"));
  // The header names four columns while Csv writes three cells a row. The cause wanted below
  // speaks of the header, so that has to be judged before the width of the rows.
  dir.Write("dup.csv", Csv("id,x,x,y"));
  dir.Write("comma.csv", Csv("id,\"x1,a\",y"));
  dir.Write("cr.csv", Csv("id,x1,y", "\r"));
  dir.Write("nan.csv", Csv("id,x1,y", "\n", "nan"));
  dir.Write("inf.csv", Csv("id,x1,y", "\n", "-inf"));
  // All five targets are 0, so with classify=1 class 1 has no example.
  dir.Write("zero.csv", "id,x1,y\n" + std::string("r1,1,0\nr2,2,0\nr3,3,0\nr4,4,0\nr5,5,0\n"));
  dir.Write("good.csv", Csv("id,x1,y"));
  std::string nan_target = "id,x1,y\n";
  for (int i = 1; i <= 20; ++i) nan_target += "r" + std::to_string(i) + "," + std::to_string(i) + ",NaN\n";
  dir.Write("nantarget.csv", nan_target);
  KovaServer server(dir.path());
  auto client = server.Client();
  struct Case {
    std::string query;
    // Tells a refusal, which starts with an error prefix, from a training that went through, which
    // starts with the model's JSON.
    std::string want_start;
    std::string want_cause;
  };
  const Case cases[] = {
      {"csvfile=dupcase.csv&depvar=y", kNoData, "differs only in letter case"},
      {"csvfile=dup.csv&depvar=y", kNoData, "column 3 \"x\": the name of column 2 again"},
      {"csvfile=comma.csv&depvar=y", kNoData, "may not hold a comma"},
      // Lines ended by CR alone, and a NaN cell (a missing value, the column's mean), train.
      {"csvfile=cr.csv&depvar=y", "{\n \"Algokey\"", "\"Algokey\": \"cr_json\""},
      {"csvfile=nan.csv&depvar=y", "{\n \"Algokey\"", "\"Algokey\": \"nan_json\""},
      {"csvfile=inf.csv&depvar=y", kFatal, "holds -Inf; only finite numbers"},
      // Rows without a target are left out: none is left.
      {"csvfile=nantarget.csv&depvar=y", kNoData, "Training set has no valid examples"},
      {"csvfile=zero.csv&depvar=y&classify=1", kNoData, "needs both classes 0 and 1"},
  };
  for (const Case& c : cases) {
    auto r = client->Get("/training?" + c.query + "&modelruns=1");
    ASSERT_TRUE(r) << c.query;
    // The request echo's line, then the error.
    EXPECT_NE(r->body.find("}\n" + c.want_start), std::string::npos) << c.query << "\n" << r->body;
    EXPECT_NE(r->body.find(c.want_cause), std::string::npos) << c.query << "\n" << r->body;
  }
  // strtod reads both as 16, the second as 1 times 2 to the power 4, so a parser that leans on it
  // alone would accept them.
  for (const char* hex : {"0x10", "0X1p4"}) {
    auto r = client->Get(std::string("/training?csvfile=good.csv&depvar=y&modelruns=1&timebudget=") + hex);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << hex << r->body;
  }
  // The announced total of runs is not wrapped below zero (the request is refused).
  ASSERT_TRUE(client->Get("/training?csvfile=good.csv&depvar=y&modelruns=2147483647"));
  // Twice 2147483647 is 4294967294, which a signed 32-bit integer would hold as -2. The text is
  // looked for in the server's output, not in the answer.
  EXPECT_NE(server.Output().find("Total of 4294967294 Models"), std::string::npos);
}

TEST(OddInputs, PredictionsOfOverflowingOrHexadecimalInputsAreErrors) {
  TempDir dir;
  // A byte-order mark before the first name: not part of it.
  dir.Write("bom.csv", "\xEF\xBB\xBF" + Csv("id,x1,y"));
  KovaServer server(dir.path());
  auto client = server.Client();
  // The target is twice x1 in every row, which is why the batches below expect 6 for the input 3.
  auto trained = client->Get("/training?csvfile=bom.csv&depvar=y&modelruns=1&seed=7");
  ASSERT_TRUE(trained);
  auto info = client->Get("/algoinfo?algokey=bom_json");
  ASSERT_TRUE(info);
  EXPECT_NE(info->body.find("\"Fieldnames\": \"id,x1\""), std::string::npos) << info->body;

  // 1e308 still fits a double, whose largest value is about 1.8e308, but twice it does not. JSON
  // cannot write infinity, and a null in its place would hide the overflow.
  auto huge = client->Get("/sarvopredict?algokey=bom_json&inputdata=1e308");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->body.find("null"), std::string::npos) << huge->body;
  EXPECT_NE(huge->body.find("is not a finite number"), std::string::npos) << huge->body;
  auto hex = client->Get("/sarvopredict?algokey=bom_json&inputdata=0x10");
  ASSERT_TRUE(hex);
  EXPECT_NE(hex->body.find("(\"0x10\") is not a number"), std::string::npos) << hex->body;

  struct Batch {
    std::string query;
    std::string body;
    std::string want;
  };
  // One bad row does not stop the batch: the first body answers an error object for row 1 and
  // still 6 for [3]. The second want ends after the first row's error, as only the start is
  // compared.
  const Batch batches[] = {
      {"algokey=bom_json", R"([["1,2"],[3]])",
       R"([{"ERROR":"row 1 value 1 is a text holding a comma; give each value its own array member"},6])"},
      {"algokey=bom_json", "1e308\n0x10\n4",
       R"([{"ERROR":"the prediction is not a finite number; the inputs overflow the model's arithmetic"},)"},
      {"algokey=none_json", "1", R"({"ERROR":"open ./models/none_json_.info)"},
  };
  for (const Batch& b : batches) {
    auto r = client->Post("/sarvopredictbatch?" + b.query, b.body, "text/plain");
    ASSERT_TRUE(r) << b.body;
    // rfind from position 0 can match only at the start, so the body has to begin with want.
    EXPECT_EQ(r->body.rfind(b.want, 0), 0u) << b.body << "\n" << r->body;
    EXPECT_EQ(r->body.find(dir.path()), std::string::npos) << r->body;
  }
}

TEST(OddInputs, BatchesBeyondTheRowLimitAre413) {
  TempDir dir;
  KovaServer server(dir.path(), {{"KOVA_MAX_BATCH_ROWS", "3"}});
  auto client = server.Client();
  struct Case {
    std::string body;
    int want_status;
  };
  // No model none_json exists, so 404 means that the rows passed the limit: three are allowed,
  // four are not. For four rows 413 wins over 404, so the limit counts before a missing model is
  // reported.
  for (const Case& c : std::vector<Case>{{"1\n2\n3", 404},
                                         {"1\n2\n3\n4", 413},
                                         {"[[1],[2],[3]]", 404},
                                         {"[[1],[2],[3],[4]]", 413}}) {
    auto r = client->Post("/sarvopredictbatch?algokey=none_json", c.body, "text/plain");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.want_status) << c.body << "\n" << r->body;
    if (c.want_status == 413) {
      EXPECT_NE(r->body.find("more than KOVA_MAX_BATCH_ROWS (3); send them in parts"),
                std::string::npos) << r->body;
    }
  }
}

}  // namespace
