// The boosted-trees learner as a row of the learner table (both tasks, opt-in group).
#pragma once

#include "base/learner.h"

namespace xgbtrees {

const base::Learner& TreesLearner();

}  // namespace xgbtrees
