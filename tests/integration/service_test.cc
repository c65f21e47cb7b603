// The real binary: command line, routes, decoding conventions and the log file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using kovatest::KovaServer;
using kovatest::TempDir;

TEST(CommandLine, HelpPrintsAndExitsWithoutListening) {
  TempDir dir;
  std::string out;
  int rc = kovatest::RunBinary({KovaServer::KOVA_BINARY_PATH_DEFAULT(), "help"}, dir.path(), &out);
  // An exit code of -1 reaches the parent as 255, since only its low eight bits are kept.
  EXPECT_EQ(rc, 255);
  EXPECT_NE(out.find("Welcome to the KOVA help screen"), std::string::npos);
  // Matched letter for letter, so a word changed in the help text has to be changed here too.
  for (const char* key : {"/training", "/sarvopredict", "/algoinfo", "/movetodeploy", "/getalgokeys",
                          "algokey=all", "/kovaoptimize", "ismin", "constraints", "stretchbounds",
                          "a1constype", "epsilon", "[KOVA system exectuable] [host] [port]"}) {
    EXPECT_NE(out.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(out.find("Listening on"), std::string::npos);
  // The log folder and start records come before the command line is read.
  EXPECT_NE(kovatest::ReadAll(dir.File("kovalogs/kovalogs.txt")).find("INFO [KOVA successfully started]"),
            std::string::npos);
}

// Runs the binary until its banner shows up, then stops it.
std::string BannerOf(const std::vector<std::string>& args) {
  TempDir dir;
  std::vector<std::string> argv = {KovaServer::KOVA_BINARY_PATH_DEFAULT()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  kovatest::RunBinary(argv, dir.path(), &out, 1);
  return out;
}

TEST(CommandLine, DefaultsAndPortFallback) {
  // A single argument other than "help" is ignored; a non-number port picks any free port.
  EXPECT_NE(BannerOf({"Help"}).find("and Listening on localhost port 8000"), std::string::npos);
  // The banner shows 0 for a port that is no number, not the port the system then picks.
  std::string any = BannerOf({"0.0.0.0", "notaport"});
  EXPECT_NE(any.find("and Listening on 0.0.0.0 port 0"), std::string::npos) << any;
  EXPECT_NE(any.find(std::string(102, '*')), std::string::npos);
  EXPECT_NE(any.find("Product Version: 5.81"), std::string::npos);
}

// Each test gets its own folder and server, so output and answers come from that test alone. dir_
// stands before server_ because members are destroyed in reverse order: the server goes first,
// then the folder it works in.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<KovaServer>(dir_.path()); }
  TempDir dir_;
  std::unique_ptr<KovaServer> server_;
};

TEST_F(ServiceTest, TrainingEchoEscapesAndReportsDriverError) {
  auto r = server_->Get("/training?csvfile=a%3Cb%26c.csv&depvar=y&modelruns=3&classify=0&deploy=7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto nl = r->body.find('\n');
  // Without a line break nl + 1 would wrap to 0 and the error check would read the echo, so the
  // test stops here.
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r->body.substr(0, nl),
            R"({"Filename":"a\u003cb\u0026c.csv","Depvar":"y","Modelruns":3,"Classify":0,"Deploy":7,"Kovaremotepath":"","Credsfile":""})");
  // The fixed text, then the loader's cause.
  EXPECT_EQ(r->body.substr(nl + 1).rfind("{Error: No data - check if dependent variable exists. stat a<b&c.csv: ", 0), 0u)
      << r->body;
}

TEST_F(ServiceTest, EmptyQueryTrainsOnEmptyName) {
  auto r = server_->Get("/training");
  ASSERT_TRUE(r);
  // Missing parameters count as empty text or 0, and the failed training still answers 200: the
  // error is in the body.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind(R"({"Filename":"","Depvar":"","Modelruns":0,)", 0), 0u) << r->body;
  EXPECT_NE(r->body.find("{Error: "), std::string::npos);
}

TEST_F(ServiceTest, BadParametersAnswer400) {
  struct Case {
    std::string target;
    bool cors;
  };
  const Case cases[] = {
      {"/training?modelruns=ten", true},   // integer conversion: after the headers are set
      {"/training?classify=1.5", true},
      {"/training?csvfile=%zz", false},    // unparsable query: before the headers
  };
  for (const auto& c : cases) {
    auto r = server_->Get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 400) << c.target;
    EXPECT_FALSE(r->body.empty());
    EXPECT_EQ(r->body.back(), '\n');
    EXPECT_EQ(r->has_header("Access-Control-Allow-Origin"), c.cors) << c.target;
  }
  // No training happened for the refused requests.
  EXPECT_EQ(server_->Output().find("Runallxp"), std::string::npos);
}

TEST_F(ServiceTest, FormBodyWinsOverQuery) {
  auto c = server_->Client();
  // depvar stands in both places and the body's value wins; modelruns stands only in the query and
  // is still used, so the two are merged.
  auto r = c->Post("/training?depvar=fromquery&modelruns=1", "depvar=frombody",
                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("Depvar":"frombody","Modelruns":1)"), std::string::npos) << r->body;
}

TEST_F(ServiceTest, CorsHeadersAndOptions) {
  auto c = server_->Client();
  // Sent without Origin and Access-Control-Request-Method, unlike the preflight in
  // request_guard_test.cc, which gets 204 and runs nothing.
  auto r = c->Options("/training?modelruns=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,OPTIONS,POST,PUT");
  EXPECT_NE(r->get_header_value("Access-Control-Allow-Headers").find("X-Requested-With"),
            std::string::npos);
  // The route ran with the parameters it carried.
  EXPECT_NE(r->body.find(R"("Modelruns":2)"), std::string::npos);
}

// The near misses differ from a route by a closing slash, letter case, a further part or a longer
// name, so matching by prefix or without regard to case would fail here.
TEST_F(ServiceTest, OnlyExactPathsAreRoutes) {
  // "/" is the console's page (console_test.cc).
  for (const char* path : {"/training/", "/Training", "/sarvopredict/x", "/index", "/trainingx"}) {
    auto r = server_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
}

// Gives an open socket that the caller has to close, or -1. The empty line that ends the headers
// is not sent, so the server is left waiting for the rest.
int ConnectIdle(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, "GET /training?modelruns=1 HTTP/1.1\r\n", 37, 0);  // never finished
  return fd;
}

TEST_F(ServiceTest, StalledRequestsDoNotBlockOthers) {
  std::vector<int> idle;
  // If each waiting connection held a worker of a pool smaller than 70, the request below would
  // get no answer while they are open.
  for (int i = 0; i < 70; ++i) {
    int fd = ConnectIdle(server_->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The idle requests carry modelruns=1, so the 4 in the echo belongs to this one.
  auto r = server_->Get("/training?modelruns=4");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("Modelruns":4)"), std::string::npos);
  for (int fd : idle) ::close(fd);
}

TEST(LogFile, SecondStartWarnsAndAppends) {
  TempDir dir;
  { KovaServer first(dir.path()); }
  // Started in the same folder once the inner block has ended the first server, so it finds the
  // log that one left.
  KovaServer second(dir.path());
  std::string log = kovatest::ReadAll(dir.File("kovalogs/kovalogs.txt"));
  std::regex record(R"(\[\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2}\.\d{4} \S+\] INFO \[Starting KOVA\])");
  auto begin = std::sregex_iterator(log.begin(), log.end(), record);
  // Two records mean that the second start appended; a log begun anew would hold one. The pattern
  // leaves date, time and zone open, so only the form of the stamp is fixed.
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << log;
  EXPECT_NE(second.Output().find("WARN [main - "), std::string::npos);
}

}  // namespace
