// The formula learner as a row of the learner table (regression, opt-in group).
#pragma once

#include "base/learner.h"

namespace formulas {

const base::Learner& FormulaLearner();

}  // namespace formulas
