// The streaming anomaly routes end to end: the real binary against an in-process Kafka cluster.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/kafka_fixture.h"
#include "support/kova_server.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

std::string UrlEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: a negative char would be invalid for isalnum and would
  // give a wrong index into kHex. A blank becomes %20 and "|" becomes %7C.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  // Only the values are encoded; keys are written as they are, so they must be plain. The first
  // pair is led by "?" and the later ones by "&"; an empty list gives an empty string.
  for (const auto& [k, v] : params) q += (q.empty() ? "?" : "&") + k + "=" + UrlEncode(v);
  return q;
}

// One data set of monitoring data as the connector writes it.
std::string MonitoringMessage(const std::string& key, const json& streams) {
  // A list of pairs with string keys becomes a JSON object; the array around the set is asked for
  // explicitly, because the message holds a list of sets.
  json set = {{"Kafkakey", key}, {"TrainingData", streams}};
  return json{{"RowsAlignedData", json::array({set})}}.dump();
}

class AnomalyRoutesTest : public ::testing::Test {
 protected:
  // One cluster serves the whole suite, whereas each test starts its own server. Messages
  // therefore outlive a test, but console output and settings do not.
  static void SetUpTestSuite() { kafka_ = new kovatest::MockKafka(); }
  static void TearDownTestSuite() {
    delete kafka_;
    kafka_ = nullptr;
  }
  void SetUp() override {
    // The file tells the server how to reach the cluster; its path goes along with each request as
    // orvelconfigfile.
    settings_ = kafka_->WriteSettingsFile(dir_.path());
    server_ = std::make_unique<kovatest::KovaServer>(dir_.path());
  }
  // Topic names unique per test.
  std::string Topic(const std::string& what) {
    std::string t = what + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A single partition, so partition 0 holds whatever is sent to the topic.
    kafka_->CreateTopic(t, 1);
    return t;
  }
  std::string Get(const std::string& route,
                  const std::vector<std::pair<std::string, std::string>>& params, int* status) {
    auto r = server_->Get(route + Query(params));
    // Without any HTTP response the status is set to -1, which no server can send, so a dead
    // server is not mistaken for an empty answer.
    if (!r) {
      *status = -1;
      return "";
    }
    *status = r->status;
    return r->body;
  }

  static kovatest::MockKafka* kafka_;
  // Declared before server_ and so destroyed after it: the server is gone before its working
  // directory is removed.
  kovatest::TempDir dir_;
  std::string settings_;
  std::unique_ptr<kovatest::KovaServer> server_;
};
kovatest::MockKafka* AnomalyRoutesTest::kafka_ = nullptr;

