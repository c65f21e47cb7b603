// Where each learner contributes its rows: one place that names them all.
#pragma once

#include <vector>

#include "symreg/dispatch.h"
#include "symreg/learner_table.h"

namespace symreg {

std::vector<RegressionLearner> RegressionRows();
std::vector<DispatchRow> PredictionRows();

}  // namespace symreg
