// Rows from request bodies, predictions in order on several threads, the answer array.
#include "batchpredict/batchpredict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using batchpredict::Row;

// Flattens a batch into plain strings, so one vector comparison covers good and refused rows
// alike. A refused row becomes "!" plus its error; an empty array row has no error and comes out
// as "".
std::vector<std::string> Texts(const batchpredict::Batch& batch) {
  std::vector<std::string> out;
  for (const auto& r : batch.rows) out.push_back(r.error.empty() ? std::string(r.text) : "!" + r.error);
  return out;
}

TEST(ParseRows, CsvAndJsonBodies) {
  struct Case {
    std::string body;
    std::vector<std::string> want;  // "!" marks a row error
  };
  const Case cases[] = {
      {"1,2\n3.5,4\n", {"1,2", "3.5,4"}},
      {"1,2\r\n\n  \n3,4", {"1,2", "3,4"}},
      {"", {}},
      {"x,1\n", {"x,1"}},  // the learner judges the values, as for one row
      {"[[1,2],[3.5,-4e-7]]", {"1,2", "3.5,-4e-7"}},
      {" [[0.1, \"2\"], []]", {"0.1,2", ""}},
      {"[[1,null],5,[2]]",
       {"!row 1 value 2 is neither a number nor a text", "!row 2 is not an array", "2"}},
  };
  for (const auto& c : cases) {
    auto rows = batchpredict::ParseRows(c.body);
    ASSERT_TRUE(rows.ok()) << c.body;
    // Moved elsewhere, the rows still read their texts (short ones included).
    batchpredict::Batch moved = std::move(*rows);
    EXPECT_EQ(Texts(moved), c.want) << c.body;
  }
  // A body whose outer bracket is not closed fails as a whole, while a bad value or element above
  // spoils just its own row.
  EXPECT_FALSE(batchpredict::ParseRows("[[1,2]").ok());
  EXPECT_FALSE(batchpredict::ParseRows("[{\"a\":1}").ok());
}

TEST(PredictAll, KeepsRowOrderAcrossThreadsAndRendersErrors) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(std::to_string(i));
  std::vector<Row> rows;
  // texts is complete before the first Row is built and is not changed afterwards, so a Row that
  // refers to its text instead of copying it stays valid.
  for (int i = 0; i < 5000; ++i) rows.push_back(Row{texts[i], i == 7 ? "bad row" : ""});
  std::mutex mu;
  std::set<std::thread::id> seen;
  // The predictor runs on several threads at once, so the shared set is guarded; the lock is
  // released before the answer is computed.
  base::RowPredictor predict = [&](const std::string& text) {
    {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    }
    // Row 9 fails inside the predictor, while row 7 brings its error along from parsing. Both must
    // end up as ERROR objects.
    if (text == "9") return base::PredictResult{kova::MakeError("nine \"refused\""), -1};
    // The added 0.00049 is less than half a thousandth: the exact comparison below sees it, and
    // rounding to three places in the answer removes it.
    return base::PredictResult{kova::Status::Ok(), std::stod(text) + 0.00049};
  };
  auto results = batchpredict::PredictAll(predict, rows, 2);
  ASSERT_EQ(results.size(), rows.size());
  EXPECT_EQ(seen.size(), 2u);
  for (int i = 0; i < 5000; ++i) {
    if (i == 7 || i == 9) continue;
    ASSERT_TRUE(results[i].status.ok());
    ASSERT_EQ(results[i].value, i + 0.00049);
  }
  // Rows 0 to 10 are enough to show both kinds of failure and keep the expected text short.
  results.resize(11);
  EXPECT_EQ(batchpredict::RenderAnswers(results),
            "[0,1,2,3,4,5,6,{\"ERROR\":\"bad row\"},8,{\"ERROR\":\"nine \\\"refused\\\"\"},10]");
  EXPECT_EQ(batchpredict::RenderAnswers({}), "[]");
  EXPECT_EQ(batchpredict::Rounded(1.23456), 1.235);
}

}  // namespace
