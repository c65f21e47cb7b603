/*
 * Feeds small CSV texts through the loader and checks the data set that comes out, then does the
 * reverse for the writer, including a round trip from one to the other. Each test writes its text
 * into its own temporary folder, loads it with a target column and a training share, and compares
 * identifiers, targets, rows and the training and test parts cut from them. The second half covers
 * the load options: separators, missing cells, the identifier and ignored columns, and the way the
 * rows are split. Refusals are matched on a part of their message, so the line and column named
 * there are part of the contract.
 */
#include "base/dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The target is asked for as "sales" and found as "Sales". Its column leaves the labels, while the
// identifier's stays at index 0, so value j of a row belongs to labels[j + 1]: the 3 in row 0 is
// value 1 and its label is "Wind".
TEST(LoadDataFromCSVCol, ExampleWithCaseInsensitiveTarget) {
  kovatest::TempDir dir;
  dir.Write("shop.csv",
            "Date,Temp,Sales,Wind\n"
            "2020-01-01,10,100,3\n"
            "2020-01-02,11,110,4\n"
            "2020-01-03,12,120,5\n"
            "2020-01-04,13,130,6\n");
  auto ds = base::LoadDataFromCSVCol(dir.File("shop.csv"), "sales", 0.75);
  ASSERT_TRUE(ds.ok()) << ds.message();
  EXPECT_THAT(ds->labels, ElementsAre("Date", "Temp", "Wind"));
  EXPECT_THAT(ds->thedates, ElementsAre("2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04"));
  EXPECT_THAT(ds->yall, ElementsAre(100, 110, 120, 130));
  ASSERT_EQ(ds->xall.size(), 4u);
  EXPECT_THAT(ds->xall[0], ElementsAre(10, 3));
  EXPECT_THAT(ds->xall[3], ElementsAre(13, 6));
  // Three training rows, one test row.
  ASSERT_EQ(ds->XTrain.size(), 3u);
  EXPECT_THAT(ds->XTrain[2], ElementsAre(12, 5));
  EXPECT_THAT(ds->YTrain, ElementsAre(100, 110, 120));
  ASSERT_EQ(ds->XTest.size(), 1u);
  EXPECT_THAT(ds->XTest[0], ElementsAre(13, 6));
  EXPECT_THAT(ds->YTest, ElementsAre(130));
  // XCols and XTestCols hold the same values as XTrain and XTest turned on their side: one list
  // per input, with one entry per row.
  ASSERT_EQ(ds->XCols.size(), 2u);
  EXPECT_THAT(ds->XCols[0], ElementsAre(10, 11, 12));
  EXPECT_THAT(ds->XCols[1], ElementsAre(3, 4, 5));
  ASSERT_EQ(ds->XTestCols.size(), 2u);
  EXPECT_THAT(ds->XTestCols[0], ElementsAre(13));
  EXPECT_THAT(ds->XTestCols[1], ElementsAre(6));
}

