// The training file written from a connector message, and the result record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "service/orveltraining.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// getline removes the line break, and a final line break adds no extra entry, so the size equals
// the number of lines in the file.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The kind is itself a member name, with the column's name as its value. The row count is passed
// as json so that tests can send a number, a string or something invalid.
json Column(const char* kind, const std::string& name, json values, json rows) {
  return json{{kind, name}, {"rows", rows}, {"Values", values}};
}

class TrainingFileTest : public kovatest::InTempDirTest {};

TEST_F(TrainingFileTest, FortyRowsGiveFortyOneLinesWithOneDate) {
  json y = json::array(), x = json::array();
  for (int i = 0; i < 40; ++i) {
    // y holds numbers and x holds strings of digits; both must end up as bare fields. For i = 1
    // the row is 0.5 and 1, which is lines[2] because lines[0] is the header.
    y.push_back(i * 0.5);
    x.push_back(std::to_string(i));
  }
  json msg = {{"RowsAlignedData",
               {{{"TrainingData",
                  {Column("Dependentvariable", "y", y, 40), Column("Independentvariable", "x", x, "40")}}}}}};
  auto f = service::parsejson(msg.dump(), "sensor1");
  ASSERT_TRUE(f.status.ok()) << f.status.message();
  EXPECT_EQ(f.path, "./kovadata/sensor1.csv");
  EXPECT_EQ(f.depvar, "y");
  auto lines = Lines(kovatest::ReadAll("kovadata/sensor1.csv"));
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "Date,y,x");
  // The date is not known in advance, so it is taken from the first data row, checked for its
  // form, and then required on every other row.
  std::string date = lines[1].substr(0, 10);
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d\d/\d\d/\d{4})"))) << date;
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 10), date);
  EXPECT_EQ(lines[2], date + ",0.5,1");
  EXPECT_EQ(lines[40], date + ",19.5,39");
}

TEST_F(TrainingFileTest, NumberFormsQuotingAndTextColumns) {
  // Numbers are written without an exponent: 1e-7 becomes 0.0000001 and 1.5e21 becomes 15 followed
  // by twenty zeros. The names cover three reasons for quoting: a comma, a leading blank, and a
  // quote, which is doubled.
  json cols = {Column("Dependentvariable", "y", {1e-7, 1.5e21, -3}, 3),
               Column("Independentvariable", "name", {"a,b", " lead", "say \"hi\""}, 3)};
  // "TrainingData" may also be a string holding the array.
  json msg = {{"RowsAlignedData", {{{"TrainingData", cols.dump()}}}}};
  auto f = service::parsejson(msg.dump(), "c");
  ASSERT_TRUE(f.status.ok());
  auto lines = Lines(kovatest::ReadAll("kovadata/c.csv"));
  ASSERT_EQ(lines.size(), 4u);
  std::string d = lines[1].substr(0, 10);
  EXPECT_EQ(lines[1], d + ",0.0000001,\"a,b\"");
  EXPECT_EQ(lines[2], d + ",1500000000000000000000,\" lead\"");
  EXPECT_EQ(lines[3], d + ",-3,\"say \"\"hi\"\"\"");
}

TEST_F(TrainingFileTest, RepeatedColumnTakesTheFirstObjectTwice) {
  json msg = {{"RowsAlignedData",
               {{{"TrainingData",
                  {Column("Dependentvariable", "y", {1, 2}, 2), Column("Independentvariable", "x", {3, 4}, 2),
                   Column("Independentvariable", "x", {5, 6}, 2)}}}}}};
  ASSERT_TRUE(service::parsejson(msg.dump(), "r").status.ok());
  auto lines = Lines(kovatest::ReadAll("kovadata/r.csv"));
  ASSERT_EQ(lines.size(), 3u);
  // Both columns named x stay in the header, but each is filled from the first object with that
  // name, so 5 and 6 never reach the file.
  EXPECT_EQ(lines[0], "Date,y,x,x");
  EXPECT_EQ(lines[1].substr(10), ",1,3,3");
  EXPECT_EQ(lines[2].substr(10), ",2,4,4");
}

