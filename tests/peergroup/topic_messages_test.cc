/*
 * Checks the JSON messages at both ends of the scoring. Incoming data goes through
 * parseanomalyjson to texts per stream, and checkanomalymap then sorts the streams into numeric
 * and text. PeerGroupMessage writes the trained peers, which parsejsonpeers reads back for
 * scoring, and RiskMessage writes the outcome of Checkanomaly. Layouts are compared as exact text,
 * so member order and spacing matter, and json::accept confirms that the whole message parses.
 */
#include "peergroup/topic_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pg = peergroupanalysis;
using nlohmann::json;
using Texts = std::vector<std::string>;

namespace {

// Both time fields must name the same instant: 1700000000 seconds is 1700000000000000000
// nanoseconds. The fixed values let the tests compare the message text after the creation date.
pg::MessageStamp Stamp() {
  pg::MessageStamp s;
  s.created = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  s.unix_nanos = 1700000000000000000;
  s.kafkakey = "K3y";
  return s;
}

// TrainingData may be an array or a string holding one, as in set "b". The keys are joined with
// "," including the quotes, so that putting quotes around the result gives a list of strings. The
// count of 4 covers each named object, repeats included, but not the one without a name.
TEST(Parseanomalyjson, ReadsStreamsAndDatasetKey) {
  const std::string msg = R"({"RowsAlignedData":[
    {"Kafkakey":"a","TrainingData":[
       {"Independentvariable":"temp","Values":[1,2,3]},
       {"Independentvariable":"user","Values":["bob",2.5,null]},
       {"Values":[9]},
       {"Independentvariable":"temp","Values":[7]}]},
    {"Kafkakey":"b","TrainingData":"[{\"Independentvariable\":\"user\",\"Values\":[\"eve\",42.0]}]"}
  ]})";
  auto r = pg::parseanomalyjson(msg, "c1");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.datasetkey, "a\",\"b");
  EXPECT_EQ(r.names, 4);
  EXPECT_EQ(r.streams.at("temp"), (Texts{"1", "2", "3"}));  // first object of the set
  EXPECT_EQ(r.streams.at("user"), (Texts{"eve", "42"}));    // later set replaces
  EXPECT_EQ(r.streams.size(), 2u);
}

// Bad input, at whatever depth, gives no streams instead of an exception. An empty row list still
// gives the key text "[]".
TEST(Parseanomalyjson, UnreadableInputGivesEmptyResults) {
  for (const char* bad : {"", "[1,2]", "{\"RowsAlignedData\":5}", "{\"RowsAlignedData\":[1,\"x\"]}",
                          "{\"RowsAlignedData\":[{\"TrainingData\":\"[oops\"}]}"}) {
    auto r = pg::parseanomalyjson(bad, "c");
    EXPECT_TRUE(r.streams.empty()) << bad;
  }
  EXPECT_EQ(pg::parseanomalyjson("{\"RowsAlignedData\":[{\"Kafkakey\":\"abc\"}]}", "c").datasetkey,
            "abc");
  EXPECT_EQ(pg::parseanomalyjson("{\"RowsAlignedData\":[]}", "c").datasetkey, "[]");
}

// Whole numbers lose their ".0" and large ones are written without an exponent. This matters to
// checkanomalymap, which takes "42" as numeric but would treat "42.0" or "1e3" as text.
TEST(ValueText, PlainDecimal) {
  EXPECT_EQ(pg::ValueText(json(42.0)), "42");
  EXPECT_EQ(pg::ValueText(json(2.5)), "2.5");
  EXPECT_EQ(pg::ValueText(json(1e21)), "1000000000000000000000");
  EXPECT_EQ(pg::ValueText(json(-7)), "-7");
  EXPECT_EQ(pg::ValueText(json("x y")), "x y");
  EXPECT_EQ(pg::ValueText(json()), "");
  EXPECT_EQ(pg::ValueText(json::parse("[1,{\"a\":true}]")), "[1,{\"a\":true}]");
}

// A stream is numeric only if all its values read as integers: the single 2.5 makes "mixed" text,
// and twenty nines don't fit in 64 bits. With no value to object, the empty stream counts as
// numeric.
TEST(Checkanomalymap, DecidesKinds) {
  pg::TextStreams in{{"ints", {"1", "-7", "+2"}},
                     {"mixed", {"1", "2.5", "3"}},
                     {"exp", {"1e3"}},
                     {"huge", {"99999999999999999999"}},
                     {"none", {}}};
  auto r = pg::checkanomalymap(in);
  EXPECT_EQ(r.numeric.at("ints"), (std::vector<double>{1, -7, 2}));
  EXPECT_TRUE(r.numeric.at("none").empty());
  EXPECT_EQ(r.text.at("mixed"), (Texts{"1", "2.5", "3"}));
  EXPECT_EQ(r.text.count("exp"), 1u);
  EXPECT_EQ(r.text.count("huge"), 1u);
  EXPECT_EQ(r.numeric.size(), 2u);
}