TEST_F(AnomalyRoutesTest, TrainThenScoreOverTopics) {
  const std::string training = Topic("mon"), peers = Topic("peers"), testdata = Topic("test"),
                    risk = Topic("risk");
  // temp: 10/11 with one spike that the z-score removes; user: ALICE stands out
  // less than the threshold 2.6 from the average count, the others more.
  json temp_values = json::array();
  // The values sum to 9 x 10 + 10 x 11 + 100 = 300, mean 15, with a deviation of about 19.5. The
  // spike lies some 4.4 deviations from the mean, the others less than 0.3.
  for (int i = 0; i < 20; ++i) temp_values.push_back(i == 12 ? 100 : (i % 2 == 0 ? 10 : 11));
  json streams = json::array(
      {{{"Independentvariable", "temp"}, {"Values", temp_values}},
       {{"Independentvariable", "user"},
        {"Values", {"alice", "alice", "bob", "alice", "carol", "dave", "alice"}}}});
  ASSERT_EQ(kafka_->Produce(training, 0, MonitoringMessage("set1", streams)), 0);

  int status = 0;
  std::string body =
      Get("/orvelanomalytrainkova",
          {{"consumefrom", training}, {"produceto", peers}, {"consumerid", "c1"},
           {"producerid", "p1"}, {"companyname", "acme"}, {"orvelconfigfile", settings_},
           {"partition", "0"},
           {"flags", "topic=temp,topictype=numeric~topic=user,topictype=string,threshnumber=2.6"}},
          &status);
  ASSERT_EQ(status, 200);
  // parse throws on malformed text; asking accept first turns that into a failure that prints the
  // body.
  ASSERT_TRUE(json::accept(body)) << body;
  json answer = json::parse(body);
  // The peers topic is new, so the first message sent to it gets offset 0.
  EXPECT_EQ(answer["Partition"], 0);
  EXPECT_EQ(answer["Offset"], 0);
  EXPECT_EQ(answer["TrainingData_Partition"], 0);
  // The key of the message that was read is kept under a name made from its topic. It is separate
  // from the answer's own Kafkakey, a new text of 30 characters that also serves as the key of the
  // produced message.
  EXPECT_EQ(answer[training + "_Kafkakey"], "set1");
  EXPECT_EQ(answer["Kafkakey"].get<std::string>().size(), 30u);
  std::vector<double> want_temp;
  for (const auto& v : temp_values) {
    if (v != 100) want_temp.push_back(v.get<double>());
  }
  // The remaining 19 values must keep their order and their repeats.
  EXPECT_EQ(answer["numericstreams"]["temp"].get<std::vector<double>>(), want_temp);
  // The flags give temp no threshnumber, yet the answer still reports one.
  EXPECT_EQ(answer["numericstreams"]["temp_threshnumber"], 300);
  // Text peers are stored in upper case and once each, unlike the numeric values.
  EXPECT_EQ(answer["stringstreams"]["user"],
            json::array({"BOB", "CAROL", "DAVE"}));

  // The produced message is the answer without the three appended members.
  auto produced = kafka_->ReadAll(peers, 0);
  ASSERT_EQ(produced.size(), 1u);
  EXPECT_EQ(produced[0].key, answer["Kafkakey"]);
  // The start is checked on the raw text, because parsed JSON objects compare equal whatever the
  // order of their members.
  ASSERT_EQ(produced[0].value.rfind("{ \"CreatedOn\":", 0), 0u);
  json message = json::parse(produced[0].value);
  // These describe where messages sit in Kafka; the broker assigns an offset only when the message
  // is written, so the text sent cannot contain it. The two objects match only after they are
  // removed.
  for (const char* k : {"Partition", "Offset", "TrainingData_Partition"}) answer.erase(k);
  EXPECT_EQ(message, answer);

  // New data: 500 is far from every temp peer; "bob" is a peer, "mallory" is not.
  json test_streams =
      json::array({{{"Independentvariable", "temp"}, {"Values", {11, 500}}},
                   {{"Independentvariable", "user"}, {"Values", {"bob", "mallory"}}}});
  ASSERT_EQ(kafka_->Produce(testdata, 0, MonitoringMessage("set2", test_streams)), 0);
  // Scoring reads two topics: the peers come through consumefrom and the values to judge through
  // inputstream, each with its own consumer id. In the flags "~" separates the parts, and
  // riskscore stands as a part of its own beside the streams.
  body = Get("/orvelanomalypredictkova",
             {{"consumefrom", peers}, {"produceto", risk}, {"consumerid", "c2"},
              {"producerid", "p2"}, {"companyname", "acme"}, {"inputstream", testdata},
              {"consumeridinputstream", "c3"}, {"orvelconfigfile", settings_}, {"partition", "0"},
              {"flags",
               "topic=temp,topictype=numeric,sc>5~topic=user,topictype=string,sc<0.3~"
               "riskscore=0.9"}},
             &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(json::accept(body)) << body;
  json scored = json::parse(body);
  EXPECT_EQ(scored["Consumefrom"], peers);
  EXPECT_EQ(scored["Inputstream"], testdata);
  EXPECT_EQ(scored["Producedto"], risk);
  EXPECT_EQ(scored[testdata + "_Kafkakey"], "set2");
  EXPECT_EQ(scored["TransactionCounts"], (json{{"temp", 2}, {"user", 2}}));
  // bob: similarity 1 to BOB, 0 to the others -> 2/3 below 0.9; mallory 1.
  EXPECT_EQ(scored["AnomalyCounts"], (json{{"temp", 1}, {"user", 1}}));
  EXPECT_EQ(scored["Riskdetails"]["Anomaly_temp"], json::array({500}));
  // The anomaly is reported in the spelling it arrived with, while the peers stay in upper case.
  EXPECT_EQ(scored["Riskdetails"]["Anomaly_user"], json::array({"mallory"}));
  EXPECT_EQ(scored["Riskdetails"]["Peers_user"], json::array({"BOB", "CAROL", "DAVE"}));
  // Each stream has one anomaly among two values, which gives 1 / 2 = 0.5.
  EXPECT_EQ(scored["Riskresults"],
            (json{{"Riskscore", 0}, {"Riskscorethreshold", 0.9}, {"Status", 0}, {"temp", 0.5},
                  {"user", 0.5}}));
  EXPECT_EQ(scored["Partition"], 0);
  EXPECT_EQ(scored["Offset"], 0);

  auto risks = kafka_->ReadAll(risk, 0);
  ASSERT_EQ(risks.size(), 1u);
  EXPECT_EQ(risks[0].key, scored["Kafkakey"]);
  json risk_message = json::parse(risks[0].value);
  // As with training, the position in the topic is added to the answer only, so it has to go
  // before the comparison with the message.
  scored.erase("Partition");
  scored.erase("Offset");
  EXPECT_EQ(risk_message, scored);
}

// Accepted values of a text stream: a single "v2=" value counts, and a value with
// a blank matches the same test value.
TEST_F(AnomalyRoutesTest, AcceptedValuesSingleAndWithBlanks) {
  const std::string training = Topic("mon"), peers = Topic("peers");
  json streams = json::array(
      {{{"Independentvariable", "user"},
        {"Values", {"alice", "alice", "bob", "alice", "carol", "dave", "alice"}}}});
  // Same values and threshold as in the test above, so the peers are BOB, CAROL and DAVE again.
  ASSERT_EQ(kafka_->Produce(training, 0, MonitoringMessage("set1", streams)), 0);
  int status = 0;
  Get("/orvelanomalytrainkova",
      {{"consumefrom", training}, {"produceto", peers}, {"consumerid", "c1"}, {"producerid", "p1"},
       {"companyname", "acme"}, {"orvelconfigfile", settings_}, {"partition", "0"},
       {"flags", "topic=user,topictype=string,threshnumber=2.6"}},
      &status);
  ASSERT_EQ(status, 200);

  // Values listed in v2 come back as the anomalies, whatever the peers say. "|" separates several
  // of them, and zed adds nothing because it is not among the test values.
  struct Case {
    std::string v2;
    json want_anomalies;
  };
  // No peer similarity can exceed 2, so only the accepted values decide.
  const Case cases[] = {
      {"mallory", json::array({"mallory"})},
      {"mary ann", json::array({"mary ann"})},
      {"zed|mary ann", json::array({"mary ann"})},
  };
  int n = 0;
  // Each case gets topics of its own; on shared ones the messages of earlier cases would still be
  // there. Topic adds the test's name to the numbered one.
  for (const Case& c : cases) {
    const std::string testdata = Topic("test" + std::to_string(n)),
                      risk = Topic("risk" + std::to_string(n));
    ++n;
    json test_streams = json::array(
        {{{"Independentvariable", "user"}, {"Values", {"bob", "mallory", "mary ann"}}}});
    ASSERT_EQ(kafka_->Produce(testdata, 0, MonitoringMessage("set2", test_streams)), 0);
    // v2 carries blanks and "|", which reach the server intact only because Query encodes them.
    std::string body = Get(
        "/orvelanomalypredictkova",
        {{"consumefrom", peers}, {"produceto", risk}, {"consumerid", "c2"}, {"producerid", "p2"},
         {"companyname", "acme"}, {"inputstream", testdata}, {"consumeridinputstream", "c3"},
         {"orvelconfigfile", settings_}, {"partition", "0"},
         {"flags", "topic=user,topictype=string,v2=" + c.v2 + ",sc>2~riskscore=0.9"}},
        &status);
    ASSERT_EQ(status, 200) << c.v2;
    ASSERT_TRUE(json::accept(body)) << c.v2 << ": " << body;
    json scored = json::parse(body);
    // bob must be missing from each list: he is not in v2, and no similarity passes sc>2.
    EXPECT_EQ(scored["Riskdetails"]["Anomaly_user"], c.want_anomalies) << c.v2 << ": " << body;
  }
}

TEST_F(AnomalyRoutesTest, EmptyTestTopicStillProducesResult) {
  const std::string peers = Topic("peers"), testdata = Topic("test"), risk = Topic("risk");
  // The peers are written by hand with only the two stream objects, so scoring must also cope with
  // a message that has no Kafkakey and no creation time.
  ASSERT_EQ(kafka_->Produce(peers, 0,
                            "{ \"numericstreams\":{\"temp\":[1,2,3]}, \"stringstreams\":{}}"),
            0);
  int status = 0;
  // numpartition is given here in place of partition, the other way of naming what to read. The
  // flags contain no riskscore part either.
  std::string body =
      Get("/orvelanomalypredictkova",
          {{"consumefrom", peers}, {"produceto", risk}, {"consumerid", "c2"}, {"producerid", "p2"},
           {"companyname", "acme"}, {"inputstream", testdata}, {"consumeridinputstream", "c3"},
           {"orvelconfigfile", settings_}, {"numpartition", "1"},
           {"flags", "topic=temp,topictype=numeric,sc>5~complete=and"}},
          &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(json::accept(body)) << body;
  json scored = json::parse(body);
  EXPECT_EQ(scored["TransactionCounts"], (json{{"temp", 0}}));
  EXPECT_EQ(scored["AnomalyCounts"], (json{{"temp", 0}}));
  EXPECT_EQ(scored["Riskresults"]["Riskscore"], 0);
  // Without anomalies the list holds a marker text instead of being empty, so a reader must not
  // count its entries; AnomalyCounts has the real number.
  EXPECT_EQ(scored["Riskdetails"]["Anomaly_temp"], json::array({"NoAnomalyFound"}));
  EXPECT_EQ(scored["Riskdetails"]["Peers_temp"], json::array({1, 2, 3}));
  // A result with nothing in it is still written to the risk topic, exactly once.
  EXPECT_EQ(kafka_->ReadAll(risk, 0).size(), 1u);
}

TEST_F(AnomalyRoutesTest, RequestErrors) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"consumefrom", "a"}, {"produceto", "b"},         {"consumerid", "c"},
      {"producerid", "d"},  {"companyname", "acme"},    {"orvelconfigfile", settings_}};
  int status = 0;
  // A required key missing.
  auto partial = base;
  // Index 4 is companyname, so the order of the pairs in base matters here.
  partial.erase(partial.begin() + 4);
  // Both routes refuse in the same words, and the refusal comes with status 200; a client has to
  // look for ERROR in the body.
  for (const char* route : {"/orvelanomalytrainkova", "/orvelanomalypredictkova"}) {
    EXPECT_EQ(Get(route, partial, &status),
              "{\"ERROR\":\"KOVA must specify Consumefrom, produceto,orvelconfigfile,companyname,"
              "consumerid,producerid.\"}");
    EXPECT_EQ(status, 200);
  }
  // Neither partition nor numpartition: no partitions, empty answer.
  auto with_flags = base;
  // These flags would do for either route, so the missing partition is what ends the request.
  with_flags.push_back({"flags", "topic=t,topictype=numeric,sc>1"});
  EXPECT_EQ(Get("/orvelanomalytrainkova", with_flags, &status), "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Get("/orvelanomalypredictkova", with_flags, &status), "");
  // Scoring flags missing or incomplete: empty answer.
  EXPECT_EQ(Get("/orvelanomalypredictkova", base, &status), "");
  auto bad_flags = base;
  // Training accepts flags without an sc part, as the tests above show, but scoring has nothing to
  // compare with and gives up.
  bad_flags.push_back({"flags", "topic=t,topictype=numeric"});
  bad_flags.push_back({"partition", "0"});
  EXPECT_EQ(Get("/orvelanomalypredictkova", bad_flags, &status), "");
  // An integer key that does not read: status 400.
  auto bad_int = base;
  bad_int.push_back({"partition", "zero"});
  Get("/orvelanomalytrainkova", bad_int, &status);
  EXPECT_EQ(status, 400);
  // Several failures give the same empty body, so the console lines are what tells the causes
  // apart. The texts are matched literally, and the server belongs to this test alone.
  std::string out = server_->Output();
  EXPECT_NE(out.find("[orvelanomalytrainkova Data entry]"), std::string::npos);
  EXPECT_NE(out.find("[orvelanomalytrainkova KOVA Cannot not get partitions]"), std::string::npos);
  EXPECT_NE(out.find("[orvelanomalypredictkova Empty flags]"), std::string::npos);
  EXPECT_NE(out.find("[orvelanomalypredictkova incomplete flags Score value not found]"),
            std::string::npos);
}

