/*
 * Checks how learners are chosen and found: a comma list of group names is parsed, groups select
 * rows of the learner table for a task, and a stored model's key leads back to its learner and
 * kind of answer. The expected lists are written out in full, so a new default learner, a changed
 * suffix or a moved rank shows up here. No model is trained or opened, and the tests share no
 * state.
 */
#include <gtest/gtest.h>

#include "base/learner.h"
#include "learning/table.h"

namespace {

TEST(LearnerGroups, ParsesCommaLists) {
  const std::vector<std::string> known = {"default", "trees"};
  struct Case {
    std::string text;
    std::vector<std::string> want;  // empty: an error
    std::string error_part;
  };
  // Spaces around a name are dropped, a repeat is kept once, and the result follows the order of
  // the text, so " trees , default " gives trees first. A trailing comma leaves an empty last
  // piece, which is an error, and case matters.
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
  EXPECT_EQ(learning::LearnerGroups(), (std::vector<std::string>{"default", "trees", "formulas"}));

  struct Case {
    base::Task task;
    std::vector<std::string> groups;
    std::vector<std::string> suffixes;  // run order
    std::vector<int> ranks;
  };
  // Learners come in table order however the groups are named: trees before default still puts
  // _jsonxgc last. The rank goes with the learner's role, so _jsonxgr keeps 5 even when it runs
  // alone. Formulas selects nothing for classification, which gives an empty list.
  const Case cases[] = {
      {base::Task::kRegression,
       {"default"},
       {"_jsonlgr", "_jsongp", "_jsongb", "_jsonnn", "_jsonrdg"},
       {2, 0, 1, 3, 4}},
      {base::Task::kRegression,
       {"default", "trees"},
       {"_jsonlgr", "_jsongp", "_jsongb", "_jsonnn", "_jsonrdg", "_jsonxgr"},
       {2, 0, 1, 3, 4, 5}},
      {base::Task::kRegression, {"trees"}, {"_jsonxgr"}, {5}},
      {base::Task::kRegression, {"formulas"}, {"_jsonfm"}, {6}},
      {base::Task::kClassification, {"formulas"}, {}, {}},
      {base::Task::kClassification, {"default"}, {"_jsonlgt", "_jsonnn"}, {1, 0}},
      {base::Task::kClassification, {"trees", "default"}, {"_jsonlgt", "_jsonnn", "_jsonxgc"}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> suffixes;
    std::vector<int> ranks;
    for (const base::Learner* l : learning::LearnersFor(c.task, c.groups)) {
      // Role is dereferenced unchecked, so this relies on LearnersFor returning only learners that
      // have a role for the task.
      suffixes.push_back(l->Role(c.task)->suffix);
      ranks.push_back(l->Role(c.task)->choice_rank);
    }
    EXPECT_EQ(suffixes, c.suffixes);
    EXPECT_EQ(ranks, c.ranks);
  }
}

// Every kind of sealed model is found by its key, and answers through the learner that made it.
TEST(LearnerTable, EveryModelKeyFindsItsLearner) {
  struct Case {
    std::string key;
    std::string learner;
    base::AnswerKind answer;
  };
  // The trees learner owns two keys with different answers, so the kind of answer has to be looked
  // up by key and not by learner.
  const Case cases[] = {
      {"shop_jsonlgr", "linear gradient", base::AnswerKind::kPrediction},
      {"shop_jsonlgt", "logistic regression", base::AnswerKind::kPredictionLog},
      {"shop_jsongp", "programs", base::AnswerKind::kPrediction},
      {"shop_jsongb", "boosting", base::AnswerKind::kPrediction},
      {"shop_jsonnn", "neural network", base::AnswerKind::kPrediction},
      {"shop_jsonrdg", "ridge", base::AnswerKind::kPrediction},
      {"shop_jsonxgr", "trees", base::AnswerKind::kPrediction},
      {"shop_jsonxgc", "trees", base::AnswerKind::kPredictionLog},
      {"shop_jsonfm", "formulas", base::AnswerKind::kPrediction},
  };
  for (const auto& c : cases) {
    const base::Learner* l = learning::FindLearner(c.key);
    const base::ModelKind* k = learning::FindModelKind(c.key);
    ASSERT_NE(l, nullptr) << c.key;
    ASSERT_NE(k, nullptr) << c.key;
    EXPECT_EQ(l->Name(), c.learner);
    EXPECT_EQ(k->answer, c.answer) << c.key;
    EXPECT_TRUE(k->open != nullptr && k->predict != nullptr) << c.key;
  }
  // An unknown suffix and a key without a learner suffix both give null, so a caller must check
  // before using the pointer.
  EXPECT_EQ(learning::FindLearner("shop_jsonzz"), nullptr);
  EXPECT_EQ(learning::FindModelKind("shop_json"), nullptr);
}

TEST(LearnerGroups, TreesModelsHaveDispatchRows) {
  struct Case {
    std::string key;
    base::AnswerKind answer;
  };
  const Case cases[] = {{"shop_jsonxgr", base::AnswerKind::kPrediction},
                        {"shop_jsonxgc", base::AnswerKind::kPredictionLog}};
  for (const auto& c : cases) {
    const base::ModelKind* row = learning::FindModelKind(c.key);
    ASSERT_NE(row, nullptr) << c.key;
    EXPECT_EQ(row->answer, c.answer);
    EXPECT_TRUE(row->open != nullptr);
  }
}

}  // namespace
