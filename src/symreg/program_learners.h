// The program learners as rows of the learner table: genetic programming and
// gradient boosting of programs.
#pragma once

#include <string>
#include <vector>

#include "base/learner.h"

namespace symreg {

const base::Learner& ProgramsLearner();
const base::Learner& BoostingLearner();

// x0, x1, ... in a formula replaced by the input names.
std::string NameInputs(const std::string& formula, const std::vector<std::string>& inputs);

}  // namespace symreg
