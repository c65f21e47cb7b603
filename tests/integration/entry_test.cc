// Process start and the conventions every route shares, on the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;

// The second process gets the port the first one is already listening on but a working folder of
// its own, so the two can clash only over the address.
TEST(Entry, SecondInstanceOnABusyPortExitsWithStatus1) {
  TempDir first_dir, second_dir;
  KovaServer first(first_dir.path());
  std::string out;
  int rc = kovatest::RunBinary(
      {KovaServer::KOVA_BINARY_PATH_DEFAULT(), "127.0.0.1", std::to_string(first.port())},
      second_dir.path(), &out, 5);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("bind"), std::string::npos) << out;
  // The failed start must not disturb the instance that owns the port, so that one is asked again
  // after the other has exited.
  auto r = first.Get("/getalgokeys?algokey=all");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Entry, HelpAndVersionFlagsPrintAndExit) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // One word of the help text is enough per row. The same argument therefore appears several
  // times, each time looking for another passage.
  const Case cases[] = {
      {{"--help"}, "Welcome to the KOVA help screen"},
      {{"-h"}, "Welcome to the KOVA help screen"},
      {{"--version"}, "5.81"},
      // The help describes the credentials lines and keys the code reads.
      {{"help"}, "FTPHost:"},
      {{"help"}, "kovaremoterootfolder"},
      {{"help"}, "KOVA_MAX_MODELRUNS"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> argv = {KovaServer::KOVA_BINARY_PATH_DEFAULT()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    int rc = kovatest::RunBinary(argv, dir.path(), &out, 5);
    // An exit status keeps only the low eight bits, so a process that ends with -1 is seen here as
    // 255.
    EXPECT_EQ(rc, 255) << c.args[0];
    EXPECT_NE(out.find(c.want), std::string::npos) << c.args[0] << "\n" << out;
    // A flag that was not recognised could fall through to serving. The missing start message
    // shows that it did not.
    EXPECT_EQ(out.find("Listening on"), std::string::npos) << c.args[0];
  }
}

// The command line prediction with the wrong number of arguments is a usage error
// (status 64, apart from 2 for a row that failed); it must not start serving on the
// default address instead.
TEST(Entry, PredictWithoutItsArgumentsIsAUsageError) {
  // After the word predict these rows carry zero, one and four arguments. The usage text allows
  // two, or three with the optional last one, so the rows lie on both sides of the valid range.
  const std::vector<std::vector<std::string>> cases = {
      {"predict"}, {"predict", "shop_json"}, {"predict", "shop_json", "rows.csv", "0", "extra"}};
  for (const auto& args : cases) {
    TempDir dir;
    std::vector<std::string> argv = {KovaServer::KOVA_BINARY_PATH_DEFAULT()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = kovatest::RunBinary(argv, dir.path(), &out, 5);
    // The argument count in the message (1, 2 or 5) tells which row failed.
    EXPECT_EQ(rc, 64) << args.size() << "\n" << out;
    EXPECT_NE(out.find("usage: kova predict <algokey> <file.csv> [usedeploy]"), std::string::npos) << out;
    EXPECT_EQ(out.find("Listening on"), std::string::npos) << out;
  }
}

TEST(Entry, SharedRequestConventions) {
  TempDir dir;
  KovaServer server(dir.path());
  const std::string big(4u << 20, 'x');  // 4 MB of form body
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string form_body;
    int want_status;
    std::string want_in_body;    // empty: anything
    std::string absent_in_body;  // empty: nothing
  };
  // 4294967297 is 2^32 + 1 and would become 1 if it were cut to 32 bits, a value the routes could
  // take for a real one. -2147483649 is one below the smallest 32-bit integer. Both must be
  // refused with 400 instead of being wrapped. In the large POST rows the field that matters
  // stands before the filler, and the answer must show that the form was still processed.
  const Case cases[] = {
      {"deploy beyond 32 bits", "GET", "/training?csvfile=a.csv&modelruns=1&deploy=4294967297", {},
       "", 400, "out of range", ""},
      {"modelruns beyond 32 bits", "GET", "/training?modelruns=4294967297", {}, "", 400,
       "out of range", ""},
      {"usedeploy beyond 32 bits", "GET", "/sarvopredict?algokey=a_json&usedeploy=-2147483649", {},
       "", 400, "out of range", ""},
      {"mode beyond 32 bits", "GET", "/movetodeploy?algokey=a_json&mode=4294967297", {}, "", 400,
       "out of range", ""},
      {"preflight runs nothing", "OPTIONS", "/training?csvfile=x.csv&modelruns=1",
       {{"Access-Control-Request-Method", "POST"}, {"Origin", "http://example.test"}}, "", 204, "",
       ""},
      {"4 MB form body", "POST", "/training", {}, "depvar=frombody&filler=" + big, 200,
       R"("Depvar":"frombody")", ""},
      {"4 MB form body, prediction", "POST", "/sarvopredict", {}, "algokey=none_json&filler=" + big,
       200, "{Error: ", ""},
  };
  auto client = server.Client();
  for (const Case& c : cases) {
    // The form body is sent for POST rows only; the other two methods carry their parameters in
    // the target.
    httplib::Result r =
        c.method == "OPTIONS" ? client->Options(c.target, c.headers)
        : c.method == "POST"
            ? client->Post(c.target, c.headers, c.form_body, "application/x-www-form-urlencoded")
            : client->Get(c.target, c.headers);
    // The checks below dereference the result, so a request without an answer has to end the test
    // here.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.want_status) << c.name << ": " << r->body.substr(0, 300);
    if (!c.want_in_body.empty()) {
      EXPECT_NE(r->body.find(c.want_in_body), std::string::npos) << c.name << ": " << r->body;
    }
    if (c.method == "OPTIONS") {
      // A browser reads these headers before it sends the real request, so the preflight must
      // carry them although its 204 answer has no body.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,OPTIONS,POST,PUT");
      EXPECT_TRUE(r->body.empty()) << r->body;
    }
  }
  // Neither the preflight nor the out-of-range request read its file (the request
  // dump shows the URL of any request that reached the route).
  EXPECT_EQ(server.Output().find("x.csv"), std::string::npos);
  EXPECT_EQ(server.Output().find("stat a.csv"), std::string::npos);
}

TEST(Entry, RequestDumpHidesCredentials) {
  TempDir dir;
  KovaServer server(dir.path());
  // The header names are written in mixed and in lower case on purpose: HTTP header names ignore
  // case, so the hiding must do so too.
  auto r = server.Client()->Get("/training?modelruns=1",
                                {{"Authorization", "Bearer secret-one"},
                                 {"cookie", "session=secret-two"},
                                 {"Proxy-Authorization", "Basic secret-three"},
                                 {"X-Trace", "visible"}});
  ASSERT_TRUE(r);
  const std::string out = server.Output();
  // Without this check the searches for the secrets would also pass on an output that holds no
  // dump.
  ASSERT_NE(out.find("HTTP Request:"), std::string::npos) << out;
  for (const char* secret : {"secret-one", "secret-two", "secret-three"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  // An ordinary header must still show its value, so dropping the headers altogether would not
  // pass.
  EXPECT_NE(out.find("visible"), std::string::npos);
}

}  // namespace
