// The command line on the real binary: train, models, export and predict on a
// working folder named by --dir from another folder, their results on standard
// output and their exit statuses (0, 1 failed, 2 a row failed, 64 usage).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/csv_sets.h"
#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;
using Json = nlohmann::json;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    here_.Write("sales.csv", kovatest::RegressionCsv(40));
    here_.Write("rows.csv", "4.5,2.25\n1,1\n");
  }
  // Runs `kova ARGS` in the folder `here_` (never in the working folder); its
  // standard output alone in `out`, standard error in `err`.
  int Kova(const std::string& args, std::string* out = nullptr, std::string* err = nullptr) {
    const std::string cmd = "cd '" + here_.path() + "' && KOVA_MODEL_PASSPHRASE=test-passphrase '" +
                            KovaServer::KOVA_BINARY_PATH_DEFAULT() + "' " + args + " 2>'" + here_.File("err.txt") +
                            "'";
    std::string got;
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
    const int status = ::pclose(p);
    if (out != nullptr) *out = got;
    if (err != nullptr) *err = kovatest::ReadAll(here_.File("err.txt"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Dir() const { return " --dir '" + work_.path() + "'"; }

  TempDir here_, work_;
};

// A file with a text column: "kova predict" takes its rows as written, text, blanks
// and an unseen level included, as "/sarvopredictbatch" does.
TEST_F(CliTest, PredictTakesTextColumnsOfAModelWithASchema) {
  std::string csv = "id,colour,x,y\n";
  const char* colours[] = {"red", "green", "blue"};
  for (int i = 0; i < 90; ++i) {
    csv += std::to_string(i) + "," + colours[i % 3] + "," + std::to_string(i % 7) + "," +
           std::to_string(10 * (i % 3) + 2 * (i % 7)) + "\n";
  }
  here_.Write("shop.csv", csv);
  here_.Write("shop_rows.csv", "blue,3\n,\npurple,1\n");
  std::string out, err;
  ASSERT_EQ(Kova("train shop.csv y --seed 3 --runs 1" + Dir(), &out, &err), 0) << err;
  ASSERT_EQ(Kova("predict shop_json shop_rows.csv" + Dir(), &out, &err), 0) << out << err;
  std::istringstream lines(out);
  int answered = 0;
  for (std::string line; std::getline(lines, line); ++answered) {
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
  EXPECT_EQ(answered, 3) << out;
}

TEST_F(CliTest, TrainListExportAndPredictInAnotherFolder) {
  std::string out, err;
  ASSERT_EQ(Kova("train sales.csv Sales --seed 5" + Dir(), &out, &err), 0) << err;
  Json trained = Json::parse(out, nullptr, false);
  ASSERT_TRUE(trained.is_object()) << out;
  EXPECT_EQ(trained["name"], "sales_json");
  EXPECT_EQ(trained["version"], 1);
  // A second target of the same file under its own name, then a second version.
  ASSERT_EQ(Kova("train sales.csv x2 --name sales_x2_json --runs 2" + Dir(), &out, &err), 0) << err;
  EXPECT_EQ(Json::parse(out)["name"], "sales_x2_json");
  ASSERT_EQ(Kova("train sales.csv Sales --metric rmse" + Dir(), &out, &err), 0) << err;
  EXPECT_EQ(Json::parse(out)["version"], 2);
  EXPECT_EQ(Json::parse(out)["metric"], "rmse");

  ASSERT_EQ(Kova("models --json" + Dir(), &out, &err), 0) << err;
  const Json listed = Json::parse(out, nullptr, false);
  ASSERT_TRUE(listed.is_object()) << out;
  ASSERT_EQ(listed["models"].size(), 2u) << out;
  EXPECT_EQ(listed["models"][0]["name"], "sales_json");
  EXPECT_EQ(listed["models"][0]["version"], 2);
  EXPECT_EQ(listed["models"][1]["target"], "x2");
  ASSERT_EQ(Kova("models" + Dir(), &out, &err), 0) << err;
  EXPECT_EQ(out.rfind("NAME", 0), 0u) << out;
  EXPECT_NE(out.find("sales_x2_json"), std::string::npos) << out;

  ASSERT_EQ(Kova("export sales_json json --model sales_jsonrdg" + Dir(), &out, &err), 0) << err;
  const Json ridge = Json::parse(out, nullptr, false);
  ASSERT_TRUE(ridge.is_object()) << out;
  EXPECT_NEAR(ridge["intercept"].get<double>(), 40, 1e-6);
  ASSERT_EQ(Kova("export sales_json json --model sales_jsonrdg --out ridge.json" + Dir(), &out, &err), 0) << err;
  EXPECT_EQ(Json::parse(kovatest::ReadAll(here_.File("ridge.json"))), ridge);

  // The rows file is read from where the command runs; the model from --dir.
  ASSERT_EQ(Kova("predict sales_json rows.csv" + Dir(), &out, &err), 0) << err;
  EXPECT_EQ(out, "49\n41\n");
  // A server on the folder sees what the commands trained.
  KovaServer server(work_.path());
  auto r = server.Get("/sarvopredict?algokey=sales_json&inputdata=4.5,2.25");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("\"Sarvoprediction\": 49"), std::string::npos) << r->body;
}

TEST_F(CliTest, ExitStatusTellsUsageFromFailureFromARowError) {
  std::string out, err;
  ASSERT_EQ(Kova("train sales.csv Sales" + Dir(), &out, &err), 0) << err;
  here_.Write("bad_rows.csv", "4.5,2.25\nnan,x\n");
  struct Case {
    std::string args;
    int status;
    std::string says;  // in standard error
  };
  const Case cases[] = {
      {"train sales.csv", 64, "usage: kova train"},
      {"train sales.csv Sales --bogus", 64, "--bogus"},
      {"train sales.csv Sales --metric nosuch", 64, "nosuch"},
      {"models extra", 64, "usage: kova models"},
      {"export sales_json", 64, "usage: kova export"},
      {"predict", 64, "usage: kova predict"},
      {"predict sales_json", 64, "usage: kova predict"},
      {"train nofile.csv Sales" + Dir(), 1, "nofile.csv"},
      {"export nosuch_json json" + Dir(), 1, "no model nosuch_json"},
      {"export sales_json xgboost" + Dir(), 1, "exports as"},
      {"predict nosuch_json rows.csv" + Dir(), 1, ""},
      {"predict sales_json bad_rows.csv" + Dir(), 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kova(c.args, &out, &err), c.status) << c.args << "\n" << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.args << "\n" << err;
    EXPECT_EQ(err.find("Listening on"), std::string::npos) << c.args;
  }
  EXPECT_EQ(out.substr(0, 3), "49\n");  // the good row of the last case still answered
}

// On a terminal (here a pseudo-terminal from script(1)) the training draws its progress.
TEST_F(CliTest, TrainDrawsProgressOnATerminal) {
  const std::string inner = "'" + KovaServer::KOVA_BINARY_PATH_DEFAULT() + "' train sales.csv Sales --runs 2 --dir '" +
                            work_.path() + "'";
  const std::string cmd = "cd '" + here_.path() + "' && KOVA_MODEL_PASSPHRASE=test-passphrase script -qec \"" +
                          inner + "\" /dev/null";
  std::string got;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
  ASSERT_EQ(WEXITSTATUS(::pclose(p)), 0) << got;
  EXPECT_NE(got.find("sales_json ["), std::string::npos) << got;
  EXPECT_NE(got.find("#] 100%"), std::string::npos) << got;
  EXPECT_NE(got.find("\"version\":1"), std::string::npos) << got;
  // The service's log lines are kept off the terminal.
  EXPECT_EQ(got.find("INFO"), std::string::npos) << got;
}

}  // namespace
