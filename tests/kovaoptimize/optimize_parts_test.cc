// The optimiser's pieces: reading the training file, statistics, constraints,
// candidate drawing and the choice of the best candidate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/jsonpath.h"
#include "kovaoptimize/kovaoptimize.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

// The target is matched without regard to case and removed first, then the first remaining column
// goes as the identifier: Date,Temp,Sales,Wind becomes Date,Temp,Wind and then Temp,Wind. The
// order matters because the target's position is counted in the full header.
TEST(Readcsv, DropsTargetThenIdentifier) {
  kovatest::TempDir dir;
  dir.Write("shop.csv", "Date,Temp,Sales,Wind\nd1,10,100,3\nd2,11,110,4\n");
  auto rows = kovaoptimize::Readcsv(dir.File("shop.csv"), "sales");
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(*rows, (Rows{{"Temp", "Wind"}, {"10", "3"}, {"11", "4"}}));

  // Target not in the header: position 0, so the identifier goes and then the
  // first remaining column.
  rows = kovaoptimize::Readcsv(dir.File("shop.csv"), "nothere");
  ASSERT_TRUE(rows.ok());
  // Date goes first and then Temp, so an unknown target costs a real input column and is not
  // reported as an error.
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"Sales", "Wind"}));

  // The data row has two cells under a three-column header; such a row fails the whole read
  // instead of being padded or skipped.
  dir.Write("bad.csv", "Date,Temp,Sales\nd1,10\n");
  EXPECT_FALSE(kovaoptimize::Readcsv(dir.File("bad.csv"), "Sales").ok());
  EXPECT_FALSE(kovaoptimize::Readcsv(dir.File("none.csv"), "Sales").ok());
}

// The first row gives the names and the rest the data. For a the squared deviations from 2.5 add
// up to 5, and 5 / 4 = 1.25 gives 1.118; dividing by n - 1 would give 1.291. Column b is read as
// 0, 2, 4, 6, so the unreadable cell also sets its minimum.
TEST(Getstats, ThreeDecimalsAndPopulationStd) {
  auto stats = kovaoptimize::Getstats(Rows{{"a", "b"}, {"1", "x"}, {"2", "2"}, {"3", "4"}, {"4", "6"}});
  ASSERT_TRUE(stats.ok()) << stats.message();
  // "x" counts as 0; std of 1..4 is sqrt(1.25).
  EXPECT_EQ(*stats,
            R"({"DescriptiveStats":[{"Variable":"a","Mean":2.500,"Min":1.000,"Max":4.000,"STD":1.118},)"
            R"({"Variable":"b","Mean":3.000,"Min":0.000,"Max":6.000,"STD":2.236}],)"
            R"("Constraints":[{"Variable":"a","Min":1.000,"Max":4.000},{"Variable":"b","Min":0.000,"Max":6.000}]})");
  EXPECT_FALSE(kovaoptimize::Getstats(Rows{{"a"}}).ok());     // no data rows
  EXPECT_FALSE(kovaoptimize::Getstats(Rows{{}, {}}).ok());    // no variables
  EXPECT_FALSE(kovaoptimize::Getstats(Rows{}).ok());
}

TEST(MinMaxStd, KnownValues) {
  auto [lo, hi] = kovaoptimize::findMinAndMax({3, -1, 7, 2});
  EXPECT_EQ(lo, -1);
  EXPECT_EQ(hi, 7);
  // Getstd takes the mean and the count from the caller and does not work them out. Here the
  // squared deviations from 5 add up to 32, and sqrt(32 / 8) = 2.
  EXPECT_DOUBLE_EQ(kovaoptimize::Getstd({2, 4, 4, 4, 5, 5, 7, 9}, 5, 8), 2);
}

