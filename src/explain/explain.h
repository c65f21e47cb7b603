// Why a model predicts what it does.
#pragma once

#include <string>
#include <vector>

#include "base/learner.h"
#include "common/json.h"
#include "common/random.h"
#include "common/result.h"

namespace explain {

// What a sealed model says of itself, by the kind of learner that made it:
// "Kind", then "Formula"/"Simplified" (programs), "Intercept"/"Coefficients"
// (linear, ridge, logistic), "Layout" (networks), "Trees"/"Objective" (boosted
// trees). `inputs` names x0, x1, ...
kova::Result<kova::json::Json> DescribeModel(const std::string& model_key,
                                             const std::vector<std::string>& inputs,
                                             int usedeploy);

// x0, x1, ... in a formula replaced by the input names.
std::string NameInputs(const std::string& formula, const std::vector<std::string>& inputs);

// How much the error grows when one input's values are shuffled across the test
// rows (the mean over `repeats` shuffles); one value per input. Regression uses
// RMSE, classification the share of rows classified wrongly.
std::vector<double> PermutationImportance(const base::RowPredictor& predict,
                                          const std::vector<std::vector<double>>& rows,
                                          const std::vector<double>& actual, bool classify,
                                          kova::RandomSource& rng, int repeats = 3);

// A row as the prediction operations read it, every digit kept.
std::string RowText(const std::vector<double>& row);

}  // namespace explain
