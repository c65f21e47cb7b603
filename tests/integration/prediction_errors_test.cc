// "/sarvopredict" and "/movetodeploy" failures answer an error text; a model
// whose file name holds another learner's suffix still predicts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;

// A 0/1 class that follows x.
std::string ClassCsv(int rows) {
  std::ostringstream os;
  os << "Id,x,label\n";
  for (int i = 0; i < rows; ++i) os << "r" << i << "," << i % 10 << "," << (i % 10 >= 5 ? 1 : 0) << "\n";
  return os.str();
}

TEST(PredictionErrors, ErrorTextsAndSuffixDispatch) {
  TempDir dir;
  // The name holds the program learner's suffix; the model is a classifier.
  dir.Write("evil_jsongp.csv", ClassCsv(40));
  KovaServer server(dir.path());
  auto client = server.Client();
  auto trained = client->Get("/training?csvfile=evil_jsongp.csv&depvar=label&modelruns=1&classify=1");
  ASSERT_TRUE(trained);
  ASSERT_NE(trained->body.find("\"Algokey\": \"evil_jsongp_json\""), std::string::npos) << trained->body;

  struct Case {
    std::string target;
    std::string form_body;  // sent as a POST form when not empty
    std::string want;       // the body holds it
  };
  const Case cases[] = {
      {"/sarvopredict?algokey=never_json&inputdata=1", "", "{Error: "},
      {"/sarvopredict?algokey=..%2Fkova&inputdata=1", "", "invalid algorithm key"},
      {"/sarvopredict?inputdata=1", "", "{Error: "},
      {"/movetodeploy?algokey=evil_jsongp_json", "", "{Error:mode missing"},
      {"/movetodeploy?algokey=evil_jsongp_json&mode=9", "", "{Error:unknown mode 9"},
      {"/sarvopredict?algokey=evil_jsongp_json&inputdata=7", "", "\"Sarvoprediction\""},
      // A query longer than 8 KB goes in a form body.
      {"/sarvopredict", "algokey=evil_jsongp_json&inputdata=7&pad=" + std::string(5u << 20, 'p'),
       "\"Sarvoprediction\""},
  };
  for (const Case& c : cases) {
    auto r = c.form_body.empty()
                 ? client->Get(c.target)
                 : client->Post(c.target, c.form_body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_NE(r->body.find(c.want), std::string::npos) << c.target << ": " << r->body.substr(0, 300);
  }
}

}  // namespace