// Flag members precede the peers, with defaults filled in where the flags gave nothing. ".5" isn't
// a valid JSON number and has to be written as 0.5. A stream with no peers becomes null.
TEST(PeerGroupMessage, LayoutAndFlagMembers) {
  auto flags = pg::Getflagstraining(
                   "topic=temp,topictype=numeric,threshnumber=.5~topic=user,topictype=string")
                   .table;
  pg::PeerGroups peers;
  peers.numeric = {{"temp", {1, 2}}, {"empty", {}}};
  peers.text = {{"user", {"BOB"}}};
  std::string m = pg::PeerGroupMessage(Stamp(), "out", "p1", "in", "abc", flags, peers);
  ASSERT_EQ(m.rfind("{ \"CreatedOn\":\"", 0), 0u) << m;
  EXPECT_NE(m.find(",\"Unixtime\":1700000000000000000,\"Produceto\":\"out\",\"Producerid\":\"p1\","
                   "\"Consumefrom\":\"in\",\"Kafkakey\":\"K3y\",\"in_Kafkakey\":\"abc\","),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("\"numericstreams\":{\"temp_threshnumber\":0.5,\"temp_lag\":5,"
                   "\"temp_zthresh\":3.5,\"temp_influence\":0.5,\"empty\":null,\"temp\":[1,2]}, "
                   "\"stringstreams\":{\"user_threshnumber\":300,\"user\":[\"BOB\"]}}"),
            std::string::npos)
      << m;
  EXPECT_TRUE(json::accept(m)) << m;
}

// Flag members appear only if that kind has peers at all: numericstreams stays {} despite the
// flags for a"b, while t_threshnumber is written because another text stream has peers. Once
// numeric peers exist, "abc" becomes 0 and "+3" becomes 3.
TEST(PeerGroupMessage, EmptyPeersAndUnsafeTextsStayValidJson) {
  // Flags for streams absent from the data, a non-numeric flag value, quotes in names.
  auto flags = pg::Getflagstraining(
                   "topic=a\"b,topictype=numeric,threshnumber=abc,lag=+3~topic=t,topictype=string")
                   .table;
  pg::PeerGroups peers;
  peers.text = {{"q\"\\", {"X\"Y"}}};
  std::string m = pg::PeerGroupMessage(Stamp(), "o\"ut", "p", "i\\n", "k\"", flags, peers);
  EXPECT_NE(m.find("\"numericstreams\":{}, \"stringstreams\":{\"t_threshnumber\":300,"),
            std::string::npos)
      << m;
  ASSERT_TRUE(json::accept(m)) << m;
  json j = json::parse(m);
  EXPECT_EQ(j["Produceto"], "o\"ut");
  EXPECT_EQ(j["stringstreams"]["q\"\\"][0], "X\"Y");

  // With numeric peers the bad flag values are written as the numbers read from them.
  peers.numeric = {{"a\"b", {4}}};
  m = pg::PeerGroupMessage(Stamp(), "o", "p", "i", "k", flags, peers);
  ASSERT_TRUE(json::accept(m)) << m;
  j = json::parse(m);
  EXPECT_EQ(j["numericstreams"]["a\"b_threshnumber"], 0);
  EXPECT_EQ(j["numericstreams"]["a\"b_lag"], 3);
}

// The dot and hash in "t.x#" must be taken as plain characters of the name. The null written for
// "gone" reads back as an empty list, and a flagged stream not in the message, or an unreadable
// message, gives one too. "Grand" holds a setting and must not turn into a stream.
TEST(Parsejsonpeers, ReadsBackWhatTrainingWrote) {
  auto tflags = pg::Getflagstraining("topic=t.x#,topictype=numeric~topic=u,topictype=string").table;
  pg::PeerGroups peers;
  peers.numeric = {{"t.x#", {1, 2.5, -3}}, {"gone", {}}};
  peers.text = {{"u", {"A", "B"}}};
  std::string m = pg::PeerGroupMessage(Stamp(), "o", "p", "i", "k", tflags, peers);

  auto sflags = pg::Getflags(
                    "topic=t.x#,topictype=numeric,sc>1~topic=u,topictype=STRING,sc>1~"
                    "topic=gone,topictype=numeric,sc>1~topic=missing,topictype=string,sc>1")
                    .table;
  auto r = pg::parsejsonpeers(m, sflags);
  EXPECT_EQ(r.numeric.at("t.x#"), (std::vector<double>{1, 2.5, -3}));
  EXPECT_TRUE(r.numeric.at("gone").empty());
  EXPECT_EQ(r.text.at("u"), (Texts{"A", "B"}));
  EXPECT_TRUE(r.text.at("missing").empty());
  EXPECT_EQ(r.numeric.count("Grand"), 0u);
  EXPECT_TRUE(pg::parsejsonpeers("not json", sflags).numeric.at("t.x#").empty());
}

