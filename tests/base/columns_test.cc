#include "base/columns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ReadDate, DatesAndNonDates) {
  struct Case {
    const char* text;
    bool date;
    double year, month, weekday;
  };
  const Case cases[] = {
      {"2024-01-15", true, 2024, 1, 1},           // a Monday
      {"1970-01-01", true, 1970, 1, 4},           // a Thursday
      {"2000/02/29 13:45", true, 2000, 2, 2},     // a Tuesday, with a time
      {"1969-12-31T23:59:59", true, 1969, 12, 3}, // before 1970
      {"2024-13-01", false, 0, 0, 0},
      {"2024-02-30", false, 0, 0, 0},
      {"2024-01-1", false, 0, 0, 0},
      {"20240115", false, 0, 0, 0},
      {"2024-01/15", false, 0, 0, 0},
      {"2024-01-15x", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double f[3] = {0, 0, 0};
    ASSERT_EQ(base::ReadDate(c.text, f), c.date) << c.text;
    if (!c.date) continue;
    EXPECT_EQ(f[0], c.year) << c.text;
    EXPECT_EQ(f[1], c.month) << c.text;
    EXPECT_EQ(f[2], c.weekday) << c.text;
  }
}

// Twelve rows: colour has three levels (one rare) and blanks, "when" is a date, "shop"
// one text, "ticket" a text per row... but too few rows to name rows (at most 20 texts).
std::string KindsCsv() {
  std::string s = "id,colour,n,when,shop,y\n";
  const char* colours[] = {"red", "blue", "red", "", "blue", "red", "blue", "red", "green", "red", "", "blue"};
  for (int i = 0; i < 12; ++i) {
    s += std::to_string(i) + "," + colours[i] + "," + (i == 5 ? "NA" : std::to_string(i)) + ",2024-03-0" +
         std::to_string(1 + i % 7) + ",Main," + std::to_string(2 * i) + "\n";
  }
  return s;
}

TEST(LoadDataFromCSVCol, ColumnKindsBecomeFeaturesAndASchema) {
  kovatest::TempDir dir;
  dir.Write("k.csv", KindsCsv());
  auto ds = base::LoadDataFromCSVCol(dir.File("k.csv"), "y", 0.75);
  ASSERT_TRUE(ds.ok()) << ds.message();
  // The first 9 rows train: red 4, blue 3, green 1 (rare: "other"), one blank.
  ASSERT_EQ(ds->schema.columns.size(), 3u);  // "shop" is left out
  const base::InputColumn& colour = ds->schema.columns[0];
  EXPECT_EQ(colour.kind, base::ColumnKind::kCategory);
  EXPECT_THAT(colour.levels, ElementsAre("red", "blue"));
  EXPECT_TRUE(colour.other);
  EXPECT_TRUE(colour.missing);
  EXPECT_EQ(ds->schema.columns[1].kind, base::ColumnKind::kNumber);
  EXPECT_EQ(ds->schema.columns[2].kind, base::ColumnKind::kDate);
  EXPECT_THAT(ds->labels, ElementsAre("id", "colour=red", "colour=blue", "colour=(other)",
                                      "colour=(missing)", "n", "when_year", "when_month",
                                      "when_weekday"));
  // Row 8 (green) is "other"; row 3 blank is "missing"; row 5's NA takes the mean of n.
  EXPECT_THAT(ds->xall[8], ElementsAre(0, 0, 1, 0, 8, 2024, 3, 6));  // a Saturday
  EXPECT_THAT(std::vector<double>(ds->xall[3].begin(), ds->xall[3].begin() + 4), ElementsAre(0, 0, 0, 1));
  const double mean_n = (0 + 1 + 2 + 3 + 4 + 6 + 7 + 8) / 8.0;
  EXPECT_DOUBLE_EQ(ds->xall[5][4], mean_n);
  EXPECT_DOUBLE_EQ(ds->schema.columns[1].means[0], mean_n);

  // A prediction's texts become the same features; the schema reads back as written.
  auto back = base::InputSchema::FromJson(ds->schema.ToJson());
  ASSERT_TRUE(back.ok()) << back.message();
  struct Case {
    const char* inputs;
    const char* features;  // empty: an error
  };
  const Case cases[] = {
      {"blue,3,2024-03-04", "0,1,0,0,3,2024,3,1"},
      {"purple, 3 ,2024-03-04", "0,0,1,0,3,2024,3,1"},
      {",NA,", nullptr},
      {"red,x,2024-03-04", ""},
      {"red,1", ""},
  };
  for (const Case& c : cases) {
    auto text = back->EncodeText(c.inputs);
    if (c.features == nullptr) {
      ASSERT_TRUE(text.ok()) << c.inputs;
      // Blanks: the missing feature, the number's and the date's means.
      EXPECT_THAT(*text, testing::StartsWith("0,0,0,1,")) << *text;
    } else if (*c.features == '\0') {
      EXPECT_FALSE(text.ok()) << c.inputs;
    } else {
      ASSERT_TRUE(text.ok()) << c.inputs << " " << text.message();
      EXPECT_EQ(*text, c.features);
    }
  }
}

