/*
 * Pins down the path from a flag text to a risk result. Getflags turns the text into a table of
 * string lists, and Checkanomaly applies that table to test data and peers. The smaller tests
 * check the steps on their own: distances or similarities, their comparison into 0/1 indicators,
 * the mean of those as a local score, and the rule that joins stream scores. The sample peers 10,
 * 12, 11 recur, so results worked out in the small tests explain the Checkanomaly figures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peergroup/peergroupanalysis.h"

namespace pg = peergroupanalysis;
using Texts = std::vector<std::string>;

namespace {

// A stream's list has to be read from both ends. Kind and combination come first, and the last
// three entries are the stringcontains setting, the score comparator and the score threshold. The
// middle varies in length: v1>100 gives two entries, while admin|root gives three (orstr and both
// values), so a fixed index from the front doesn't find the score settings.
TEST(Getflags, SpecExample) {
  auto r = pg::Getflags(
      "topic=temp,topictype=numeric,v1>100,sc>2.5~topic=user,topictype=string,v2=admin|root,"
      "sc<0.3~complete=and~riskscore=0.5");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.table.at("Grand"), Texts{"and"});
  EXPECT_EQ(r.table.at("Grandscore"), Texts{"0.5"});
  EXPECT_EQ(r.table.at("temp"),
            (Texts{"numeric", "or", "valuegreaterthan", "100", "1", "scoregreaterthan", "2.5"}));
  EXPECT_EQ(r.table.at("user"),
            (Texts{"string", "or", "orstr", "admin", "root", "1", "scorelessthan", "0.3"}));
}

// Keys are matched without regard to case, but names, kinds and combinations keep their spelling,
// so "Door" must be looked up as written and code reading "NUMERIC" or "AND" has to ignore case.
// VALUEANY is stored in lower case, with -1 in the value slot.
TEST(Getflags, DefaultsAndVariants) {
  auto r = pg::Getflags(
      "Topic=Door,TopicType=String,Type=AND,v2=open^shut,stringcontains=0,sc=0.5~"
      "topic=Load,topictype=NUMERIC,v1=3,sc<1~topic=x,topictype=string,v2=admin,sc>0.1~"
      "topic=y,topictype=string,v2=VALUEANY,sc>0");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.table.at("Grand"), Texts{"or"});
  EXPECT_EQ(r.table.at("Grandscore"), Texts{"0.7"});
  EXPECT_EQ(r.table.at("Door"),
            (Texts{"String", "AND", "andstr", "open", "shut", "0", "scoreequal", "0.5"}));
  EXPECT_EQ(r.table.at("Load"),
            (Texts{"NUMERIC", "or", "valueequal", "3", "1", "scorelessthan", "1"}));
  // A single accepted value stands at position 2 only.
  EXPECT_EQ(r.table.at("x"), (Texts{"string", "or", "admin", "1", "scoregreaterthan", "0.1"}));
  EXPECT_EQ(r.table.at("y"),
            (Texts{"string", "or", "valueany", "-1", "1", "scoregreaterthan", "0"}));
}

// One bad section refuses the whole text and leaves the table empty, even if a good section came
// before it, as with the trailing "~". The topic is checked first: the empty text lacks all three
// parts and reports the topic.
TEST(Getflags, Rejections) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"topic=a,topictype=numeric,sc>1~", "Topic not found"},  // trailing "~"
      {"topictype=numeric,sc>1", "Topic not found"},
      {"topic=a,sc>1", "Topic type not found"},
      {"topic=a,topictype=numeric", "Score value not found"},
      {"", "Topic not found"},
  };
  for (const auto& c : cases) {
    auto r = pg::Getflags(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_TRUE(r.table.empty()) << c.text;
  }
  // Only settings: no stream, no error.
  EXPECT_EQ(pg::Getflags("complete=p50~riskscore=0.2").error, "");
}

// The 0.5 is the sample variance of the pair 10, 11 and of 12, 11; the pair 11, 11 has variance 0,
// hence the infinity. Infinity is replaced by 0 but not-a-number is passed on, so whatever
// compares these scores must cope with it.
TEST(Gettdist, PeersAroundTestValue) {
  // Peers 10, 12, 11 and test value 11: (1-11)/sqrt(0.5), twice, and -inf -> 0.
  std::vector<double> t = pg::gettdist({10, 12, 11}, 11);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_DOUBLE_EQ(t[0], -10 / std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(t[1], -10 / std::sqrt(0.5));
  EXPECT_EQ(t[2], 0);
  // Test value 0 equal to a peer: 0/0 stays not-a-number.
  EXPECT_TRUE(std::isnan(pg::gettdist({0, 1}, 0)[0]));
}

// Both bounds are inclusive: 2 passes "greater" as well as "less". Not-a-number fails each
// comparator and yields 0. An unknown name gives an empty list instead of zeros, which callers can
// tell apart from "no peer passed".
TEST(Checktdists, Comparators) {
  const double nan = std::nan("");
  const std::vector<double> t{1, 2, 3, nan};
  EXPECT_EQ(pg::checktdists("scoregreaterthan", 2, t), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(pg::checktdists("scorelessthan", 2, t), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(pg::checktdists("scoreequal", 2, t), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_TRUE(pg::checktdists("ScoreEqual", 2, t).empty());  // exact names only
  EXPECT_TRUE(pg::checktdistsstrings("", 2, t).empty());
}

// The scores here are about -14.1, -14.1 and 0, so against score threshold 0 the score test alone
// gives {0, 0, 1}. The value test looks at the test value 11, not at the peers, and so has one
// answer for the whole list: 11 meets valuegreaterthan 11, "or" then lifts the list to {1, 1, 1},
// and "and" leaves {0, 0, 1}.
TEST(Testnumpeers, ScoreAndValueCombinations) {
  struct Case {
    double value_threshold;
    const char* value_comparator;
    const char* combination;
    std::vector<int> want;
  };
  // With valueany the value test drops out, so "and" doesn't force zeros. A comparator that isn't
  // known counts as not met, while an unknown combination gives an empty list.
  const Case cases[] = {
      {pg::kAnyValue, "valueany", "or", {0, 0, 1}},
      {pg::kAnyValue, "valueany", "AND", {0, 0, 1}},
      {pg::kAnyValue, "valueany", "xor", {}},
      {11, "valuegreaterthan", "or", {1, 1, 1}},
      {11, "valuegreaterthan", "and", {0, 0, 1}},
      {12, "valuegreaterthan", "or", {0, 0, 1}},
      {11, "valueequal", "and", {0, 0, 1}},
      {10, "valuelessthan", "or", {0, 0, 1}},
      {11, "bogus", "or", {0, 0, 1}},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that the entry checked below can only come from this call.
    pg::IndicatorTable table;
    auto r = pg::Testnumpeers("temp", {10, 12, 11}, 11, c.value_threshold, 0, c.value_comparator,
                              "scoregreaterthan", c.combination, table);
    EXPECT_EQ(r.indicators, c.want) << c.value_comparator << " " << c.combination;
    EXPECT_EQ(table.at("temp"), c.want);
  }
  pg::IndicatorTable table;
  auto r = pg::Testnumpeers("temp", {10, 12, 11}, 11, pg::kAnyValue, 0, "valueany",
                            "scoregreaterthan", "or", table);
  EXPECT_DOUBLE_EQ(pg::computelocalscore("temp", r.indicators), 1.0 / 3);
}

// "john smith" scores 1 against "john_smith" because its blank becomes an underscore before the
// comparison. In the later calls neither peer resembles "my admin", so both score tests fail at
// 0.9 and the value list decides: "or" turns one match into 1 for each peer, "and" keeps 0.
TEST(Teststringpeers, BlanksBecomeUnderscoresAndValueListCombines) {
  pg::IndicatorTable table;
  auto r = pg::Teststringpeers("user", {"john_smith", "guest"}, "john smith", {}, 0.9, 1,
                               "scoregreaterthan", "or", "valueany", table);
  EXPECT_EQ(r.scores, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(r.indicators, (std::vector<int>{1, 0}));

  r = pg::Teststringpeers("user", {"bob", "guest"}, "my admin", {"admin", "root"}, 0.9, 1,
                          "scoregreaterthan", "or", "orstr", table);
  EXPECT_EQ(r.indicators, (std::vector<int>{1, 1}));
  r = pg::Teststringpeers("user", {"bob", "guest"}, "my admin", {"admin", "root"}, 0.9, 1,
                          "scoregreaterthan", "and", "orstr", table);
  EXPECT_EQ(r.indicators, (std::vector<int>{0, 0}));
  // Exact match asked for (stringcontains not 1): "MY_ADMIN" is not "admin".
  r = pg::Teststringpeers("user", {"bob", "guest"}, "my admin", {"admin", "root"}, 0.9, 0,
                          "scoregreaterthan", "or", "orstr", table);
  EXPECT_EQ(r.indicators, (std::vector<int>{0, 0}));
  EXPECT_EQ(table.at("user"), (std::vector<int>{0, 0}));
}

// The first argument chooses the match: 1 accepts a listed value inside the text, 0 needs the
// whole text to be equal, in both cases ignoring case. ValueAny gives 0 even though "ROOT" is
// listed.
TEST(Checkvaluesstring, Matching) {
  EXPECT_EQ(pg::checkvaluesstring(1, "JOHN_ROOT", "orstr", {"x", "root"}), 1);
  EXPECT_EQ(pg::checkvaluesstring(0, "ROOT", "orstr", {"x", "root"}), 1);
  EXPECT_EQ(pg::checkvaluesstring(0, "JOHN_ROOT", "andstr", {"x", "root"}), 0);
  EXPECT_EQ(pg::checkvaluesstring(1, "ROOT", "ValueAny", {"root"}), 0);
}

TEST(Computelocalscore, EmptyIsNotANumber) {
  EXPECT_TRUE(std::isnan(pg::computelocalscore("s", {})));
  EXPECT_DOUBLE_EQ(pg::computelocalscore("s", {1, 0, 1, 1}), 0.75);
}

// Stream scores are 0.25 and 0.5 with threshold 0.3. "or" takes 0.5, the first to reach the
// threshold; "and" takes the mean, 0.375. With two streams p50 agrees with "or" and P100 with
// "and". Only the total is rounded: the stream's own 0.25 comes back as it was.
TEST(Computeriskscore, Rules) {
  const std::map<std::string, double> numeric{{"temp", 0.25}};
  const std::map<std::string, double> text{{"user", 0.5}};
  const pg::IndicatorTable both{{"temp", {1}}, {"user", {1}}};
  struct Case {
    const char* rule;
    double riskscore;
    double status;
  };
  const Case cases[] = {
      {"or", 0.5, 1},    {"OR", 0.5, 1},     {"and", 0.38, 1},  // 0.375 rounded up
      {"p50", 0.5, 1},   {"P100", 0.38, 1},  {"p0", 0.5, 1},    // P raised to 1
      {"p900", 0.38, 1}, {"pxx", 0.5, 1},    {"xor", 0, 0},
      {"", 0.5, 1},  // a blank rule is the default "or"
  };
  for (const auto& c : cases) {
    auto r = pg::computeriskscore(c.rule, 0.3, numeric, text, both);
    EXPECT_DOUBLE_EQ(r.at("Riskscore"), c.riskscore) << c.rule;
    EXPECT_EQ(r.at("Status"), c.status) << c.rule;
    EXPECT_DOUBLE_EQ(r.at("Riskscorethreshold"), 0.3);
    EXPECT_DOUBLE_EQ(r.at("temp"), 0.25);
    EXPECT_DOUBLE_EQ(r.at("user"), 0.5);
  }
}

// The mean of no scores would be 0/0, so the result must be set to 0 explicitly. The three entries
// are the score, its threshold and the status; streams would add their own entries to the same
// map.
TEST(Computeriskscore, NoStreamsNeverNotANumber) {
  for (const char* rule : {"and", "or", "p50", ""}) {
    auto r = pg::computeriskscore(rule, 0.7, {}, {}, {});
    EXPECT_EQ(r.at("Riskscore"), 0) << rule;
    EXPECT_EQ(r.at("Status"), 0) << rule;
    EXPECT_EQ(r.size(), 3u);
  }
}

// 0.333 is 33.3 hundredths and goes up to 34, but a value already on a hundredth, such as 0.57,
// must not move to the next one.
TEST(Computeriskscore, ThresholdRoundsUp) {
  EXPECT_DOUBLE_EQ(pg::computeriskscore("or", 0.7, {}, {}, {}).at("Riskscorethreshold"), 0.7);
  EXPECT_DOUBLE_EQ(pg::computeriskscore("or", 0.333, {}, {}, {}).at("Riskscorethreshold"), 0.34);
  EXPECT_DOUBLE_EQ(pg::CeilHundredths(1.0 / 3), 0.34);
  EXPECT_DOUBLE_EQ(pg::CeilHundredths(0.57), 0.57);
}

// "bob" and BOBBY share two bigrams, 2/(2+4-2) = 0.5, which fails sc<0.3, while GUEST at 0 passes.
// Indicators {0, 1} give 0.5, just reaching riskscore=0.5, so "bob" counts as an anomaly. A
// stream's score is then its anomalies divided by its test values: 1/2 for temp, 2/2 for user.
TEST(Checkanomaly, ScoresFlaggedStreams) {
  auto flags = pg::Getflags(
                   "topic=temp,topictype=numeric,sc>0~topic=user,topictype=string,v2=admin|root,"
                   "sc<0.3~topic=idle,topictype=numeric,sc>0~topic=odd,topictype=string,type=xor,"
                   "v2=a|b,"
                   "sc>0~riskscore=0.5")
                   .table;
  pg::NumericStreams test_numeric{{"temp", {11, 1000}}, {"idle", {1, 2, 3}}};
  pg::TextStreams test_text{{"user", {"admin", "bob"}}, {"odd", {"x"}}};
  pg::NumericPeers numeric_peers{{"temp", {10, 12, 11}}};
  pg::TextPeers text_peers{{"user", {"BOBBY", "GUEST"}}, {"odd", {"X"}}};
  auto r = pg::Checkanomaly(flags, test_numeric, test_text, numeric_peers, text_peers);

  // temp: 11 scores 1/3, 1000 scores 1 -> one anomaly of two.
  EXPECT_EQ(r.numeric_anomalies.at("temp"), (std::vector<double>{1000}));
  EXPECT_EQ(r.numeric_peers.at("temp"), (std::vector<double>{10, 12, 11}));
  // idle: no peers, nothing scored.
  EXPECT_EQ(r.numeric_anomalies.at("idle"), (std::vector<double>{pg::kNoNumericAnomaly}));
  EXPECT_TRUE(r.numeric_peers.at("idle").empty());
  EXPECT_EQ(r.transaction_counts.at("idle"), 3);
  EXPECT_EQ(r.anomaly_counts.at("idle"), 0);
  // user: "admin" matches a value (score 1); "bob" scores 0.5 (similar to BOBBY).
  EXPECT_EQ(r.text_anomalies.at("user"), (Texts{"admin", "bob"}));
  // odd: with a value list, combination xor gives no indicators: never an anomaly.
  EXPECT_EQ(r.text_anomalies.at("odd"), Texts{"NoAnomalyFound"});
  EXPECT_EQ(r.anomaly_counts.at("odd"), 0);

  EXPECT_DOUBLE_EQ(r.risk.at("temp"), 0.5);
  EXPECT_DOUBLE_EQ(r.risk.at("user"), 1);
  EXPECT_DOUBLE_EQ(r.risk.at("idle"), 0);
  EXPECT_DOUBLE_EQ(r.risk.at("odd"), 0);
  // "or": the first score reaching 0.5 in the order idle, temp (numeric), odd, user.
  EXPECT_DOUBLE_EQ(r.risk.at("Riskscore"), 0.5);
  EXPECT_EQ(r.risk.at("Status"), 1);
  EXPECT_EQ(r.transaction_counts.at("temp"), 2);
  EXPECT_EQ(r.anomaly_counts.at("user"), 2);
}

// Flagged streams get zero counts even without test data, so a reader can look up each flagged
// name. The "and" mean must stay 0 here too.
TEST(Checkanomaly, NoTestDataStillScoresEveryFlaggedStream) {
  auto flags = pg::Getflags("topic=temp,topictype=numeric,sc>0~topic=u,topictype=string,sc>0~"
                            "complete=and")
                   .table;
  auto r = pg::Checkanomaly(flags, {}, {}, {{"temp", {1, 2}}}, {{"u", {"A"}}});
  EXPECT_EQ(r.transaction_counts, (std::map<std::string, int64_t>{{"temp", 0}, {"u", 0}}));
  EXPECT_EQ(r.anomaly_counts, (std::map<std::string, int64_t>{{"temp", 0}, {"u", 0}}));
  EXPECT_EQ(r.risk.at("Riskscore"), 0);
  EXPECT_EQ(r.risk.at("Status"), 0);
}

// A table not built by Getflags may have lists too short for the score settings and no
// "Grandscore" at all. Such streams are counted with no anomalies instead of reading past the end
// of the list.
TEST(Checkanomaly, ShortHandMadeListsDoNotFail) {
  pg::FlagsTable flags{{"Grand", {""}}, {"a", {"numeric"}}, {"b", {"string", "or"}}, {"c", {}}};
  auto r = pg::Checkanomaly(flags, {{"a", {1}}}, {{"b", {"x"}}}, {{"a", {1, 2}}}, {{"b", {"X"}}});
  EXPECT_EQ(r.anomaly_counts.at("a"), 0);
  EXPECT_EQ(r.anomaly_counts.at("b"), 0);
}

}  // namespace