// The value 11 scores 1/3, below the default 0.7, so there is no anomaly. The numeric placeholder
// must appear as the text "NoAnomalyFound", not as a number that could pass for data.
TEST(RiskMessage, LayoutWithoutAnomalies) {
  auto flags = pg::Getflags("topic=temp,topictype=numeric,sc>0").table;
  auto r = pg::Checkanomaly(flags, {{"temp", {11}}}, {}, {{"temp", {10, 12, 11}}}, {});
  std::string m = pg::RiskMessage(Stamp(), "peers", "data", "risk", "p1", "dk", flags, r);
  ASSERT_EQ(m.rfind("{\"Createdon\":\"", 0), 0u);
  EXPECT_NE(m.find(",\"Unixtime\":1700000000000000000,\"Kafkakey\":\"K3y\","
                   "\"Consumefrom\":\"peers\","
                   "\"Inputstream\":\"data\",\"Producedto\":\"risk\",\"Producerid\":\"p1\","
                   "\"data_Kafkakey\":\"dk\",\"Riskresults\":{\"Riskscore\":0,"
                   "\"Riskscorethreshold\":0.7,\"Status\":0,\"temp\":0},"
                   "\"TransactionCounts\":{\"temp\":1},\"AnomalyCounts\":{\"temp\":0},"
                   "\"Flags\":{\"Grand\":[\"or\"],\"Grandscore\":[\"0.7\"],\"temp\":[\"numeric\","
                   "\"or\",\"valueany\",\"-1\",\"1\",\"scoregreaterthan\",\"0\"]},"
                   "\"Riskdetails\": {\"Anomaly_temp\":[\"NoAnomalyFound\"],"
                   "\"Peers_temp\":[10,12,11]}}"),
            std::string::npos)
      << m;
  EXPECT_TRUE(json::accept(m)) << m;
}

// Numeric streams come first, then text streams by name, so "e" precedes "s". "zzz" shares no
// bigram with "AB"; its similarity 0 meets sc<0.5 and makes it an anomaly. Stream "e" has neither
// data nor peers and still gets both members, with null for the peers.
TEST(RiskMessage, AnomaliesAndMissingPeers) {
  auto flags =
      pg::Getflags("topic=n,topictype=numeric,sc>0~topic=s,topictype=string,sc<0.5~topic=e,"
                   "topictype=string,sc>0~riskscore=0.5")
          .table;
  auto r = pg::Checkanomaly(flags, {{"n", {1000}}}, {{"s", {"zzz"}}}, {{"n", {10, 12, 11}}},
                            {{"s", {"AB"}}});
  std::string m = pg::RiskMessage(Stamp(), "a", "b", "c", "d", "", flags, r);
  ASSERT_TRUE(json::accept(m)) << m;
  EXPECT_NE(m.find("\"Riskdetails\": {\"Anomaly_n\":[1000],\"Peers_n\":[10,12,11],"
                   "\"Anomaly_e\":[\"NoAnomalyFound\"],\"Peers_e\":null,"
                   "\"Anomaly_s\":[\"zzz\"],\"Peers_s\":[\"AB\"]}}"),
            std::string::npos)
      << m;
}

TEST(AnswerWith, ReplacesClosingBrace) {
  EXPECT_EQ(pg::AnswerWith("{\"a\":1}", "\"Partition\":0,\"Offset\":5"),
            "{\"a\":1,\"Partition\":0,\"Offset\":5}");
}

// Stricter than usual number parsing: ".5" and "+1" would be read by many parsers but would make a
// message invalid if copied into it as they stand.
TEST(IsJsonNumber, Literals) {
  for (const char* ok : {"0", "-1", "3.5", "1e5", "1E-2", "0.5"}) {
    EXPECT_TRUE(pg::IsJsonNumber(ok)) << ok;
  }
  for (const char* bad : {"", ".5", "05", "+1", "1.", "abc", "1e", "--1", "NaN"})
    EXPECT_FALSE(pg::IsJsonNumber(bad)) << bad;
}

}  // namespace