TEST(LoadDataFromCSVCol, NamingTextColumnsAreLeftOutAndNumbersKeepNoSchema) {
  kovatest::TempDir dir;
  std::string named = "id,name,x,y\n", plain = "id,x,c,y\n";
  for (int i = 0; i < 40; ++i) {
    named += std::to_string(i) + ",person" + std::to_string(i) + "," + std::to_string(i % 5) + "," +
             std::to_string(i) + "\n";
    plain += std::to_string(i) + "," + std::to_string(i % 5) + ",7," + std::to_string(i) + "\n";
  }
  dir.Write("named.csv", named);
  dir.Write("plain.csv", plain);
  auto ds = base::LoadDataFromCSVCol(dir.File("named.csv"), "y", 0.75);
  ASSERT_TRUE(ds.ok()) << ds.message();
  ASSERT_EQ(ds->schema.columns.size(), 1u);
  EXPECT_EQ(ds->schema.columns[0].name, "x");
  EXPECT_THAT(ds->labels, ElementsAre("id", "x"));
  // Numbers without a blank, even a constant column: read as ever, no schema.
  auto numbers = base::LoadDataFromCSVCol(dir.File("plain.csv"), "y", 0.75);
  ASSERT_TRUE(numbers.ok());
  EXPECT_TRUE(numbers->schema.empty());
  EXPECT_THAT(numbers->labels, ElementsAre("id", "x", "c"));
}

TEST(HoldOutOfTraining, ValidationRowsComeFromTheTrainingRowsOnly) {
  base::Dataset d;
  for (int i = 0; i < 40; ++i) {
    d.xall.push_back({static_cast<double>(i)});
    d.yall.push_back(i % 2);
    d.thedates.push_back(std::to_string(i));
  }
  d.XTrain.assign(d.xall.begin(), d.xall.begin() + 30);
  d.YTrain.assign(d.yall.begin(), d.yall.begin() + 30);
  base::Dataset held = base::HoldOutOfTraining(d, 0.8, true, 9);
  EXPECT_EQ(held.XTrain.size() + held.XTest.size(), 30u);
  EXPECT_EQ(held.XTest.size(), 6u);  // 3 of each class's 15
  EXPECT_EQ(held.XTestCols[0].size(), 6u);
  int ones = 0;
  for (size_t i = 0; i < held.XTest.size(); ++i) {
    EXPECT_LT(held.XTest[i][0], 30);
    EXPECT_EQ(held.YTest[i], static_cast<int>(held.XTest[i][0]) % 2);
    ones += static_cast<int>(held.YTest[i]);
  }
  EXPECT_EQ(ones, 3);
  // The same seed holds out the same rows.
  EXPECT_EQ(base::HoldOutOfTraining(d, 0.8, true, 9).XTest, held.XTest);
}

}  // namespace
