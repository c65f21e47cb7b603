/*
 * Checks dotted paths into JSON documents: reading with Get, writing with SetNumber, and the
 * helpers for texts that hold several values or a damaged object. Get returns a Value that can be
 * asked for its text, number or raw JSON, searched again with a relative path, or iterated. Most
 * reading tests share one document, parsed afresh by Doc. Results of the writing and parsing
 * helpers are turned back into text with Dump or DumpSorted and compared as strings.
 */
#include "common/jsonpath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kova::jsonpath::Get;
using kova::jsonpath::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The document mixes shapes on purpose for the tests below: rows is once a text and once a number,
// the second TrainingData is a string that holds JSON, one name contains a dot, and gone is null,
// which is not the same as missing.
const char* kDoc = R"({
  "RowsAlignedData": [
    {"Kafkakey": "a", "TrainingData": [
       {"Dependentvariable": "y", "rows": "3", "Values": [1, 2.5, 3]},
       {"Independentvariable": "x", "rows": 3, "Values": ["p", "q", "r"]}]},
    {"Kafkakey": "b", "TrainingData": "[{\"Independentvariable\":\"z\"}]"}
  ],
  "numericstreams": {"temp": [1, 2], "a.b": [7], "gone": null},
  "big": 12345678901234,
  "flag": true
})";

// Values from Get may refer into the document, so callers keep the result in a local variable that
// outlives them.
Json Doc() { return Json::parse(kDoc); }

TEST(JsonPathGet, Table) {
  Json doc = Doc();
  struct Case {
    const char* path;
    bool exists;
    // String() drops the quotes of a text and gives "" for null, while Raw() keeps the JSON
    // notation, quotes and null included.
    const char* string;
    const char* raw;
  };
  // A final # gives the array's length; # followed by more path collects the matches from its
  // elements and leaves out those without one. So #.TrainingData.#.rows yields [["3",3]], with
  // nothing for the second row, whose TrainingData is a string. On an object # finds nothing. An
  // escaped dot belongs to the name, so a\.b is found where a.b is not.
  const Case cases[] = {
      {"RowsAlignedData.0.Kafkakey", true, "a", "\"a\""},
      {"RowsAlignedData.1.Kafkakey", true, "b", "\"b\""},
      {"RowsAlignedData.2.Kafkakey", false, "", ""},
      {"RowsAlignedData.#", true, "2", "2"},
      {"RowsAlignedData.#.Kafkakey", true, "[\"a\",\"b\"]", "[\"a\",\"b\"]"},
      {"RowsAlignedData.0.TrainingData.#.Independentvariable", true, "[\"x\"]", "[\"x\"]"},
      {"RowsAlignedData.#.TrainingData.#.rows", true, "[[\"3\",3]]", "[[\"3\",3]]"},
      {"RowsAlignedData.0.TrainingData.0.Values.1", true, "2.5", "2.5"},
      {"RowsAlignedData.0.TrainingData.0.Values", true, "[1,2.5,3]", "[1,2.5,3]"},
      {"numericstreams.temp", true, "[1,2]", "[1,2]"},
      {"numericstreams.a\\.b", true, "[7]", "[7]"},
      {"numericstreams.a.b", false, "", ""},
      {"numericstreams.gone", true, "", "null"},
      {"numericstreams.missing", false, "", ""},
      {"big", true, "12345678901234", "12345678901234"},
      {"flag", true, "true", "true"},
      {"flag.x", false, "", ""},
      {"RowsAlignedData.x", false, "", ""},
      {"numericstreams.#", false, "", ""},
  };
  for (const Case& c : cases) {
    auto v = Get(doc, c.path);
    EXPECT_EQ(v.Exists(), c.exists) << c.path;
    EXPECT_EQ(v.String(), c.string) << c.path;
    EXPECT_EQ(v.Raw(), c.raw) << c.path;
  }
}