TEST(LoadDataFromCSVCol, SplitSizes) {
  struct Case {
    int n, train;
  };
  // The training part is the share rounded up: 0.75 * 5 = 3.75 gives 4 and 0.75 * 10 = 7.5 gives
  // 8. With one to three rows this takes every row, so the test part is empty.
  for (Case c : {Case{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {8, 6}, {10, 8}}) {
    kovatest::TempDir dir;
    std::string text = "id,a,y\n";
    for (int i = 0; i < c.n; ++i) {
      text += "r" + std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(i * 2) + "\n";
    }
    dir.Write("d.csv", text);
    auto ds = base::LoadDataFromCSVCol(dir.File("d.csv"), "y", 0.75);
    ASSERT_TRUE(ds.ok()) << c.n << ": " << ds.message();
    SCOPED_TRACE(c.n);
    EXPECT_EQ(ds->XTrain.size(), static_cast<size_t>(c.train));
    EXPECT_EQ(ds->YTrain.size(), static_cast<size_t>(c.train));
    EXPECT_EQ(ds->XCols[0].size(), static_cast<size_t>(c.train));
    EXPECT_EQ(ds->XTest.size(), static_cast<size_t>(c.n - c.train));
    // The index [0] needs a list for the input even when there is no test row, so the loader must
    // give an empty column there rather than no column.
    EXPECT_EQ(ds->XTestCols[0].size(), static_cast<size_t>(c.n - c.train));
    // The test rows are the last rows of the file.
    if (c.n > c.train) {
      EXPECT_EQ(ds->XTest.back()[0], c.n - 1);
      // The target is twice the row number, so the first test row's target gives away its place:
      // for n = 5 the first 4 rows train and row 4 has target 8.
      EXPECT_EQ(ds->YTest.front(), 2 * c.train);
    }
  }
}

TEST(LoadDataFromCSVCol, Failures) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* depvar;
    const char* message_part;
  };
  const Case cases[] = {
      {"missing file", nullptr, "y", "stat "},
      {"empty file", "", "y", "EOF"},
      {"target not in header", "id,a,b\nr,1,2\n", "y", "ERROR: Dependent variable not found"},
      {"text beside a missing cell", "id,a,y\nr,1,2\nr2,,x\n", "y", "line 3, column \"y\""},
      {"blank beside number", "id,a,y\nr,1, 2\n", "y", "line 2, column \"y\""},
      // A text input is a category; one text only is left out, leaving no input.
      {"one text only", "id,a,y\nr,abc,2\n", "y", "no valid examples"},
      {"text in the target", "id,a,y\nr,1,2\nr2,2,x\n", "y", "cannot read \"x\""},
      {"too few fields", "id,a,y\nr,1,2\nr,1\n", "y", "line 3: wrong number of fields (2, expected 3)"},
      {"too many fields", "id,a,y\nr,1,2,3\n", "y", "line 2: wrong number of fields (4, expected 3)"},
      {"bare quote", "id,a,y\nr\"x,1,2\n", "y", "line 2: quote inside an unquoted field"},
      {"text after quote", "id,a,y\n\"r\"x,1,2\n", "y", "line 2: unexpected text after the closing quote"},
      {"unclosed quote", "id,a,y\nr,1,2\n\"r,1,2\n", "y", "line 3: quoted field not closed"},
      {"header only", "id,a,y\n", "y", "no valid examples"},
      {"no feature", "id,y\nr,1\n", "y", "no valid examples"},
      {"target in first column", "y,a,b\n1,2,3\n", "Y", "is the row identifier column; send idcolumn=none"},
      {"every target missing", "id,a,y\nr,1,NA\nr2,2,\n", "y", "no valid examples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so the one without a file cannot pick up a d.csv left by
    // another.
    kovatest::TempDir dir;
    if (c.text != nullptr) dir.Write("d.csv", c.text);
    auto ds = base::LoadDataFromCSVCol(dir.File("d.csv"), c.depvar, 0.75);
    ASSERT_FALSE(ds.ok());
    EXPECT_THAT(ds.message(), HasSubstr(c.message_part));
  }
}

TEST(LoadDataFromCSVCol, QuotedFieldsAndLineEnds) {
  kovatest::TempDir dir;
  // CRLF records, a quoted identifier with a comma, doubled quotes and a line
  // break, a quoted number and a blank line.
  dir.Write("q.csv",
            "\"the id\",x,\"Y\"\r\n"
            "\"a,b\",1,2\r\n"
            "\"say \"\"hi\"\"\",3,4\r\n"
            "\r\n"
            "\"two\nlines\",\"5\",6\r\n"
            "last,7,8");
  auto ds = base::LoadDataFromCSVCol(dir.File("q.csv"), "y", 0.75);
  ASSERT_TRUE(ds.ok()) << ds.message();
  EXPECT_THAT(ds->labels, ElementsAre("the id", "x"));
  EXPECT_THAT(ds->thedates, ElementsAre("a,b", "say \"hi\"", "two\nlines", "last"));
  EXPECT_THAT(ds->yall, ElementsAre(2, 4, 6, 8));
  // The blank line makes no record, so four rows remain and ceil(0.75 * 4) = 3 of them train. The
  // quoted "5" counts as a number like the bare ones, and the last record needs no line end.
  EXPECT_THAT(ds->XCols[0], ElementsAre(1, 3, 5));

  // Line numbers count the line break inside the quoted field.
  dir.Write("bad.csv", "id,x,y\n\"a\nb\",1,2\nc,1,x\n");
  auto bad = base::LoadDataFromCSVCol(dir.File("bad.csv"), "y", 0.75);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.message(), StartsWith("line 4,"));
}

