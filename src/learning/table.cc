/*
 * Keeps one fixed table of learners and answers two kinds of question from it: which learners
 * serve a task and group, and which learner a model key belongs to. Key lookups scan a flat list
 * of model kinds, built from the table on first use and then kept for the life of the process.
 */
#include "learning/table.h"

#include <utility>

#include "formulas/formula_learner.h"
#include "lineargradient/linear_learner.h"
#include "logisticregression/logistic_learner.h"
#include "neuralnet/network_learner.h"
#include "ridgereg/ridge_learner.h"
#include "symreg/program_learners.h"
#include "xgbtrees/trees_learner.h"

namespace learning {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction is unsigned: a 3-character key against a
  // 5-character tail would wrap, and compare would throw std::out_of_range.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct KnownKind {
  const base::Learner* learner;
  base::ModelKind kind;
};

// Never changed once built, so the pointers handed out by FindModelKind stay valid.
const std::vector<KnownKind>& KnownKinds() {
  static const std::vector<KnownKind> kinds = [] {
    std::vector<KnownKind> all;
    for (const base::Learner* l : Learners()) {
      for (base::ModelKind& k : l->Kinds()) all.push_back({l, std::move(k)});
    }
    return all;
  }();
  return kinds;
}

const KnownKind* Find(const std::string& model_key) {
  for (const KnownKind& k : KnownKinds()) {
    // The first match in table order wins, so a suffix that ends another learner's suffix would
    // take its keys if listed earlier.
    if (EndsWith(model_key, k.kind.suffix)) return &k;
  }
  return nullptr;
}

}  // namespace

// Row order matters: TrainWith gives the first regression learner mrun2 = 0 and later ones
// modelruns.
const std::vector<const base::Learner*>& Learners() {
  static const std::vector<const base::Learner*> table = {
      &lineargradient::LinearLearner(),    &logisticregression::LogisticLearner(),
      &symreg::ProgramsLearner(),          &symreg::BoostingLearner(),
      &neuralkov::NetworkLearner(),        &ridgereg::RidgeLearner(),
      &xgbtrees::TreesLearner(),         &formulas::FormulaLearner(),
  };
  return table;
}

std::vector<const base::Learner*> LearnersFor(base::Task task,
                                              const std::vector<std::string>& groups) {
  std::vector<const base::Learner*> rows;
  for (const base::Learner* l : Learners()) {
    // A null role means the learner does not serve the task; Train dereferences Role without
    // checking, relying on this filter.
    if (l->Role(task) != nullptr && base::InGroups(l->Group(), groups)) rows.push_back(l);
  }
  return rows;
}

std::vector<std::string> LearnerGroups() {
  std::vector<std::string> groups = {base::kDefaultGroup};
  for (const base::Learner* l : Learners()) {
    // Testing against the list being built adds a shared group once, at its first row.
    if (!base::InGroups(l->Group(), groups)) groups.push_back(l->Group());
  }
  return groups;
}

const base::ModelKind* FindModelKind(const std::string& model_key) {
  const KnownKind* k = Find(model_key);
  return k ? &k->kind : nullptr;
}

const base::Learner* FindLearner(const std::string& model_key) {
  const KnownKind* k = Find(model_key);
  return k ? k->learner : nullptr;
}

}  // namespace learning