TEST_F(TrainingFileTest, ShortColumnsAndOddRowCountsDoNotFail) {
  struct Case {
    json rows;
    size_t lines;
  };
  // The second number is the expected line count including the header. 3 and "3" give three rows,
  // so 4 lines; "3.5", "x" and -2 count as zero rows and leave only the header.
  for (const Case& c : std::vector<Case>{{3, 4}, {"3", 4}, {"3.5", 1}, {"x", 1}, {-2, 1}}) {
    json msg = {{"RowsAlignedData",
                 {{{"TrainingData",
                    {Column("Dependentvariable", "y", {1, 2, 3}, c.rows),
                     Column("Independentvariable", "x", {7}, c.rows)}}}}}};
    ASSERT_TRUE(service::parsejson(msg.dump(), "s").status.ok());
    auto lines = Lines(kovatest::ReadAll("kovadata/s.csv"));
    EXPECT_EQ(lines.size(), c.lines) << c.rows.dump();
    // x has one value for three rows, so the third row has y = 3 and nothing after the last comma.
    if (lines.size() == 4) EXPECT_EQ(lines[3].substr(10), ",3,");  // past the end: empty field
  }
}

TEST_F(TrainingFileTest, ConsumerIdMustStayInsideKovadata) {
  for (const std::string id : {"../escape", "a/b", "..", ""}) {
    auto f = service::parsejson("{}", id);
    EXPECT_FALSE(f.status.ok()) << id;
  }
  // Joined to ./kovadata/, the id "../escape" would lead to escape.csv in the working directory,
  // so that is where a stray file would show up.
  EXPECT_FALSE(std::ifstream("escape.csv").good());
}

TEST(ResultText, MembersInOrderEscapedAndMeasured) {
  service::ResultContext ctx;
  ctx.consumerid = "c1";
  ctx.producerid = "p1";
  ctx.consumefrom = "in";
  ctx.produceto = "out";
  ctx.companyname = "ac\"me";
  ctx.brokers = "h:1";
  ctx.islogistic = 2;
  ctx.host = "10.0.0.5:8000";
  ctx.machine = "m";
  ctx.modelruns = 3;
  ctx.partition = 1;
  // The learner's record is a complete object. BuildResultText has to add its members before the
  // closing brace, which is why the expected text goes on with a comma straight after the record's
  // last line break.
  std::string record = "{\n \"Algokey\": \"c1_json\"\n}";
  std::string t = service::BuildResultText(record, ctx, "KEY");
  json j = json::parse(t);  // a quote in a name cannot break the record
  EXPECT_EQ(j["Companyname"], "ac\"me");
  EXPECT_EQ(j["KOVAHOST"], "10.0.0.5:8000");
  EXPECT_EQ(j["Islogistic"], 2);
  EXPECT_EQ(j["kafkakey"], "KEY");
  // BytesWritten counts the bytes that stand before its own comma, so the value does not depend on
  // its own digits or on the kafkakey that follows it.
  size_t cut = t.find(",\"BytesWritten\"");
  EXPECT_EQ(j["BytesWritten"].get<size_t>(), cut);
  // 26 is the length of the expected text: 22 letters of the name, two quotes, the colon and the
  // digit. A partition number with two digits would need 27.
  EXPECT_EQ(t.substr(cut - 26, 26), "\"TrainingData_Partition\":1");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // fixes the order of the members as well as their values.
  EXPECT_EQ(t.rfind("{\n \"Algokey\": \"c1_json\"\n,\"ConsumeridFrom\":\"c1\",\"Producerid\":\"p1\","
                    "\"ConsumingFrom\":\"in\",\"ProduceTo\":\"out\",\"Companyname\":\"ac\\\"me\","
                    "\"BrokerhostPort\":\"h:1\",\"Islogistic\":2,\"KOVAHOST\":\"10.0.0.5:8000\","
                    "\"KOVAMACHINENAME\":\"m\",\"Modelruns\":3,\"TrainingData_Partition\":1,",
                    0),
            0u)
      << t;
}

}  // namespace
