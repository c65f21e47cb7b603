// The one training pipeline: data -> split -> learners (at once) -> scores on the
// choice metric -> choice -> commit -> deploy. Regression ("/training",
// "/orveltraining", the console) and classification take the same path; only the
// task's texts differ.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/driver.h"
#include "base/learner.h"
#include "modelscore/modelscore.h"

namespace learning {

struct TrainingPlan {
  base::Task task = base::Task::kRegression;
  std::string filename;
  std::string depvar;
  int modelruns = 0;
  int deploy = 0;             // 0 models folder, 1 local deploy, 2/3 remote (SFTP)
  std::string remote_path;    // the remote root folder of deploy 2 and 3
  std::string credsfile;      // SFTP credentials of deploy 2 and 3
  bool streaming = false;     // a Kafka training: the streaming rows and texts
  modelscore::Metric metric = modelscore::Metric::kFa;
  std::vector<std::string> groups = {base::kDefaultGroup};
  base::LoadOptions data;     // columns and split ("idcolumn", "ignore", "split")
  // The model's name (algorithm key), ending in "_json"; empty: the file's stem + "_json".
  // Its model keys are the name + each learner's suffix, so two names never share files.
  std::string name;
  // Who watches (progress, cancel) and the time the training may spend; none when null.
  base::TrainingObserver* observer = nullptr;
  const base::TimeBudget* budget = nullptr;
  // Seeds every draw of the training ("seed"); unset, it draws from the process's source.
  std::optional<uint64_t> seed;
};

// Setting: which rows choose among a training's runs and learners. Unset (or
// "validation"): a seeded fifth of the training rows, held out of fitting, so the test
// rows judge the chosen model only; "test": the test rows, as trainings always did.
inline constexpr const char* kSelectionEnv = "KOVA_SELECTION";
enum class Selection { kValidation, kTest };
Selection SelectionSetting();

// A name a training may give its model: letters, digits, "_" and "-", ending in "_json".
bool IsModelName(const std::string& name);

// Trains the table's learners of the plan's task and groups.
base::DriverResult Train(const TrainingPlan& plan);

// Trains the given learners (each must serve the plan's task), in their order.
base::DriverResult TrainWith(const TrainingPlan& plan,
                             const std::vector<const base::Learner*>& learners);

}  // namespace learning