TEST_F(AnomalyRoutesTest, TopicWithoutObjectOrData) {
  const std::string junk = Topic("junk"), empty = Topic("empty");
  // This is valid JSON but not an object, and the route reports it in the same way as text that
  // cannot be parsed.
  ASSERT_EQ(kafka_->Produce(junk, 0, "[1,2,3]"), 0);
  auto params = [&](const std::string& from) {
    // The order counts: the last part of the test reads the topic from the first pair and replaces
    // the flags in the last one.
    return std::vector<std::pair<std::string, std::string>>{
        {"consumefrom", from},     {"produceto", "out"},   {"consumerid", "c"},
        {"producerid", "p"},       {"companyname", "acme"}, {"orvelconfigfile", settings_},
        {"partition", "0"},        {"flags", "topic=t,topictype=numeric"}};
  };
  int status = 0;
  EXPECT_EQ(Get("/orvelanomalytrainkova", params(junk), &status),
            "{\"ERROR\":\"KOVA cannot parse the json in topic:" + junk + "\"}");
  // The topic exists but holds no message, which gives a different error from unusable content.
  EXPECT_EQ(Get("/orvelanomalytrainkova", params(empty), &status),
            "{\"ERROR\":\"Could not retrieve data from Kafka - may want to increase your delay "
            "parameter or check if Kafka running\"}");
  // Training flags rejected: empty answer, nothing produced.
  auto p = params(Topic("mon"));
  // The message is well formed with an empty TrainingData list, so reading succeeds and the flags
  // alone cause the refusal.
  ASSERT_EQ(kafka_->Produce(p[0].second, 0, MonitoringMessage("k", json::array())), 0);
  // A setting without any topic part leaves nothing to train on.
  p.back().second = "complete=or";
  EXPECT_EQ(Get("/orvelanomalytrainkova", p, &status), "");
  EXPECT_NE(server_->Output().find("[orvelanomalytrainkova Invalid flags:Topic not found]"),
            std::string::npos);
}

