// The two training drivers as the routes call them: errors logged, texts emptied.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/driver.h"
#include "base/learner.h"
#include "base/observer.h"
#include "common/result.h"
#include "modelscore/modelscore.h"

namespace service {

// Learner groups a training runs: the request's "learners" list when given, else
// the KOVA_LEARNERS setting, else "default".
kova::Result<std::vector<std::string>> RequestedLearners(const std::string& requested);

// Who watches a training, the time it may spend and the seed of all its draws.
struct TrainingRun {
  base::TrainingObserver* observer = nullptr;
  const base::TimeBudget* budget = nullptr;
  std::optional<uint64_t> seed;
  std::string name;  // the model's name; empty: the file's stem + "_json"
};

base::DriverResult doallxptraining(const std::string& filename, const std::string& depvar,
                                   int modelruns, int deploy, const std::string& remote,
                                   const std::string& credsfile, int isorvel,
                                   modelscore::Metric metric = modelscore::Metric::kFa,
                                   const std::vector<std::string>& groups = {base::kDefaultGroup},
                                   const base::LoadOptions& data = {}, const TrainingRun& run = {});

base::DriverResult dotraininglogistic(const std::string& filename, const std::string& depvar,
                                      int modelruns, int deploy, const std::string& remote,
                                      const std::string& credsfile,
                                      modelscore::Metric metric = modelscore::Metric::kAccuracy,
                                      const std::vector<std::string>& groups = {base::kDefaultGroup},
                                      const base::LoadOptions& data = {}, const TrainingRun& run = {});

// The request's choice metric for its kind of training; an unknown one answers
// status 400 with the error text, logs it after `route` + " - " and gives nothing.
std::optional<modelscore::Metric> ChoiceMetric(const std::string& text, bool classification,
                                               httplib::Response& res, const std::string& route);

// RequestedLearners for a route: a bad list answers status 400 with the error
// text, logs it after `route` + " - " and gives nothing.
std::optional<std::vector<std::string>> LearnerGroupsFor(const std::string& requested,
                                                         httplib::Response& res,
                                                         const std::string& route);

// The request's optional time budget (`timebudget`, seconds): none for an empty text,
// a budget counted from now for a positive number, else the error text.
kova::Result<std::optional<base::TimeBudget>> ParseTimeBudget(const std::string& text);

// As above; an error answers status 400 with its text, is logged after `route` + " - "
// and gives false.
bool ReadTimeBudget(const std::string& text, std::optional<base::TimeBudget>& budget,
                    httplib::Response& res, const std::string& route);

// The request's optional `seed` (a whole number of at most 19 digits): a training under
// it draws every setting from it instead of the clock, so the same request on the same
// file trains the same models. None for an empty text, else the error text.
kova::Result<std::optional<uint64_t>> ParseSeed(const std::string& text);

// The request's optional "idcolumn" ("first" when empty, "none" or a column's name),
// "ignore" (column names separated by commas) and "split" ("tail" when empty,
// "shuffle", "stratified"). A split other than tail draws from `seed`, or without one
// from the process-wide source; tail draws nothing. Else the error text.
kova::Result<base::LoadOptions> ParseDataOptions(const std::string& idcolumn,
                                                 const std::string& ignore,
                                                 const std::string& split,
                                                 std::optional<uint64_t> seed);

// As ReadTimeBudget, for the seed.
bool ReadSeed(const std::string& text, std::optional<uint64_t>& seed, httplib::Response& res,
              const std::string& route);

// The budget a training keeps to: nullptr for none.
inline const base::TimeBudget* BudgetOf(const std::optional<base::TimeBudget>& budget) {
  return budget ? &*budget : nullptr;
}

}  // namespace service