TEST(JsonPathGet, NumbersTextsAndIteration) {
  Json doc = Doc();
  auto cols = Get(doc, "RowsAlignedData.0.TrainingData").Array();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].Get("rows").Int(), 3);   // text holding an integer
  EXPECT_EQ(cols[1].Get("rows").Int(), 3);   // number
  std::vector<std::string> texts;
  for (const auto& v : cols[0].Get("Values").Array()) texts.push_back(v.String());
  EXPECT_THAT(texts, ElementsAre("1", "2.5", "3"));
  // Get on a Value starts from that value, so the path is relative to the column.
  EXPECT_DOUBLE_EQ(cols[0].Get("Values.1").Float(), 2.5);
  // The text "a" holds no number and reads as 0 instead of failing.
  EXPECT_EQ(Get(doc, "RowsAlignedData.0.Kafkakey").Float(), 0);
  // Null and missing values both give an empty list, while a lone value such as flag gives a list
  // of one, so callers can loop without checking the type.
  EXPECT_TRUE(Get(doc, "numericstreams.gone").Array().empty());
  EXPECT_TRUE(Get(doc, "numericstreams.nothing").Array().empty());
  EXPECT_EQ(Get(doc, "flag").Array().size(), 1u);

  // A string holding an array is parsed by the caller.
  Json inner;
  // String() returns the text with its escapes already resolved, so it can be parsed as JSON
  // directly.
  ASSERT_TRUE(kova::json::Parse(Get(doc, "RowsAlignedData.1.TrainingData").String(), inner));
  EXPECT_EQ(Get(inner, "0.Independentvariable").String(), "z");

  std::vector<std::string> keys;
  // Members arrive in document order, and the callback returns true to go on.
  Get(doc, "numericstreams").ForEach([&](const auto& k, const auto& v) {
    keys.push_back(k.String() + "=" + v.Raw());
    return true;
  });
  EXPECT_THAT(keys, ElementsAre("temp=[1,2]", "a.b=[7]", "gone=null"));
  std::vector<int64_t> idx;
  Get(doc, "numericstreams.temp").ForEach([&](const auto& k, const auto&) {
    // For an array the key passed to the callback is the element's index, from 0.
    idx.push_back(k.Int());
    return false;  // stops after the first
  });
  EXPECT_THAT(idx, ElementsAre(0));

  // Values of an owned "#" result stay valid on their own.
  std::vector<kova::jsonpath::Value> keyvals;
  {
    auto all = Get(doc, "RowsAlignedData.#.Kafkakey");
    keyvals = all.Array();
  }
  ASSERT_EQ(keyvals.size(), 2u);
  EXPECT_EQ(keyvals[1].String(), "b");
}

TEST(JsonPathGet, EscapedNamesRoundTrip) {
  // In the raw literal the two backslashes are a JSON escape for one, so the name is the same as
  // the C++ string "a.b#*?\\c" below.
  Json doc = Json::parse(R"({"s":{"a.b#*?\\c":1,"#":2}})");
  EXPECT_EQ(Get(doc, "s." + kova::jsonpath::Escape("a.b#*?\\c")).Int(), 1);
  // Escaped, # is the member's name; bare, it would ask for an array length.
  EXPECT_EQ(Get(doc, "s." + kova::jsonpath::Escape("#")).Int(), 2);
}

TEST(JsonPathSet, SetNumberKeepsOrder) {
  const std::string text =
      R"({"Constraints":[{"Max":3,"Min":1,"Variable":"a"},{"Max":9,"Min":2,"Variable":"b"}],"DescriptiveStats":[]})";
  // The number in the path picks the second constraint. The rest of the text, member order
  // included, must come back unchanged.
  auto out = kova::jsonpath::SetNumber(text, "Constraints.1.Min", 2.5);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(*out,
            R"({"Constraints":[{"Max":3,"Min":1,"Variable":"a"},{"Max":9,"Min":2.5,"Variable":"b"}],"DescriptiveStats":[]})");
  out = kova::jsonpath::SetNumber(*out, "Constraints.0.Max", 4);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, HasSubstr(R"({"Max":4,"Min":1,"Variable":"a"})"));

  Json doc = Json::object();
  // Missing objects along the path are created.
  ASSERT_TRUE(kova::jsonpath::SetNumber(doc, "new.deep", 1.25).ok());
  EXPECT_EQ(kova::json::Dump(doc), R"({"new":{"deep":1.25}})");
  Json arr = Json::parse("[1]");
  ASSERT_TRUE(kova::jsonpath::SetNumber(arr, "1", 2).ok());  // appends
  EXPECT_EQ(kova::json::Dump(arr), "[1,2]");
  // The array now has two elements. An index equal to the size appends, but 5 would leave a gap
  // and is refused; a number cannot be entered by name, and # names no single place to write to.
  EXPECT_FALSE(kova::jsonpath::SetNumber(arr, "5", 2).ok());
  EXPECT_FALSE(kova::jsonpath::SetNumber(arr, "0.x", 2).ok());
  EXPECT_FALSE(kova::jsonpath::SetNumber(arr, "#", 2).ok());
  EXPECT_FALSE(kova::jsonpath::SetNumber("not json", "a", 1).ok());
}

