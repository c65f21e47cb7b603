// How read messages become the collected text, and the lenient reading of it.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "stream/kafkaconsumer.h"
#include "stream/randomkey.h"
#include "stream/streamread.h"

namespace {

using kafkaconsumer::Collector;
using kafkaconsumer::Message;

Message Msg(int64_t offset, std::string value) {
  Message m;
  m.topic = "t";
  m.partition = 2;
  m.offset = offset;
  m.value = std::move(value);
  return m;
}

struct ReadCase {
  std::vector<std::string> values;  // in hand-over order
  std::string text;
  size_t finishes_after;  // messages taken when Take first answered true
};

TEST(Collector, MarkersAndPieces) {
  std::vector<ReadCase> runs = {
      // One message, then its ">>>" repeat: the repeat is dropped.
      {{"{\"a\":1}", "{\"a\":1}>>>"}, "{\"a\":1,", 2},
      // The last waiting message carries "---".
      {{"{\"a\":1}", "{\"b\":2}---"}, "{\"a\":1,{\"b\":2,", 2},
      // A value that itself ends in "---" stops the read.
      {{"{\"a\":1}---", "{\"b\":2}"}, "{\"a\":1,", 1},
      // The first message seen being a repeat still counts.
      {{"x}>>>"}, "x,", 1},
      // Values shorter than the markers never fail.
      {{"", "-", "--", ">>>"}, ",-,", 4},
      {{"---"}, "", 1},
  };
  for (const ReadCase& r : runs) {
    Collector c("t", 2, "me", 1, "gen");
    size_t taken = 0;
    for (const auto& v : r.values) {
      ++taken;
      if (c.Take(Msg(static_cast<int64_t>(taken), v))) break;
    }
    EXPECT_EQ(c.text(), r.text) << r.values[0];
    EXPECT_EQ(taken, r.finishes_after) << r.values[0];
  }
}

TEST(Collector, FormatTypes) {
  Collector zero("t", 2, "c\"1", 0, "2026-01-02T03:04:05.006+00:00");
  zero.Take(Msg(7, "{\"a\":1}---"));
  EXPECT_EQ(zero.text(),
            "{\"a\":1,\"Offset\":7,\"Consumerid\":\"c\\\"1\",\"Generated\":\"2026-01-02T03:04:05.006+00:00\","
            "\"Partition\":2},");
  Collector two("t", 2, "c", 2, "g");
  two.Take(Msg(9, "[1,2]---"));
  EXPECT_EQ(two.text(), "\"Dataset_2_9\":[1,2],");
  Collector other("t", 2, "c", 5, "g");
  other.Take(Msg(9, "[1,2]---"));
  EXPECT_EQ(other.text(), "");
}

TEST(Collector, ReadStartTimeLayout) {
  std::string s = kafkaconsumer::FormatReadStart(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << s;
}

TEST(LenientObject, FirstObjectOfTheCollectedText) {
  struct Case {
    std::string text;
    std::string compact;  // empty: not an object
  };
  std::vector<Case> cases = {
      {"{\"b\":1,\"a\":[1,2],", R"({"a":[1,2],"b":1})"},
      {"{\"a\":1,{\"a\":2,\"c\":3,", R"({"a":1})"},       // later messages add nothing
      {"{\"a\":1 \"b\":2}", R"({"a":1,"b":2})"},            // separators not required
      {"{\"a\":1,\"a\":2,", R"({"a":1})"},                  // first value counts
      {" \n{\"x\":{\"z\":1,\"y\":\"s\"},", R"({"x":{"y":"s","z":1}})"},
      {"{\"a\":1,\"b\":tru", R"({"a":1})"},                 // a damaged value ends the list
      {"{", "{}"},
      {"[1,2]", ""},
      {"", ""},
      {"x{\"a\":1}", ""},
  };
  for (const Case& c : cases) {
    auto j = stream::ReadLenientObject(c.text);
    if (c.compact.empty()) {
      EXPECT_FALSE(j.ok()) << c.text;
    } else {
      ASSERT_TRUE(j.ok()) << c.text;
      EXPECT_EQ(stream::CompactSorted(*j), c.compact) << c.text;
    }
  }
}

TEST(RandomKey, LengthAndAlphabet) {
  std::set<std::string> seen;
  const std::string alphabet = randomkey::kAlphabet;
  ASSERT_EQ(alphabet.size(), 63u);
  for (int i = 0; i < 50; ++i) {
    std::string k = randomkey::GenerateRandomStringConsumer(30);
    ASSERT_EQ(k.size(), 30u);
    EXPECT_EQ(k.find_first_not_of(alphabet), std::string::npos) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randomkey::GenerateRandomStringConsumer(0), "");
  auto bytes = randomkey::GenerateRandomBytes(16);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 16u);
}

}  // namespace
