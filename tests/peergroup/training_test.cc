/*
 * Checks the path from flag text to peer groups: the text is split into segments per topic, each
 * turned into a row of strings, and those strings are read as numbers when a stream is filtered.
 * Numeric streams first lose values that carry a z-score signal, then those whose t-distance from
 * the mean exceeds threshnumber; text streams are reduced to words and filtered by word frequency.
 * The tests run from the parser through the single formulas up to the combined call, so a failure
 * low in the chain explains those after it. Expected values are worked out by hand from small
 * series.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peergroup/peergroupanalysis.h"

namespace pg = peergroupanalysis;

namespace {

// Rows are positional: type, threshnumber, lag, z threshold and a last value of 0.5. A numeric
// topic is filled up with defaults, so lag=10 changes the third entry alone.
TEST(Getflagstraining, ParsesSegmentsWithDefaults) {
  auto r = pg::Getflagstraining(
      "topic=temp,topictype=numeric,lag=10~topic=user,topictype=string,threshnumber=1.5");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.table.at("temp"), (std::vector<std::string>{"numeric", "300", "10", "3.5", "0.5"}));
  EXPECT_EQ(r.table.at("user"), (std::vector<std::string>{"string", "1.5"}));
}

TEST(Getflagstraining, LowersNamesAndValues) {
  auto r = pg::Getflagstraining("topic=Temp,topictype=NUMERIC");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.table.size(), 1u);
  EXPECT_EQ(r.table.at("temp"), (std::vector<std::string>{"numeric", "300", "5", "3.5", "0.5"}));
}

// A string topic gets a default for threshnumber but not for the later entries, so its row length
// varies. The order is fixed all the same: lag 3 comes before zthresh 2 although the text names
// zthresh first.
TEST(Getflagstraining, TextStreamKeepsOnlyExplicitNumericKeys) {
  auto r = pg::Getflagstraining("topic=u,topictype=string,zthresh=2,lag=3");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.table.at("u"), (std::vector<std::string>{"string", "300", "3", "2"}));
}

// "topic=a=b" gives the name "a", the same as the second segment. The later row replaces the
// earlier one whole: threshnumber is back at 300, and the 1 does not carry over.
TEST(Getflagstraining, LaterSegmentReplacesAndNameStopsAtSecondEquals) {
  auto r = pg::Getflagstraining(
      "topic=a=b,topictype=numeric,threshnumber=1~topic=a,topictype=string");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.table.at("a"), (std::vector<std::string>{"string", "300"}));
}

// One bad segment voids the whole result. In the third case the trailing "~" opens an empty
// segment, and the valid topic before it is lost too.
TEST(Getflagstraining, Rejections) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"complete=or", "Topic not found"},
      {"", "Topic not found"},
      {"topic=a,topictype=numeric~", "Topic not found"},
      {"topic=a,type=numeric", "Topic type not found"},
  };
  for (const auto& c : cases) {
    auto r = pg::Getflagstraining(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_TRUE(r.table.empty());
  }
}

TEST(FlagNumbers, UnparsableReadsAsZero) {
  EXPECT_EQ(pg::FlagNumber("2.5"), 2.5);
  EXPECT_EQ(pg::FlagNumber(".5"), 0.5);
  EXPECT_EQ(pg::FlagNumber("-1e2"), -100);
  EXPECT_EQ(pg::FlagNumber("+3"), 3);
  // The whole string must be a finite number. Trailing text, a leading blank or an overflow such
  // as 1e999 gives 0, not a partial value or infinity.
  for (const char* bad : {"", "abc", "1.2.3", "nan", "inf", "1e999", " 1", "1e", "-"}) {
    EXPECT_EQ(pg::FlagNumber(bad), 0) << bad;
  }
  EXPECT_EQ(pg::FlagInteger("42"), 42);
  EXPECT_EQ(pg::FlagInteger("-7"), -7);
  for (const char* bad : {"2.5", "1e3", "", "+", "99999999999999999999"}) {
    EXPECT_EQ(pg::FlagInteger(bad), 0) << bad;
  }
}

TEST(TDistance, IeeeEdgeValues) {
  // With d = (1 - 10.8)^2 = 96.04 and c = 10.8, t is (d - c) / sqrt(d / (n - 1)) = 85.24 / 4.9 =
  // 17.4. The mean itself is subtracted, so values close to a positive mean get a negative t.
  EXPECT_DOUBLE_EQ(pg::TDistance(1, 10.8, 5), (96.04 - 10.8) / std::sqrt(96.04 / 4));
  EXPECT_TRUE(std::isinf(pg::TDistance(7, 7, 5)));   // d = 0, c > 0
  EXPECT_TRUE(std::isnan(pg::TDistance(0, 0, 5)));   // 0 / 0
  EXPECT_EQ(pg::TDistance(3, 1, 1), 0);              // n = 1: finite / infinity
}

// The series of the z-score test: the spike goes, the rest is near the mean.
TEST(Getpeergroupnumber, RemovesSpikeThenKeepsWithinThreshold) {
  std::vector<double> y;
  for (int i = 0; i < 20; ++i) y.push_back(i % 2 == 0 ? 10 : 11);
  y[12] = 100;
  std::vector<double> want = y;
  want.erase(want.begin() + 12);
  // Without the spike the other 19 values average 200 / 19 = 10.53, which puts t near -83 for 10
  // and near -92 for 11.
  EXPECT_EQ(pg::getpeergroupnumber(y, 300, 5, 3.5, 0.5, "s"), want);
  // Every kept value has t of about -87: a threshold below that keeps none.
  EXPECT_TRUE(pg::getpeergroupnumber(y, -100, 5, 3.5, 0.5, "s").empty());
}

TEST(Getpeergroupnumber, TDistancePrunesFarValue) {
  // Too short for a z-score window of 5: only the t-distance acts.
  // Mean 10.8: t(1) = 17.4, t(50) = 77.9.
  std::vector<double> y{1, 1, 1, 1, 50};
  EXPECT_EQ(pg::getpeergroupnumber(y, 50, 5, 3.5, 0.5, "s"), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(pg::getpeergroupnumber(y, 100, 5, 3.5, 0.5, "s"), y);
}

TEST(Getpeergroupnumber, EqualValues) {
  // d = 0: t is an infinity, clamped to 0, kept when threshnumber >= 0.
  std::vector<double> sevens(6, 7);
  EXPECT_EQ(pg::getpeergroupnumber(sevens, 0, 5, 3.5, 0.5, "s"), sevens);
  EXPECT_TRUE(pg::getpeergroupnumber(sevens, -1, 5, 3.5, 0.5, "s").empty());
  // Mean 0: t is not-a-number, never kept.
  std::vector<double> zeros(6, 0);
  EXPECT_TRUE(pg::getpeergroupnumber(zeros, 300, 5, 3.5, 0.5, "s").empty());
}

TEST(Repetition, KeepsWordsWhoseFrequencyStandsOut) {
  // A 3, B 1, C 1: mean 5/3; t(A) = 0.118, t(B) = t(C) = -2.59.
  auto r = pg::repetition("A A\tA B  C", 1.5);
  EXPECT_EQ(r.counts.at("A"), 3);
  EXPECT_EQ(r.counts.at("B"), 1);
  // The most frequent word is the one that goes: t(A) lies within 1.5 of zero, t(B) and t(C) do
  // not. Its count stays in counts.
  EXPECT_EQ(r.words, (std::vector<std::string>{"B", "C"}));
  // Equal frequencies: t is -infinity, no word is removed.
  EXPECT_EQ(pg::repetition("X Y Z", 1000).words, (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_TRUE(pg::repetition("   ", 1).words.empty());
}

// Four numbers or five text values are too few, while later tests get results from five and six.
// The stream still appears in the result, with an empty list.
TEST(Peergroupanalysis, ShortStreamsHaveNoPeers) {
  pg::NumericStreams numeric{{"n", {1, 2, 3, 4}}};
  pg::TextStreams text{{"t", {"a", "b", "c", "d", "e"}}};
  auto flags = pg::Getflagstraining("topic=n,topictype=numeric~topic=t,topictype=string").table;
  auto r = pg::Peergroupanalysis(numeric, text, flags);
  ASSERT_EQ(r.numeric.count("n"), 1u);
  EXPECT_TRUE(r.numeric.at("n").empty());
  ASSERT_EQ(r.text.count("t"), 1u);
  EXPECT_TRUE(r.text.at("t").empty());
}

TEST(Peergroupanalysis, TextValuesJoinedUpperCased) {
  // "a b", "a" and "" give A twice, B once; the rest once each.
  pg::TextStreams text{{"t", {"a b", "a", "", "c", "d", "e"}}};
  auto flags = pg::Getflagstraining("topic=t,topictype=string,threshnumber=0").table;
  auto r = pg::Peergroupanalysis({}, text, flags);
  EXPECT_EQ(r.text.at("t"), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_TRUE(r.numeric.empty());
}

// The parser lower-cases topic names, so "Temp" must be lower-cased for the lookup, yet the result
// keeps the caller's spelling. The value 50 has t = 77.9: above 50 for "Temp", below the default
// 300 for "other".
TEST(Peergroupanalysis, StreamFoundByLowerCaseNameOrDefaults) {
  std::vector<double> y{1, 1, 1, 1, 50};
  pg::NumericStreams numeric{{"Temp", y}, {"other", y}};
  auto flags = pg::Getflagstraining("topic=temp,topictype=numeric,threshnumber=50").table;
  auto r = pg::Peergroupanalysis(numeric, {}, flags);
  EXPECT_EQ(r.numeric.at("Temp"), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(r.numeric.at("other"), y);  // defaults: threshnumber 300
}

TEST(Peergroupanalysis, UnreadableLagSkipsZScoreOnly) {
  std::vector<double> y;
  for (int i = 0; i < 20; ++i) y.push_back(i % 2 == 0 ? 10 : 11);
  y[12] = 100;
  // "x" reads as lag 0, which yields no z-score signals. The threshold of 1000 lets the spike's t
  // pass as well, so all 20 values survive only if the z-score step removed nothing.
  auto flags = pg::Getflagstraining("topic=s,topictype=numeric,lag=x,threshnumber=1000").table;
  auto r = pg::Peergroupanalysis({{"s", y}}, {}, flags);
  EXPECT_EQ(r.numeric.at("s").size(), 20u);  // t(100) is about 370
}

}  // namespace
