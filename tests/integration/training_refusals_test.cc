// "/training" refusals through the real binary: each names its cause, and none
// replaces the model already registered under the file's key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;

constexpr const char* kNoData = "{Error: No data - check if dependent variable exists. ";

// y = 2x + 1 with a 0/1 column; `rows` data rows.
std::string Csv(int rows) {
  std::ostringstream os;
  os << "Id,x,y,flag\n";
  for (int i = 0; i < rows; ++i) os << "r" << i << "," << i << "," << 2 * i + 1 << "," << i % 2 << "\n";
  return os.str();
}

// The answer after the request echo's line.
std::string AfterEcho(const std::string& body) {
  auto nl = body.find('\n');
  return nl == std::string::npos ? body : body.substr(nl + 1);
}

TEST(TrainingRefusals, EachCauseIsNamedAndTheRegisteredModelStays) {
  TempDir dir;
  dir.Write("keep.csv", Csv(40));
  dir.Write("empty.csv", "");
  dir.Write("header.csv", "Id,x,y\n");
  dir.Write("ragged.csv", "Id,x,y\nr1,1,2\nr2,3\n");
  // A text input is a category now; a text target of a regression is still refused.
  dir.Write("text.csv", "Id,x,y\nr1,1,2\nr2,3,abc\n");
  dir.Write("big.csv", Csv(4000));
  std::filesystem::create_directory(dir.File("folder.csv"));
  ASSERT_EQ(::mkfifo(dir.File("pipe.csv").c_str(), 0600), 0);
  KovaServer server(dir.path(), {{"KOVA_MAX_MODELRUNS", "5"},
                                 {"KOVA_MAX_TRAINING_FILE_BYTES", "20000"}});
  auto client = server.Client();
  client->set_read_timeout(60, 0);  // a blocked read must fail the test, not hang it

  // The good model the refused requests must leave alone.
  auto good = client->Get("/training?csvfile=keep.csv&depvar=y&modelruns=1");
  ASSERT_TRUE(good);
  ASSERT_NE(good->body.find("\"Algokey\": \"keep_json\""), std::string::npos) << good->body;
  auto before = client->Get("/algoinfo?algokey=keep_json");
  ASSERT_TRUE(before);

  struct Case {
    std::string query;
    std::string want_start;  // the answer after the echo begins with it
    std::string want_cause;  // and holds it
  };
  const std::string d = "&depvar=y&modelruns=1";
  const Case cases[] = {
      {"csvfile=missing.csv" + d, kNoData, "No such file or directory"},
      {"csvfile=folder.csv" + d, kNoData, "not a regular file"},
      {"csvfile=pipe.csv" + d, kNoData, "not a regular file"},
      {"csvfile=/dev/zero" + d, kNoData, "not a regular file"},
      {"csvfile=empty.csv" + d, kNoData, "empty.csv: EOF"},
      {"csvfile=header.csv" + d, kNoData, "no valid examples"},
      {"csvfile=ragged.csv" + d, kNoData, "wrong number of fields"},
      {"csvfile=text.csv" + d, kNoData, R"(line 3, column "y": cannot read "abc")"},
      {"csvfile=keep.csv&depvar=nothere&modelruns=1", kNoData, "Dependent variable not found"},
      {"csvfile=big.csv" + d, kNoData, "KOVA_MAX_TRAINING_FILE_BYTES"},
      {"csvfile=keep.csv%00.txt" + d, kNoData, "NUL"},
      {"csvfile=%FFkeep.csv" + d, kNoData, "UTF-8"},
      {"csvfile=keep.csv&depvar=y", "{Error: Fatal Error in SYMREG Runall: ", "modelruns must be from 1 to 5"},
      {"csvfile=keep.csv&depvar=y&modelruns=0", "{Error: Fatal Error in SYMREG Runall: ", "(got 0;"},
      {"csvfile=keep.csv&depvar=y&modelruns=-3", "{Error: Fatal Error in SYMREG Runall: ", "(got -3;"},
      {"csvfile=keep.csv&depvar=y&modelruns=6", "{Error: Fatal Error in SYMREG Runall: ", "(got 6;"},
      {"csvfile=keep.csv&depvar=y&classify=1", "{Error: Fatal Error in Logistics Runall: ", "modelruns"},
      {"csvfile=keep.csv&depvar=y&modelruns=1&classify=1", kNoData, "only 0 and 1"},
  };
  for (const Case& c : cases) {
    auto r = client->Get("/training?" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200) << c.query;
    const std::string answer = AfterEcho(r->body);
    EXPECT_EQ(answer.rfind(c.want_start, 0), 0u) << c.query << "\n" << answer;
    EXPECT_NE(answer.find(c.want_cause), std::string::npos) << c.query << "\n" << answer;
    EXPECT_EQ(answer.back(), '}') << c.query;
  }
  // Too few rows to split, written over the good model's file.
  dir.Write("keep.csv", Csv(3));
  auto small = client->Get("/training?csvfile=keep.csv" + d);
  ASSERT_TRUE(small);
  EXPECT_EQ(AfterEcho(small->body).rfind(kNoData, 0), 0u) << small->body;
  EXPECT_NE(small->body.find("too few"), std::string::npos) << small->body;

  auto after = client->Get("/algoinfo?algokey=keep_json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, before->body);
  auto keys = client->Get("/getalgokeys?algokey=all");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->body.find('\0'), std::string::npos);
  EXPECT_EQ(keys->body.find("u0000"), std::string::npos) << keys->body;
  // The loader's message is logged with the route's error.
  EXPECT_NE(server.Output().find("No such file or directory"), std::string::npos);
}

}  // namespace