// The same text that the Getstats test expects for its rows. The constraint and drawing tests
// below derive their numbers from it, so a change here moves their expected bounds too.
const char* kStats =
    R"({"DescriptiveStats":[{"Variable":"a","Mean":2.500,"Min":1.000,"Max":4.000,"STD":1.118},)"
    R"({"Variable":"b","Mean":3.000,"Min":0.000,"Max":6.000,"STD":2.236}],)"
    R"("Constraints":[{"Variable":"a","Min":1.000,"Max":4.000},{"Variable":"b","Min":0.000,"Max":6.000}]})";

TEST(Checkconstraints, Table) {
  const std::string sorted_head =
      R"({"Constraints":[{"Max":4,"Min":1,"Variable":"a"},)";
  struct Case {
    const char* constraints;
    const char* want_constraints;  // the "Constraints" member after the change
  };
  // Each comma-separated piece is name:min:max. "none" or an empty bound keeps the value from the
  // statistics, while a bound that is no number is read as 0, so a:abc:3 moves a's minimum from 1
  // to 0. A "Best" piece changes nothing and may stand beside others.
  const Case cases[] = {
      {"Best", R"([{"Max":4,"Min":1,"Variable":"a"},{"Max":6,"Min":0,"Variable":"b"}])"},
      {"b:none:5", R"([{"Max":4,"Min":1,"Variable":"a"},{"Max":5,"Min":0,"Variable":"b"}])"},
      {"b::5.5", R"([{"Max":4,"Min":1,"Variable":"a"},{"Max":5.5,"Min":0,"Variable":"b"}])"},
      {"a:2:none,b:1:2", R"([{"Max":4,"Min":2,"Variable":"a"},{"Max":2,"Min":1,"Variable":"b"}])"},
      {"a:abc:3", R"([{"Max":3,"Min":0,"Variable":"a"},{"Max":6,"Min":0,"Variable":"b"}])"},
      {"Best,b:none:5", R"([{"Max":4,"Min":1,"Variable":"a"},{"Max":5,"Min":0,"Variable":"b"}])"},
  };
  for (const Case& c : cases) {
    auto got = kovaoptimize::checkconstraints(c.constraints, kStats);
    ASSERT_TRUE(got.ok()) << c.constraints;
    EXPECT_THAT(*got, ::testing::StartsWith(R"({"Constraints":)")) << c.constraints;
    kova::json::Json doc;
    ASSERT_TRUE(kova::json::Parse(*got, doc));
    EXPECT_EQ(kova::json::Dump(doc["Constraints"]), c.want_constraints) << c.constraints;
  }
  // Whole re-encoded text: keys sorted at every level, shortest numbers.
  auto best = kovaoptimize::checkconstraints("Best", kStats);
  ASSERT_TRUE(best.ok());
  EXPECT_EQ(*best,
            sorted_head + R"({"Max":6,"Min":0,"Variable":"b"}],"DescriptiveStats":[)"
                          R"({"Max":4,"Mean":2.5,"Min":1,"STD":1.118,"Variable":"a"},)"
                          R"({"Max":6,"Mean":3,"Min":0,"STD":2.236,"Variable":"b"}]})");
  EXPECT_FALSE(kovaoptimize::checkconstraints("Best", "not json").ok());
  // A piece that names no input or is not name:min:max is refused, named.
  for (const char* piece : {"zz:1:2", "a:1:2:3", "b:7", "A:1:2"}) {
    // A usable piece comes first, so one bad piece must refuse the whole list and not just be
    // skipped. "A:1:2" is among them because input names are matched by exact case here, unlike
    // the target name in Readcsv.
    auto refused = kovaoptimize::checkconstraints(std::string("a:1:2,") + piece, kStats);
    ASSERT_FALSE(refused.ok()) << piece;
    EXPECT_THAT(refused.message(), ::testing::HasSubstr(std::string("\"") + piece + "\""));
  }
}

