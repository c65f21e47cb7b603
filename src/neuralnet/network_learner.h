// The neural-network learner as a row of the learner table (both tasks).
#pragma once

#include "base/learner.h"

namespace neuralkov {

const base::Learner& NetworkLearner();

}  // namespace neuralkov
