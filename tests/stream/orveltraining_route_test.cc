// "/orveltraining" on the real binary against the mock cluster.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/kafka_fixture.h"
#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// A connector-style training message: y = 2x + 1 over `rows` rows.
std::string TrainingMessage(int rows) {
  // Both start as json::array() so that zero rows still give an empty list rather than null. With
  // rows = 3, y becomes [3, 5, 7] and x becomes [1, 2, 3].
  json y = json::array(), x = json::array();
  for (int i = 1; i <= rows; ++i) {
    y.push_back(2 * i + 1);
    x.push_back(i);
  }
  // The row count is sent as a string here; the classifier test further down sends it as a number,
  // so the route is exercised with both forms.
  json cols = {{{"Dependentvariable", "y"}, {"rows", std::to_string(rows)}, {"Values", y}},
               {{"Independentvariable", "x"}, {"rows", std::to_string(rows)}, {"Values", x}}};
  return json{{"RowsAlignedData", {{{"Kafkakey", "k1"}, {"TrainingData", cols}}}}}.dump();
}

// One mock cluster serves the whole suite, while each test gets its own directory, settings file
// and server process. Members are destroyed in reverse order of declaration, so server_ goes away
// before the directory it was started with.
class OrvelTrainingRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kafka_ = new kovatest::MockKafka(); }
  static void TearDownTestSuite() {
    delete kafka_;
    kafka_ = nullptr;
  }
  // The settings file is written first because its path goes into every request that Query builds.
  void SetUp() override {
    settings_ = kafka_->WriteSettingsFile(dir_.path());
    server_ = std::make_unique<kovatest::KovaServer>(dir_.path());
  }
  // The cluster outlives a single test, so the running test's name is put in front to keep topics
  // apart: in ErrorAnswers the suffix "_in" gives "ErrorAnswers_in".
  std::string Topic(const std::string& suffix, int partitions) {
    std::string t = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
    kafka_->CreateTopic(t, partitions);
    return t;
  }
  // The extra text is appended as it stands, so it must begin with "&" and already be URL-encoded.
  std::string Query(const std::string& in, const std::string& out, const std::string& extra = "") {
    return "/orveltraining?consumefrom=" + in + "&produceto=" + out + "&orvelconfigfile=" + settings_ +
           "&companyname=acme&consumerid=sensor&producerid=kova" + extra;
  }
  httplib::Result Get(const std::string& q) { return server_->Get(q); }

  static kovatest::MockKafka* kafka_;
  kovatest::TempDir dir_;
  std::string settings_;
  std::unique_ptr<kovatest::KovaServer> server_;
};
kovatest::MockKafka* OrvelTrainingRoute::kafka_ = nullptr;