TEST(Setjson, FindsTheElementByItsPositionInTheStatistics) {
  // The constraint elements are found by position, not by their own names.
  const std::string j =
      R"({"Constraints":[{"Max":1,"Min":0,"Variable":"x"},{"Max":1,"Min":0,"Variable":"y"}],)"
      R"("DescriptiveStats":[{"Variable":"b"},{"Variable":"a"}]})";
  // "a" is second in DescriptiveStats, so the second constraint changes although it is called "y".
  // The two lists must therefore keep the same order. The value arrives as text but is stored as a
  // number.
  std::string out = kovaoptimize::setjson(j, "a", "Max", "9.25");
  EXPECT_THAT(out, HasSubstr(R"({"Max":9.25,"Min":0,"Variable":"y"})"));
  // An unknown name gives back the input text unchanged, with no error.
  EXPECT_EQ(kovaoptimize::setjson(j, "nope", "Max", "9"), j);
}

TEST(Floatrandom, IntervalsByBoundType) {
  struct Case {
    int64_t type;
    double min, max, sd;
    int64_t stretch;
    const char* centre;
    double lo, hi;
    size_t count;
  };
  // Type 1 keeps min and max, and type 2 moves them out by one std: 10 - 3 and 20 + 3. Type 3
  // moves each by stretch percent of itself: 10 - 5 and 20 + 10. Type 4 ignores min and max and
  // takes stretch percent around the centre text, which counts as 0 if it is no number. An unknown
  // type draws no values, and that is how a caller can tell.
  const Case cases[] = {
      {1, 10, 20, 3, 0, "", 10, 20, 2000},
      {2, 10, 20, 3, 0, "", 7, 23, 2000},
      {3, 10, 20, 3, 50, "", 5, 30, 2000},
      {4, 0, 0, 0, 10, "50", 45, 55, 2000},
      {4, 0, 0, 0, 10, "-50", -45, -55, 2000},  // a negative centre turns the ends round
      {4, 0, 0, 0, 10, "abc", 0, 0, 2000},
      {5, 10, 20, 3, 0, "", 10, 20, 0},
  };
  // A fixed seed makes the draws the same on every run.
  kova::Rng rng(1);
  for (const Case& c : cases) {
    auto d = kovaoptimize::floatrandom(c.min, c.max, 2000, c.type, c.sd, c.stretch, c.centre, rng);
    SCOPED_TRACE(c.type);
    EXPECT_DOUBLE_EQ(d.lo, c.lo);
    EXPECT_DOUBLE_EQ(d.hi, c.hi);
    ASSERT_EQ(d.values.size(), c.count);
    // The ends may come back in descending order, so they are sorted before the check. Both ends
    // are allowed because a centre of 0 gives an interval of zero width, where each draw equals
    // both.
    const double a = std::min(c.lo, c.hi), b = std::max(c.lo, c.hi);
    for (double v : d.values) {
      ASSERT_GE(v, a);
      ASSERT_LE(v, b);
    }
  }
}

TEST(Generatevars, SamplingBoundsReplaceTheConstraints) {
  auto checked = kovaoptimize::checkconstraints("Best", kStats);
  ASSERT_TRUE(checked.ok());
  // Type 2 adds one std on each side: a gets 1 - 1.118 = -0.118 and 4 + 1.118 = 5.118. These
  // sampling bounds replace the constraints in the returned stats.
  auto g = kovaoptimize::Generatevars(*checked, 2, 0, 100, "");
  ASSERT_TRUE(g.ok()) << g.message();
  EXPECT_THAT(g->names, ElementsAre("a", "b"));
  ASSERT_EQ(g->values.size(), 2u);
  // Values are stored by variable first and candidate second, the layout FormatRow and PickBest
  // read.
  EXPECT_EQ(g->values[0].size(), 100u);
  kova::json::Json doc;
  ASSERT_TRUE(kova::json::Parse(g->stats, doc));
  EXPECT_EQ(kova::json::Dump(doc["Constraints"]),
            R"([{"Max":5.118,"Min":-0.118,"Variable":"a"},{"Max":8.236,"Min":-2.236,"Variable":"b"}])");

  // Around a centre row, epsilon 10: value 50 gives [45, 55).
  auto around = kovaoptimize::Generatevars(g->stats, 4, 10, 500, "50.000,-2.500");
  ASSERT_TRUE(around.ok());
  ASSERT_TRUE(kova::json::Parse(around->stats, doc));
  EXPECT_EQ(kova::json::Dump(doc["Constraints"]),
            R"([{"Max":55,"Min":45,"Variable":"a"},{"Max":-2.75,"Min":-2.25,"Variable":"b"}])");
  for (double v : around->values[0]) {
    ASSERT_GE(v, 45);
    ASSERT_LT(v, 55);
  }
  EXPECT_FALSE(kovaoptimize::Generatevars(*checked, 7, 0, 10, "").ok());
  EXPECT_FALSE(kovaoptimize::Generatevars("[]", 1, 0, 10, "").ok());
}

