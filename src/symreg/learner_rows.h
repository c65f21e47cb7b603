// Where each learner contributes its rows: one place that names them all.
#pragma once

#include <string>
#include <vector>

#include "symreg/dispatch.h"
#include "symreg/learner_table.h"

namespace symreg {

std::vector<RegressionLearner> RegressionRows();
std::vector<DispatchRow> PredictionRows();

// Every learner group the regression and classification tables name, "default" first.
std::vector<std::string> LearnerGroups();

}  // namespace symreg
