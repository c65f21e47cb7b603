// The classification training driver.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/driver.h"
#include "base/learner.h"
#include "modelscore/modelscore.h"

namespace logisticregression {

base::DriverResult Runall(const std::string& filename, const std::string& depvar, int modelruns,
                          int deploy, const std::string& kovaremotepath,
                          const std::string& credsfile,
                          modelscore::Metric metric = modelscore::Metric::kAccuracy,
                          const std::vector<std::string>& groups = {base::kDefaultGroup});

// One classification learner as the driver sees it.
struct ClassificationLearner {
  std::string suffix;        // "_jsonlgt", "_jsonnn"
  int choice_rank = 0;       // lower is preferred: it wins ties
  std::string skip_context;  // ERROR line context when it fails
  std::function<base::TrainResult(const base::Dataset& data, const std::string& filename,
                                  const std::string& depvar, int modelruns,
                                  modelscore::Metric metric)>
      train;
  base::OpenFn open;         // opens its sealed model for the test-row predictions
  std::string group = base::kDefaultGroup;  // runs when a training names this group
};

// Rows in run order: logistic regression, then the network (which is preferred),
// then the trees (their own group).
const std::vector<ClassificationLearner>& ClassificationLearners();

// Runall over the given rows.
base::DriverResult RunallWith(const std::vector<ClassificationLearner>& learners,
                              const std::string& filename, const std::string& depvar,
                              int modelruns, int deploy, const std::string& kovaremotepath,
                              const std::string& credsfile,
                              modelscore::Metric metric = modelscore::Metric::kAccuracy);

}  // namespace logisticregression
