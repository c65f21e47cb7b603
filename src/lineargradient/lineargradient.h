// The linear regression learner: sub-models by gradient descent with drawn
// learning rates, the best one sealed as "./models/" + stem + "_jsonlgr".
#pragma once

#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"
#include "lineargradient/linear/learn.h"
#include "lineargradient/linear/predict.h"

namespace lineargradient {

inline constexpr const char* kSuffix = "lgr";  // model key = AlgoKeyFromPath + kSuffix

// Reads the learner options from the process's command line and trains
// 10 x modelruns sub-models. A sub-model that cannot be trained gives no error,
// an empty key and accuracy -1; a model that cannot be stored gives an error.
base::TrainResult Run(const base::Rows& XTrain, const std::vector<double>& YTrain,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& depvar, int modelruns,
                      int totruns, const base::TrainingContext& context = {});

// Run with the options already read.
base::TrainResult RunConfigured(const learn::LearnConfiguration& config, const base::Rows& XTrain,
                                const std::vector<double>& YTrain, const base::Rows& XTest,
                                const std::vector<double>& YTest, const std::string& filepath,
                                int modelruns, const base::TrainingContext& context = {});

// Seals the model as "./models/" + pkey (`path` carries the same text, unused).
kova::Status writeProgram(const predict::predictSlice& prog, const std::string& path,
                          const std::string& pkey);

// Learner options: "-name=value", "--name=value", "-name value" and, for the
// flag, "-name"; reading stops at "--" or at the first argument that is not an
// option. Unknown names are skipped; a known option with an unreadable value is
// an error. `args` excludes the program name.
kova::Result<learn::LearnConfiguration> ReadLearnerOptions(const std::vector<std::string>& args,
                                                           const std::string& depvar,
                                                           int modelruns);

// The option names with their help texts, one per line.
std::string LearnerOptionsUsage();

// The process's command-line arguments without the program name.
std::vector<std::string> ProcessArgs();

}  // namespace lineargradient
