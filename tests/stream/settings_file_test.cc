// The connector's settings file, broker lists, partitions and HTML references.
#include <gtest/gtest.h>

#include <cstdlib>

#include "algoutils/envfile.h"
#include "stream/settings.h"
#include "stream/streamread.h"
#include "support/temp_dir.h"

namespace {

TEST(EnvFile, ParsesTheKeyValueForm) {
  // The text mixes the accepted forms. Only the first "=" separates, so E keeps "x=y"; the
  // carriage return after it and the blanks around F are dropped; D is present but empty; and the
  // second A is ignored because the first value wins.
  auto vars = algoutils::ParseEnvText(
      "# comment\n\nexport A=1\nB = 'two words'\nC=\"q\"\nD=\nE=x=y\r\n  F=plain  \nA=again\n");
  ASSERT_TRUE(vars.ok()) << vars.message();
  std::map<std::string, std::string> want = {{"A", "1"}, {"B", "two words"}, {"C", "q"},
                                             {"D", ""},  {"E", "x=y"},       {"F", "plain"}};
  EXPECT_EQ(*vars, want);
  // One line without "=" makes the whole text fail, even though A=1 before it is valid; an empty
  // name fails as well.
  EXPECT_FALSE(algoutils::ParseEnvText("A=1\njust words\n").ok());
  EXPECT_FALSE(algoutils::ParseEnvText("=1\n").ok());
}

TEST(EnvFile, EnvironmentWinsEachFileAnswersItsOwnAndUnreadableFilesReport) {
  kovatest::TempDir dir;
  dir.Write("s.env", "KOVA_T_FIRST=from-file\nKOVA_T_OTHER=other\n");
  ::setenv("KOVA_T_FIRST", "preset", 1);
  // The variable is not unset afterwards, so other tests in this process should not reuse this
  // name.
  EXPECT_EQ(algoutils::EnvFileVariable("KOVA_T_FIRST", dir.File("s.env")), "preset");
  EXPECT_EQ(algoutils::EnvFileVariable("KOVA_T_OTHER", dir.File("s.env")), "other");
  // Each file answers its own values and leaves the process environment alone.
  dir.Write("t.env", "KOVA_T_OTHER=changed\n");
  EXPECT_EQ(algoutils::EnvFileVariable("KOVA_T_OTHER", dir.File("t.env")), "changed");
  EXPECT_EQ(std::getenv("KOVA_T_OTHER"), nullptr);
  // An unknown name in a readable file gives an empty string, whereas a missing or malformed file
  // gives the text "ERROR", so callers can tell the two apart.
  EXPECT_EQ(algoutils::EnvFileVariable("KOVA_T_UNKNOWN", dir.File("s.env")), "");
  EXPECT_EQ(algoutils::EnvFileVariable("KOVA_T_OTHER", dir.File("missing.env")), "ERROR");
  dir.Write("bad.env", "KOVA_T_BAD\n");
  EXPECT_EQ(algoutils::EnvFileVariable("KOVA_T_BAD", dir.File("bad.env")), "ERROR");
}

TEST(BrokerList, RequestHostWinsOverTheSettingsFile) {
  kovatest::TempDir dir;
  dir.Write("s.env", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=a:1,b:2\n");
  EXPECT_EQ(stream::BrokerList("k1", 9092, dir.File("s.env")), "k1:9092");
  // The host alone decides: once it is given, the port is used even when it is 0, and the file
  // matters only for an empty host.
  EXPECT_EQ(stream::BrokerList("k1", 0, dir.File("s.env")), "k1:0");
  EXPECT_EQ(stream::BrokerList("", 0, dir.File("s.env")), "a:1,b:2");
  EXPECT_EQ(stream::SplitBrokers("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(PartitionList, AllOrOne) {
  // -1 expands to every partition below the count, so a count of 0 gives an empty list; another
  // number selects just that partition.
  EXPECT_EQ(stream::PartitionList(-1, 3), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(stream::PartitionList(2, 3), (std::vector<int64_t>{2}));
  EXPECT_TRUE(stream::PartitionList(-1, 0).empty());
  EXPECT_EQ(stream::FormatPartitionList({0, 1, 2}), "[0 1 2]");
}

TEST(HtmlUnescape, References) {
  struct Case {
    std::string in, out;
  };
  // Unknown names and a bare "&" stay as written, while 233 becomes the two UTF-8 bytes of that
  // code point.
  for (const Case& c : std::vector<Case>{{"/a/b&amp;c.env", "/a/b&c.env"},
                                         {"&lt;&gt;&quot;&#39;&#x41;", "<>\"'A"},
                                         {"a&unknown;b & c", "a&unknown;b & c"},
                                         {"&#233;", "\xC3\xA9"}}) {
    EXPECT_EQ(stream::HtmlUnescape(c.in), c.out) << c.in;
  }
}

TEST(ConnectorDb, BesideTheSettingsFile) {
  // The extension is replaced and the directory kept; a bare file name gets "./" in front.
  EXPECT_EQ(stream::ConnectorDbPath("/etc/orvel/orvel.env"), "/etc/orvel/orvel.db");
  EXPECT_EQ(stream::ConnectorDbPath("orvel.env"), "./orvel.db");
}

}  // namespace
