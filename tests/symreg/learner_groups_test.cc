/*
 * Checks how learners are chosen by group. A comma list is parsed against the known group names,
 * the regression and classification tables are filtered down to the default group, and model keys
 * with the tree suffixes are looked up in the dispatch table. The expected lists are written out
 * in full, so adding, removing or reordering a default row fails here.
 */
#include <gtest/gtest.h>

#include "base/learner.h"
#include "logisticregression/runall.h"
#include "symreg/dispatch.h"
#include "symreg/learner_rows.h"
#include "symreg/learner_table.h"

namespace {

TEST(LearnerGroups, ParsesCommaLists) {
  const std::vector<std::string> known = {"default", "trees"};
  struct Case {
    std::string text;
    std::vector<std::string> want;  // empty: an error
    std::string error_part;
  };
  // Blanks around a name are dropped, repeats collapse to one, and the order given is kept. Case
  // matters, and an empty piece is an error even at the end of the list.
  const Case cases[] = {
      {"default", {"default"}, ""},
      {"trees", {"trees"}, ""},
      {"default,trees", {"default", "trees"}, ""},
      {" trees , default ", {"trees", "default"}, ""},
      {"trees,trees", {"trees"}, ""},
      {"", {}, "empty learner group"},
      {"default,,trees", {}, "empty learner group"},
      {"default,", {}, "empty learner group"},
      {"forest", {}, "unknown learner group \"forest\" (known: default, trees)"},
      {"Trees", {}, "unknown learner group \"Trees\""},
  };
  for (const auto& c : cases) {
    auto got = base::ParseLearnerGroups(c.text, known);
    // Only part of the message is compared, so a case may leave out the list of known names.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.message().find(c.error_part), std::string::npos) << got.message();
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Without a named group the drivers run exactly the standard rows.
TEST(LearnerGroups, DefaultTablesUnchanged) {
  EXPECT_EQ(symreg::LearnerGroups(), (std::vector<std::string>{"default", "trees"}));

  std::vector<std::string> suffixes;
  std::vector<int> ranks;
  for (const auto& r : symreg::RegressionLearners()) {
    // Suffix and rank are collected in the same pass, so the two expected lists below line up by
    // position.
    if (!base::InGroups(r.group, {base::kDefaultGroup})) continue;
    suffixes.push_back(r.suffix);
    ranks.push_back(r.choice_rank);
  }
  EXPECT_EQ(suffixes, (std::vector<std::string>{"_jsonlgr", "_jsongp", "_jsongb", "_jsonnn",
                                                "_jsonrdg"}));
  // Rank is independent of table order: the second row, _jsongp, has rank 0, while the first has
  // 2.
  EXPECT_EQ(ranks, (std::vector<int>{2, 0, 1, 3, 4}));

  suffixes.clear();
  for (const auto& r : logisticregression::ClassificationLearners()) {
    if (base::InGroups(r.group, {base::kDefaultGroup})) suffixes.push_back(r.suffix);
  }
  EXPECT_EQ(suffixes, (std::vector<std::string>{"_jsonlgt", "_jsonnn"}));
}

TEST(LearnerGroups, TreesModelsHaveDispatchRows) {
  struct Case {
    std::string key;
    symreg::AnswerKind answer;
  };
  // No model called shop is created here, so the row must be found from the key alone.
  const Case cases[] = {{"shop_jsonxgr", symreg::AnswerKind::kPrediction},
                        {"shop_jsonxgc", symreg::AnswerKind::kPredictionLog}};
  for (const auto& c : cases) {
    const symreg::DispatchRow* row = symreg::FindDispatch(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    EXPECT_EQ(row->answer, c.answer);
    EXPECT_TRUE(row->open != nullptr);
  }
}

}  // namespace
