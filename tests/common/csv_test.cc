/*
 * Exercises CSV reading and writing through small tables of input and expected records. ReadAll
 * turns a whole text into records at once, while Reader hands them out one by one through Next,
 * which yields false at the end of the input. Separator detection and the field count rule are set
 * on a Reader before its first Next. ReadAll also serves as the reference for reading from a file
 * descriptor and for reading back what AppendRecord wrote.
 */
#include "common/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using Records = std::vector<std::vector<std::string>>;

// With the default settings the separator is a comma, blanks around a field are kept, and LF, CRLF
// and a lone CR each end a record. An empty line gives no record, yet a line holding just a quoted
// empty field would be a different matter from a blank one, so quoted empties have their own row
// here.
TEST(CsvRead, Table) {
  struct Case {
    const char* name;
    const char* text;
    Records want;
  };
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"empty fields", ",\n,x\n", {{"", ""}, {"", "x"}}},
      {"trailing comma at end", "a,b\n1,", {{"a", "b"}, {"1", ""}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"quoted line break", "\"x\ny\",z\n", {{"x\ny", "z"}}},
      {"empty quoted", "\"\",a\n", {{"", "a"}}},
      {"blank lines skipped", "a\n\n\r\nb\n\n", {{"a"}, {"b"}}},
      {"blanks kept", " a , b \n", {{" a ", " b "}}},
      {"empty input", "", {}},
      {"cr only", "a,b\r1,2\r3,4", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"cr after quoted field", "\"a\",b\r\"1\",2\r", {{"a", "b"}, {"1", "2"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"mark alone", "\xEF\xBB\xBF", {}},
      {"semicolon is text by default", "a;b\n", {{"a;b"}}},
  };
  for (const Case& c : cases) {
    auto got = kova::csv::ReadAll(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The separator found from the first record, then used for every record.
TEST(CsvRead, SeparatorFromHeader) {
  struct Case {
    const char* name;
    const char* text;
    char sep;
    Records want;
  };
  // Only separators outside quotes are counted: in "x;y;z",b the two quoted semicolons lose to one
  // comma. In a,b;c the count is one each, and the comma wins.
  const Case cases[] = {
      {"comma", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"semicolon, decimal commas quoted", "a;b\n\"1,5\";2\n", ';', {{"a", "b"}, {"1,5", "2"}}},
      {"tab", "a\tb c\n1\t2\n", '\t', {{"a", "b c"}, {"1", "2"}}},
      {"quoted separators do not count", "\"x;y;z\",b\n1,2\n", ',', {{"x;y;z", "b"}, {"1", "2"}}},
      {"tie gives comma", "a,b;c\n1,2;3\n", ',', {{"a", "b;c"}, {"1", "2;3"}}},
      {"one column", "a\n1\n", ',', {{"a"}, {"1"}}},
      {"mark then semicolon, crlf", "\xEF\xBB\xBF" "a;b\r\n1;2\r\n", ';', {{"a", "b"}, {"1", "2"}}},
  };
  for (const Case& c : cases) {
    auto r = kova::csv::Reader::FromText(c.text);
    // Detection has to be switched on before the first Next, because the first record decides the
    // separator.
    r.set_separator(kova::csv::Reader::kDetect);
    Records got;
    std::vector<std::string_view> f;
    for (;;) {
      auto more = r.Next(f);
      ASSERT_TRUE(more.ok()) << c.name << ": " << more.message();
      if (!*more) break;
      // Next refills f on every call, so the views are copied into strings before the following
      // record is read.
      got.emplace_back(f.begin(), f.end());
    }
    // Asked after reading, when kDetect has been replaced by the character found.
    EXPECT_EQ(r.separator(), c.sep) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CsvRead, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a,b\n1,2,3\n", "line 2: wrong number of fields (3, expected 2)"},
      {"a,b\n\"x\ny\",1\n2\n", "line 4: wrong number of fields (1, expected 2)"},
      {"a,b\nx\"y,1\n", "line 2: quote inside an unquoted field"},
      {"a,b\n\"x\"y,1\n", "line 2: unexpected text after the closing quote of a field"},
      {"a,b\n1,2\n\"open,1\n\n", "line 3: quoted field not closed before the end of the input"},
  };
  for (const Case& c : cases) {
    auto got = kova::csv::ReadAll(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.message(), c.want);
  }
}

TEST(CsvRead, VariableFieldCountWhenAsked) {
  auto r = kova::csv::Reader::FromText("a\nb,c\n");
  // A count of -1 turns the equal-length check off; otherwise the two fields of b,c after the
  // single a would be an error.
  r.set_fields_per_record(-1);
  std::vector<std::string_view> f;
  ASSERT_TRUE(*r.Next(f));
  ASSERT_TRUE(*r.Next(f));
  EXPECT_THAT(f, ElementsAre("b", "c"));
  EXPECT_EQ(r.line(), 2);
  EXPECT_FALSE(*r.Next(f));
}

TEST(CsvRead, FromFileMatchesFromText) {
  // Records of every shape straddling many read chunks give the same fields as
  // parsing the whole text at once.
  std::string text = "id,v,note\n";
  for (int i = 0; i < 40000; ++i) {
    // The run of q grows from 0 to 69 and starts over, which shifts where chunk borders fall
    // within records. For i = 2 the fields read back as 2, qq"x" and plain; every third record
    // also has a line break inside quotes.
    text += std::to_string(i) + ",\"" + std::string(i % 70, 'q') + "\"\"x\"\"\"," +
            (i % 3 == 0 ? "\"multi\nline\"" : "plain") + "\r\n";
  }
  kovatest::TempDir dir;
  dir.Write("f.csv", text);
  int fd = ::open(dir.File("f.csv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto file = kova::csv::Reader::FromFd(fd);
  auto all = kova::csv::ReadAll(text);
  ASSERT_TRUE(all.ok()) << all.message();
  std::vector<std::string_view> f;
  size_t i = 0;
  for (;;) {
    auto more = file.Next(f);
    ASSERT_TRUE(more.ok()) << more.message();
    if (!*more) break;
    // Guards the index into the reference records in case the file reader yields too many.
    ASSERT_LT(i, all->size());
    ASSERT_EQ(std::vector<std::string>(f.begin(), f.end()), (*all)[i]) << i;
    ++i;
  }
  ::close(fd);
  EXPECT_EQ(i, all->size());
  // 40000 generated records plus the header. The fixed number catches both readers stopping early
  // at the same place.
  EXPECT_EQ(i, 40001u);
}

TEST(CsvWrite, QuotingRoundTrips) {
  std::vector<std::string> fields = {"plain", "a,b", "say \"hi\"", "two\nlines", " lead", "",
                                     "cr\r", "tail "};
  std::string out;
  kova::csv::AppendRecord(out, fields);
  // A leading blank, a quote, a separator, CR or LF brings quotes around the field; the empty
  // field and the trailing blank in the last one are written bare.
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" lead\",,\"cr\r\",tail \n");
  auto back = kova::csv::ReadAll(out);
  ASSERT_TRUE(back.ok()) << back.message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], fields);
}

}  // namespace