TEST(LoadDataFromCSVCol, RecordsAcrossReadChunks) {
  kovatest::TempDir dir;
  // Over 1 MiB of rows (records straddle the reader's chunks) and one
  // identifier longer than a chunk.
  std::string text = "id,a,b,y\n";
  // Enough rows for record ends to fall at many different places in the reader's chunks.
  const int n = 60000;
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    text += "\"row " + std::to_string(i) + "\"," + std::to_string(i) + ".25,-" +
            std::to_string(i) + ",1e-3\n";
    // Each term is a multiple of 0.25 and the total stays near 1.8e9, so doubles add it without
    // rounding and the sums can be compared exactly below.
    sum += i + 0.25;
  }
  // 3 MiB in a single quoted field, so the reader has to carry an unfinished field over from one
  // chunk to the next.
  std::string big(3 << 20, 'z');
  text += "\"" + big + "\",1,2,3\n";
  dir.Write("big.csv", text);
  auto ds = base::LoadDataFromCSVCol(dir.File("big.csv"), "y", 0.75);
  ASSERT_TRUE(ds.ok()) << ds.message();
  ASSERT_EQ(ds->xall.size(), static_cast<size_t>(n + 1));
  ASSERT_EQ(ds->thedates.size(), static_cast<size_t>(n + 1));
  double got = 0;
  for (int i = 0; i < n; ++i) {
    // Compared row by row, not only by the sum, so a record lost, doubled or moved at a chunk edge
    // shows at its own index.
    ASSERT_EQ(ds->xall[i][1], -i);
    ASSERT_EQ(ds->thedates[i], "row " + std::to_string(i));
    got += ds->xall[i][0];
  }
  EXPECT_EQ(got, sum);
  EXPECT_EQ(ds->thedates.back(), big);
  EXPECT_EQ(ds->yall.back(), 3);
}

TEST(SaveDataToCSVCol, WritesQuotedIdentifiersAndNumberForms) {
  kovatest::TempDir dir;
  std::string path = dir.File("out.csv");
  // Values picked for their printed form: the short form writes 1e6 as 1e+06 and cuts
  // 0.30000000000000004 to 0.3, so only the high-precision form can be read back unchanged.
  base::Rows x = {{1.5, 0.1}, {1e6, -2}};
  auto st = base::SaveDataToCSVCol(path, x, {3, 0.30000000000000004}, {2.25, 1e-5}, false,
                                   {"Date", "Temp", "Wind"}, {"a,b", " lead"});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(kovatest::ReadAll(path),
            "Date,Temp,Wind,Actuals,Predicted\n"
            "\"a,b\",1.5,0.1,3,2.25\n"
            "\" lead\",1e+06,-2,0.3,1e-05\n");
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // High precision keeps every digit, and the file reads back to the same values.
  ASSERT_TRUE(base::SaveDataToCSVCol(path, x, {3, 0.30000000000000004}, {2.25, 1e-5}, true,
                                     {"Date", "Temp", "Wind"}, {"a,b", " lead"})
                  .ok());
  // A share of 1 trains on both rows and leaves none for the test. With "actuals" as the target,
  // the Predicted column is read as one more input, which is why row 1 has a third value, 1e-5.
  auto back = base::LoadDataFromCSVCol(path, "actuals", 1);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_THAT(back->thedates, ElementsAre("a,b", " lead"));
  EXPECT_THAT(back->yall, ElementsAre(3, 0.30000000000000004));
  EXPECT_THAT(back->xall[1], ElementsAre(1e6, -2, 1e-5));
}

TEST(SaveDataToCSVCol, NoRowsWritesHeaderOnlyAndTruncates) {
  kovatest::TempDir dir;
  std::string path = dir.File("out.csv");
  dir.Write("out.csv", "old content that must go\nmore\n");
  // The old content is longer than the header, so a writer that did not truncate would leave some
  // of it after the first line.
  ASSERT_TRUE(base::SaveDataToCSVCol(path, {}, {}, {}, false, {"Date", "Temp"}, {}).ok());
  EXPECT_EQ(kovatest::ReadAll(path), "Date,Temp,Actuals,Predicted\n");
}