TEST_F(OrvelTrainingRoute, ErrorAnswers) {
  // This topic exists but never receives a message, which is what the "&partition=0" case relies
  // on to reach the failed read.
  std::string in = Topic("_in", 1);
  dir_.Write("nokey.env", "OTHER=1\n");
  struct Case {
    std::string query;
    std::string body;
    std::string line;  // console line expected
  };
  // The cases stop at different stages: missing parameters, a settings file without a broker
  // entry, TLS without usable certificates, zero partitions, an empty topic, and a consumerid that
  // decodes to "../up". Two of them answer with an empty body, so only the console line tells what
  // went wrong.
  std::vector<Case> cases = {
      {"/orveltraining?consumefrom=a&produceto=b",
       R"({"ERROR":"KOVA must specify Consumefrom, produceto,orvelconfigfile,companyname,consumerid,producerid."})",
       "ERROR [orveltraining Data entry]"},
      {"/orveltraining?consumefrom=a&produceto=b&orvelconfigfile=" + dir_.File("nokey.env") +
           "&companyname=c&consumerid=d&producerid=e",
       "", "ERROR [orveltraining Invalid Kafka cluster: ]"},
      {Query(in, "out", "&enabletls=1"), R"({"ERROR":"KOVA Invalid certificates."})",
       "ERROR [orveltraining Invalid certificates]"},
      {Query(in, "out", "&numpartition=0"), "", "ERROR [orveltraining KOVA Cannot not get partitions]"},
      {Query(in, "out", "&partition=0"),
       R"({"ERROR":"Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running"})",
       "ERROR [orveltraining Could not retrieve data from Kafka - may want to increase your delay "
       "parameter or check if Kafka running]"},
      {"/orveltraining?consumefrom=a&produceto=b&orvelconfigfile=x&companyname=c&consumerid=..%2Fup&producerid=e",
       R"({"ERROR":"KOVA invalid consumerid."})", "ERROR [orveltraining Invalid consumerid]"},
  };
  // These failures still answer with status 200, so a client has to look at the body. The CORS
  // header must be present on them too.
  for (const Case& c : cases) {
    auto r = Get(c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_NE(server_->Output().find(c.line), std::string::npos) << c.line;
  }
  // Numbers that cannot be parsed are handled differently from the cases above: they give status
  // 400 and, for timebudget, a plain text body that repeats the rejected value.
  auto bad = Get(Query(in, "out", "&modelruns=many"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto no_time = Get(Query(in, "out", "&timebudget=soon"));
  ASSERT_TRUE(no_time);
  EXPECT_EQ(no_time->status, 400);
  EXPECT_EQ(no_time->body, "timebudget must be a number of seconds above 0 and at most 1000000000 (got soon)\n");
}

TEST_F(OrvelTrainingRoute, TimeBudgetLeavesEveryLearnerItsFirstRun) {
  std::string in = Topic("_in", 1), out = Topic("_out", 1);
  kafka_->Produce(in, 0, TrainingMessage(40));
  // A budget of one microsecond is used up before any second run can begin, yet each learner must
  // still finish one run so that there is a model to choose.
  auto r = Get(Query(in, out, "&partition=0&modelruns=3&timebudget=0.000001"));
  ASSERT_TRUE(r);
  // With exceptions turned off, a body that is not JSON yields a discarded value; is_object() is
  // then false and the failure prints the body and the server's output.
  json answer = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r->body << server_->Output();
  // The answer repeats the requested count of 3, not the single run that was made.
  EXPECT_EQ(answer["Modelruns"], 3);
  for (const char* suffix : {"_jsonlgr", "_jsongp", "_jsonnn", "_jsonrdg"}) {
    EXPECT_NE(server_->Output().find(std::string("Runallxp ") + suffix +
                                     " made 1 of 3 runs in the time budget"),
              std::string::npos)
        << suffix;
  }
  EXPECT_EQ(kafka_->ReadAll(out, 0).size(), 1u);
}

TEST_F(OrvelTrainingRoute, TopicThatHoldsNoObject) {
  std::string in = Topic("_in", 1);
  // The payload is valid JSON but an array, so the error must come from the missing object and not
  // from a syntax error.
  kafka_->Produce(in, 0, "[1,2,3]");
  auto r = Get(Query(in, "out", "&partition=0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ERROR\":\"KOVA cannot parse the json in topic:" + in + "\"}");
  EXPECT_NE(server_->Output().find("ERROR [orveltraining Cannot parse JSON]"), std::string::npos);
}

TEST_F(OrvelTrainingRoute, BrokerHostInTheRequestIsUsed) {
  std::string in = Topic("_in", 1);
  // No settings file is read when the request names the broker.
  auto r = Get("/orveltraining?consumefrom=" + in + "&produceto=o&orvelconfigfile=/nonexistent/x.env"
               "&companyname=c&consumerid=d&producerid=e&partition=0&brokerhost=" + kafka_->host() +
               "&brokerport=" + std::to_string(kafka_->port()));
  ASSERT_TRUE(r);
  // The request carries only host() and port(), which describe the first broker, so this
  // comparison with the full bootstraps() list holds for a cluster of one broker.
  EXPECT_NE(server_->Output().find("INFO [orveltraining Making connection to: " + kafka_->bootstraps() + "]"),
            std::string::npos);
  // The topic is empty, so the request ends at the read, after the connection line has been
  // logged.
  EXPECT_NE(r->body.find("Could not retrieve data from Kafka"), std::string::npos);
}

TEST_F(OrvelTrainingRoute, NonZeroIslogisticTrainsAClassifierAndCopiesTheHostHeader) {
  std::string in = Topic("_in", 1);
  json y = json::array(), x = json::array();
  // Both classes among the last quarter's rows: test rows of one class are refused.
  for (int i = 0; i < 40; ++i) {
    // 7 and 10 share no factor, so every ten rows in a row contain each value 0 to 9 once: 0, 7,
    // 4, 1, 8, 5, 2, 9, 6, 3. The labels are then 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, five of each class
    // in any ten rows.
    x.push_back((i * 7) % 10);
    y.push_back((i * 7) % 10 < 5 ? 0 : 1);
  }
  json cols = {{{"Dependentvariable", "label"}, {"rows", 40}, {"Values", y}},
               {{"Independentvariable", "x"}, {"rows", 40}, {"Values", x}}};
  kafka_->Produce(in, 0, json{{"RowsAlignedData", {{{"TrainingData", cols}}}}}.dump());
  // The fixture's Get takes only a query, so the test uses a client directly to send its own Host
  // header.
  auto client = server_->Client();
  std::string out = Topic("_out", 1);
  auto r = client->Get("/orveltraining?consumefrom=" + in + "&produceto=" + out + "&orvelconfigfile=" +
                           settings_ + "&companyname=ac%22me&consumerid=sensor&producerid=kova"
                           "&partition=0&islogistic=2&modelruns=1",
                       {{"Host", "10.0.0.5:8000"}});
  ASSERT_TRUE(r);
  json answer = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r->body << server_->Output();
  // The conversion throws if "Algo" is absent or not a string, which also fails the test.
  const std::string algo = answer["Algo"];
  // Either classifier may win, so both names are accepted; the prefix is the consumerid from the
  // request.
  EXPECT_TRUE(algo == "sensor_jsonlgt" || algo == "sensor_jsonnn") << algo;
  EXPECT_EQ(answer["Islogistic"], 2);
  EXPECT_EQ(answer["Companyname"], "ac\"me");  // escaped, so the record stays JSON
  EXPECT_EQ(answer["KOVAHOST"], "10.0.0.5:8000");
  EXPECT_EQ(answer["TrainingData_Partition"], 0);
  auto produced = kafka_->ReadAll(out, 0);
  ASSERT_EQ(produced.size(), 1u);
  // The key in the answer must be the key of the produced record, so that a caller can find the
  // record by it.
  EXPECT_EQ(produced[0].key, answer["kafkakey"]);
  EXPECT_TRUE(json::parse(produced[0].value, nullptr, false).is_object());
  EXPECT_NE(kovatest::ReadAll(dir_.File("kovalogs/kovalogs.txt")).find("INFO [ORVEL initiated training]"),
            std::string::npos);
}

// Each request reads its own settings file (an earlier file's broker must not
// stick), and the answer names the partition whose data trained the model.
TEST_F(OrvelTrainingRoute, SettingsFileAndPartitionOfEachRequest) {
  // A second cluster with its own broker address makes it visible which settings file a request
  // really used.
  kovatest::MockKafka other;
  kovatest::TempDir other_dir;
  const std::string other_settings = other.WriteSettingsFile(other_dir.path());
  struct Case {
    kovatest::MockKafka* cluster;
    std::string settings;
    std::vector<int32_t> data_partitions;
    int want_partition;
  };
  // The order matters: all four requests go to the same server process, so the second would fail
  // if the first file's broker were remembered, and the third checks the way back.
  const Case cases[] = {
      {kafka_, settings_, {0}, 0},
      {&other, other_settings, {0}, 0},  // after the first file was read
      {kafka_, settings_, {0, 1}, 0},    // both hold data: the first is read
      {kafka_, settings_, {1}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Topic() creates topics on the shared cluster only, so names are built here from the counter,
    // which also keeps the three cases on that cluster apart.
    const std::string in = "in" + std::to_string(n), out = "out" + std::to_string(n);
    ++n;
    c.cluster->CreateTopic(in, 2);
    c.cluster->CreateTopic(out, 1);
    for (int32_t p : c.data_partitions) c.cluster->Produce(in, p, TrainingMessage(40));
    // No partition parameter is given, only numpartition=2, so the server itself has to find the
    // partition that holds data.
    auto r = server_->Client()->Get("/orveltraining?consumefrom=" + in + "&produceto=" + out +
                                    "&orvelconfigfile=" + c.settings +
                                    "&companyname=acme&consumerid=sensor&producerid=kova"
                                    "&numpartition=2&modelruns=1");
    ASSERT_TRUE(r) << in;
    json answer = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << in << ": " << r->body;
    EXPECT_EQ(answer["TrainingData_Partition"], c.want_partition) << in;
    // Reading from the case's own cluster shows that the result went to the same brokers as the
    // training data.
    EXPECT_EQ(c.cluster->ReadAll(out, 0).size(), 1u) << in;
  }
}

}  // namespace