TEST(FormatRow, ThreeDecimals) {
  std::vector<std::vector<double>> v = {{1.23456, 2}, {-0.0004, 10}, {1e6 / 3, 0.0005}};
  // A small negative value keeps its sign as "-0.000".
  EXPECT_EQ(kovaoptimize::FormatRow(v, 0), "1.235,-0.000,333333.333");
  EXPECT_EQ(kovaoptimize::FormatRow(v, 1), "2.000,10.000,0.001");
}

// Predicts the first value of the row text; "fail" rows and a chosen index fail.
base::RowPredictor FirstValue(std::vector<std::string>* seen = nullptr) {
  // The predictor keeps the raw pointer, so the vector must outlive it. With no vector given,
  // nothing is recorded.
  return [seen](const std::string& text) {
    if (seen) seen->push_back(text);
    base::PredictResult r;
    r.value = std::stod(text.substr(0, text.find(',')));
    // 99 gives a failed status and 77 a good status with NaN, the two ways a candidate can be
    // unusable.
    if (r.value == 99) r.status = kova::MakeError("cannot predict 99");
    if (r.value == 77) r.value = std::numeric_limits<double>::quiet_NaN();
    return r;
  };
}

TEST(PickBest, OrderAndTies) {
  // Column 0 is the prediction; column 1 tells equal predictions apart.
  std::vector<std::vector<double>> v = {{10.25, 9.5, 99, 77, 9.5, 10.25}, {1, 2, 3, 4, 5, 6}};
  // Columns 1 and 4 both predict 9.5, and the second value of the row shows which of them won. The
  // 99 and 77 candidates must be passed over.
  auto min = kovaoptimize::PickBest(v, 1, FirstValue());
  ASSERT_TRUE(min.ok()) << min.message();
  EXPECT_EQ(min->prediction, 9.5);
  EXPECT_EQ(min->row, "9.500,2.000");  // first of the equal minima
  // This also shows that a failed candidate is skipped by its status and not its value: 99 would
  // otherwise beat 10.25.
  auto max = kovaoptimize::PickBest(v, 0, FirstValue());
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->prediction, 10.25);
  EXPECT_EQ(max->row, "10.250,6.000");  // last of the equal maxima
  // Any ismin other than 1 maximises.
  EXPECT_EQ(kovaoptimize::PickBest(v, 2, FirstValue())->prediction, 10.25);

  // The model sees the three-decimal texts; predictions are rounded half away.
  std::vector<std::string> seen;
  auto r = kovaoptimize::PickBest({{-1.0005}}, 1, FirstValue(&seen));
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(seen, ElementsAre("-1.000"));  // -1.0005 is below the half in binary

  // When no candidate can be predicted the result is an error carrying the predictor's own
  // message.
  auto none = kovaoptimize::PickBest({{99, 99}}, 1, FirstValue());
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.message(), HasSubstr("cannot predict 99"));
  EXPECT_FALSE(kovaoptimize::PickBest({}, 1, FirstValue()).ok());
}

}  // namespace