TEST(SaveDataToCSVCol, Failures) {
  kovatest::TempDir dir;
  // Fewer predictions than rows.
  auto st = base::SaveDataToCSVCol(dir.File("a.csv"), {{1}, {2}}, {1, 2}, {1}, false, {"d", "x"},
                                   {"r1", "r2"});
  EXPECT_FALSE(st.ok());
  // Not even the header may be written: a refused call must leave no partial output to be taken
  // for a finished one.
  EXPECT_FALSE(kovatest::ReadAll(dir.File("a.csv")).size() > 0);
  // A folder that does not exist.
  st = base::SaveDataToCSVCol(dir.File("no/such/a.csv"), {}, {}, {}, false, {"d"}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("no/such/a.csv"));
}

TEST(Flatten, ConcatenatesRows) {
  // Row after row, so value j of row i lands at i * width + j: here 4 is row 1, value 1, at index
  // 3.
  EXPECT_THAT(base::Flatten({{1, 2}, {3, 4}, {5, 6}}), ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(base::Flatten({}).empty());
}

}  // namespace

namespace kovadataset_more {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Files as people write them: separator, mark and line ends found, missing cells read.
TEST(LoadDataFromCSVCol, SeparatorsMarksAndLineEnds) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The three texts hold the same table, so one set of expectations serves them all. In the last
  // one the UTF-8 byte order mark comes before a quoted name; left in place it would become part
  // of the first field and the label would not be "id".
  const Case cases[] = {
      {"semicolon, crlf", "id;x;y\r\na;1;2\r\nb;3;4\r\nc;5;6\r\nd;7;8\r\n"},
      {"tab, cr only", "id\tx\ty\ra\t1\t2\rb\t3\t4\rc\t5\t6\rd\t7\t8\r"},
      {"mark, quoted", "\xEF\xBB\xBF\"id\",\"x\",\"y\"\na,\"1\",2\nb,3,4\nc,5,6\nd,7,8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovatest::TempDir dir;
    dir.Write("d.csv", c.text);
    auto ds = base::LoadDataFromCSVCol(dir.File("d.csv"), "y", 0.75);
    ASSERT_TRUE(ds.ok()) << ds.message();
    EXPECT_THAT(ds->labels, ElementsAre("id", "x"));
    EXPECT_THAT(ds->thedates, ElementsAre("a", "b", "c", "d"));
    EXPECT_THAT(ds->yall, ElementsAre(2, 4, 6, 8));
    EXPECT_THAT(ds->XCols[0], ElementsAre(1, 3, 5));
  }
}

// Missing inputs take the mean of the training rows only; a row without a target goes.
TEST(LoadDataFromCSVCol, MissingCells) {
  kovatest::TempDir dir;
  dir.Write("m.csv",
            "id,a,b,y\n"
            "r1,1,NA,1\n"
            "r2,,10,2\n"
            "r3,3,N/A,?\n"
            "r4,NaN,20,4\n"
            "r5,5,null,5\n"
            "r6,?,nan,6\n"
            "r7,100,\"\",7\n");
  auto ds = base::LoadDataFromCSVCol(dir.File("m.csv"), "y", 0.75);
  // The row without a target goes before the split is sized: six rows give 5 for training, where
  // seven would have given ceil(5.25) = 6 and moved r6's neighbour r7 into the training part.
  ASSERT_TRUE(ds.ok()) << ds.message();
  EXPECT_THAT(ds->thedates, ElementsAre("r1", "r2", "r4", "r5", "r6", "r7"));
  EXPECT_THAT(ds->yall, ElementsAre(1, 2, 4, 5, 6, 7));
  // Training rows r1 r2 r4 r5 r6 (ceil(0.75 * 6) = 5); the test row r7's 100 is not counted.
  ASSERT_EQ(ds->XTrain.size(), 5u);
  // Column a has 1 and 5 among the training rows, so its blanks become 3; column b has 10 and 20,
  // so its blanks become 15. The test row's own blank in b takes the same 15, a mean it had no
  // part in.
  const double mean_a = (1 + 5) / 2.0, mean_b = (10 + 20) / 2.0;
  EXPECT_THAT(ds->XCols[0], ElementsAre(1, mean_a, mean_a, 5, mean_a));
  EXPECT_THAT(ds->XCols[1], ElementsAre(mean_b, 10, 20, mean_b, mean_b));
  EXPECT_THAT(ds->XTest[0], ElementsAre(100, mean_b));
  for (const auto& row : ds->xall) {
    // "NaN" and "nan" are also valid spellings of a floating-point number, so a loader that parsed
    // them instead of treating them as missing would let them through to here.
    for (double v : row) EXPECT_FALSE(std::isnan(v));
  }
}

// Which columns are what: identifier, ignored columns, inputs in file order.
TEST(LoadDataFromCSVCol, IdentifierAndIgnoredColumns) {
  struct Case {
    const char* name;
    std::string idcolumn;
    std::vector<std::string> ignore;
    std::vector<std::string> labels;
    std::vector<std::string> ids;
    std::vector<double> first_row;
  };
  // The target y is left out of the labels in each case, and the identifier's label moves to the
  // front wherever its column stood. With "none" the identifiers are the row numbers from 1 under
  // the label "row", and the first column becomes an input. Names match without regard to case,
  // and the order in which ignored columns are listed does not matter.
  const Case cases[] = {
      {"first (default)", "first", {}, {"gpa", "x", "key", "z"}, {"3.1", "3.5"}, {1, 7, 2}},
      {"none", "none", {}, {"row", "gpa", "x", "key", "z"}, {"1", "2"}, {3.1, 1, 7, 2}},
      {"named", "KEY", {}, {"key", "gpa", "x", "z"}, {"7", "8"}, {3.1, 1, 2}},
      {"none, ignored", "none", {"z", "x"}, {"row", "gpa", "key"}, {"1", "2"}, {3.1, 7}},
  };
  kovatest::TempDir dir;
  dir.Write("c.csv", "gpa,x,y,key,z\n3.1,1,0,7,2\n3.5,2,1,8,4\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LoadOptions opt;
    opt.idcolumn = c.idcolumn;
    opt.ignore = c.ignore;
    auto ds = base::LoadDataFromCSVCol(dir.File("c.csv"), "y", 0.75, opt);
    ASSERT_TRUE(ds.ok()) << ds.message();
    EXPECT_EQ(ds->labels, c.labels);
    EXPECT_EQ(ds->thedates, c.ids);
    EXPECT_EQ(ds->xall[0], c.first_row);
  }
}

TEST(LoadDataFromCSVCol, ColumnRefusals) {
  struct Case {
    std::string idcolumn;
    std::vector<std::string> ignore;
    const char* message_part;
  };
  // The target may be neither the identifier nor ignored, and a name that matches no column is
  // refused rather than skipped. The last case names a real column, but without it only the
  // identifier and the target remain.
  const Case cases[] = {
      {"nosuch", {}, "idcolumn: the file has no column named \"nosuch\""},
      {"first", {"nosuch"}, "ignore: the file has no column named \"nosuch\""},
      {"y", {}, "is the row identifier column"},
      {"first", {"y"}, "ignore: y is the dependent variable"},
      {"first", {"a"}, "no valid examples"},  // no input left
  };
  kovatest::TempDir dir;
  dir.Write("c.csv", "id,a,y\nr,1,2\n");
  for (const Case& c : cases) {
    base::LoadOptions opt;
    opt.idcolumn = c.idcolumn;
    opt.ignore = c.ignore;
    auto ds = base::LoadDataFromCSVCol(dir.File("c.csv"), "y", 0.75, opt);
    ASSERT_FALSE(ds.ok()) << c.message_part;
    EXPECT_THAT(ds.message(), HasSubstr(c.message_part));
  }
}

// Input a repeats the row number and the target is that number modulo `classes`, so a test can
// tell from a row's values alone where it stood in the file and which identifier and target belong
// to it.
std::string Numbered(int n, int classes) {
  std::string text = "id,a,y\n";
  for (int i = 0; i < n; ++i) {
    text += "r" + std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(i % classes) + "\n";
  }
  return text;
}

// Shuffled and stratified splits: the tail's sizes, drawn from the seed, each part in
// file order, training rows first (the identifiers follow the rows).
TEST(LoadDataFromCSVCol, ShuffledAndStratifiedSplits) {
  kovatest::TempDir dir;
  dir.Write("s.csv", Numbered(40, 2));
  // Inside the lambda the check is EXPECT, not ASSERT, because ASSERT returns without a value and
  // this function returns a data set.
  auto load = [&](base::SplitKind kind, uint64_t seed) {
    base::LoadOptions opt;
    opt.split = kind;
    opt.split_seed = seed;
    // Needed for the stratified split, which is refused without it, as the end of this test shows;
    // the shuffled split is loaded with the same setting.
    opt.classify = true;
    auto ds = base::LoadDataFromCSVCol(dir.File("s.csv"), "y", 0.75, opt);
    EXPECT_TRUE(ds.ok()) << ds.message();
    return *ds;
  };
  for (base::SplitKind kind : {base::SplitKind::kShuffle, base::SplitKind::kStratified}) {
    // Two loads with seed 7 must agree and seed 8 must differ, so the split depends on the seed
    // and on nothing left over from an earlier load.
    const base::Dataset a = load(kind, 7), again = load(kind, 7), other = load(kind, 8);
    EXPECT_EQ(a.XTrain.size(), 30u);
    EXPECT_EQ(a.XTest.size(), 10u);
    EXPECT_EQ(a.XTest, again.XTest);
    EXPECT_NE(a.XTest, other.XTest);
    // Not the tail, and each part ascending.
    EXPECT_NE(a.XTest.front()[0], 30);
    // Ten ascending rows out of 0 to 39 can begin with 30 only when they are the whole tail, so
    // the order checked here is what gives the comparison above its meaning.
    for (size_t i = 1; i < a.XTrain.size(); ++i) EXPECT_LT(a.XTrain[i - 1][0], a.XTrain[i][0]);
    for (size_t i = 1; i < a.XTest.size(); ++i) EXPECT_LT(a.XTest[i - 1][0], a.XTest[i][0]);
    for (size_t i = 0; i < a.xall.size(); ++i) {
      // Identifier and target are worked out again from the row's own value; a split that moved
      // the rows but not the lists beside them would fail here.
      EXPECT_EQ(a.thedates[i], "r" + std::to_string(static_cast<int>(a.xall[i][0])));
      EXPECT_EQ(a.yall[i], static_cast<int>(a.xall[i][0]) % 2);
    }
  }
  // Stratified: each class gives a quarter of its rows to the test part.
  dir.Write("s.csv", Numbered(40, 4));
  // The file now has four classes of ten rows. Rounding is done per class, so the test part has 4
  // * 2 = 8 rows, not the 10 that the split of all 40 rows at once gives above.
  const base::Dataset st = load(base::SplitKind::kStratified, 3);
  std::vector<int> per_class(4, 0);
  for (double y : st.YTest) ++per_class[static_cast<int>(y)];
  EXPECT_THAT(per_class, ElementsAre(2, 2, 2, 2));  // 10 rows each: 8 train (round 7.5), 2 test

  base::LoadOptions regression;
  // `classify` is left at its default here, and that alone makes the loader refuse the same file
  // and split.
  regression.split = base::SplitKind::kStratified;
  auto refused = base::LoadDataFromCSVCol(dir.File("s.csv"), "y", 0.75, regression);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr("stratified needs classify=1"));
}

TEST(ParseSplit, Texts) {
  // An empty text means the default, the tail split, so a caller can pass on a setting that was
  // not given; an unknown word is an error that lists the accepted ones.
  EXPECT_EQ(*base::ParseSplit(""), base::SplitKind::kTail);
  EXPECT_EQ(*base::ParseSplit("tail"), base::SplitKind::kTail);
  EXPECT_EQ(*base::ParseSplit("shuffle"), base::SplitKind::kShuffle);
  EXPECT_EQ(*base::ParseSplit("stratified"), base::SplitKind::kStratified);
  EXPECT_THAT(base::ParseSplit("random").message(), HasSubstr("tail, shuffle or stratified"));
}

}  // namespace kovadataset_more