TEST(JsonPathSequence, ForEachValue) {
  std::vector<std::string> got;
  // Values may follow one another with or without blanks between them, and the brace inside the
  // text "}" must not end the first object.
  auto st = kova::jsonpath::ForEachValue(
      R"({"a":"}"}{"b":[1,{"c":2}]} [3]  4 "x\"y" true null)", [&](const Json& v) {
        got.push_back(kova::json::Dump(v));
        return true;
      });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(got, ElementsAre(R"({"a":"}"})", R"({"b":[1,{"c":2}]})", "[3]", "4", R"("x\"y")",
                               "true", "null"));

  got.clear();
  st = kova::jsonpath::ForEachValue(R"({"a":1} {"b":)", [&](const Json& v) {
    got.push_back(kova::json::Dump(v));
    return true;
  });
  EXPECT_FALSE(st.ok());
  // Values before the broken one have already been handed over when the error is returned, so a
  // caller must expect partial delivery.
  EXPECT_THAT(got, ElementsAre(R"({"a":1})"));

  int calls = 0;
  // The callback returns true for 1 and false for 2, so 3 is not visited. Stopping early is still
  // a success.
  st = kova::jsonpath::ForEachValue("1 2 3", [&](const Json&) { return ++calls < 2; });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 2);
}

TEST(JsonPathLenient, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // nullptr: not an object
  };
  // Reading keeps complete members up to the point where no further one can be read. In the
  // two-message case a and b are kept, and the second opening brace stands where a name should be,
  // so its a and c are not taken. A value cut off midway is dropped with its name, and a repeated
  // name keeps its first value. Without an opening brace at the start there is no object at all.
  const Case cases[] = {
      {"whole object", R"({"b":1,"a":[1,2]})", R"({"a":[1,2],"b":1})"},
      {"missing closing brace", R"({"a":1,"b":{"c":2})", R"({"a":1,"b":{"c":2}})"},
      {"pieces of two messages", R"( {"a":1,"b":"x",{"a":2,"c":3,)", R"({"a":1,"b":"x"})"},
      {"no separators", R"({"a":1 "b":2"c":"3"})", R"({"a":1,"b":2,"c":"3"})"},
      {"first value of a repeated name", R"({"a":1,"a":2})", R"({"a":1})"},
      {"incomplete last value dropped", R"({"a":1,"b":[1,2)", R"({"a":1})"},
      {"empty object", "{}", "{}"},
      {"only a brace", "{", "{}"},
      {"not an object", R"([{"a":1}])", nullptr},
      {"empty text", "", nullptr},
      {"text before", R"(x{"a":1})", nullptr},
  };
  for (const Case& c : cases) {
    auto got = kova::jsonpath::ParseLenientObject(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    // Sorted output makes the comparison independent of member order; the first case has b before
    // a in its input.
    EXPECT_EQ(kova::jsonpath::DumpSorted(*got), c.want) << c.name;
  }
}

TEST(JsonPathDumpSorted, SortsEveryLevel) {
  Json j = Json::parse(R"({"z":{"b":1,"a":2.50},"B":[{"y":1,"x":2}],"a":null})");
  // Upper case sorts before lower case, so B precedes a. Objects inside arrays are sorted as well,
  // and 2.50 is written in its shortest form.
  EXPECT_EQ(kova::jsonpath::DumpSorted(j), R"({"B":[{"x":2,"y":1}],"a":null,"z":{"a":2.5,"b":1}})");
}

}  // namespace