// Bytes that are not UTF-8 in topic data are repaired, never fatal: the answer is JSON.
TEST_F(AnomalyRoutesTest, InvalidUtf8InTopicData) {
  const std::string training = Topic("mon"), peers = Topic("peers");
  // Written out by hand because the JSON library refuses to dump text that is not UTF-8. The byte
  // FF can never occur in UTF-8, and each \xff is followed by a quote, which ends the hex escape.
  const std::string message =
      "{\"RowsAlignedData\":[{\"Kafkakey\":\"k\xff\",\"TrainingData\":[{\"Independentvariable\":"
      "\"u\",\"Values\":[\"a\xff\",\"b\",\"b\",\"c\",\"d\",\"e\"]}]}]}";
  ASSERT_EQ(kafka_->Produce(training, 0, message), 0);
  int status = 0;
  std::string body = Get("/orvelanomalytrainkova",
                         {{"consumefrom", training}, {"produceto", peers}, {"consumerid", "c"},
                          {"producerid", "p"}, {"companyname", "acme"},
                          {"orvelconfigfile", settings_}, {"partition", "0"},
                          {"flags", "topic=u,topictype=string,threshnumber=0"}},
                         &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(json::accept(body)) << body;
  json answer = json::parse(body);
  // The bad byte is replaced by U+FFFD, in UTF-8 the bytes EF BF BD; the valid k before it is
  // kept.
  EXPECT_EQ(answer[training + "_Kafkakey"], "k\xEF\xBF\xBD");
  // Six values came in and b twice, so five distinct ones remain, the repaired one among them.
  EXPECT_EQ(answer["stringstreams"]["u"].size(), 5u);  // A\uFFFD B C D E
  auto produced = kafka_->ReadAll(peers, 0);
  ASSERT_EQ(produced.size(), 1u);
  // accept also rejects ill-formed UTF-8, so this shows that the repair reached the stored message
  // as well as the answer.
  EXPECT_TRUE(json::accept(produced[0].value));
}

}  // namespace
