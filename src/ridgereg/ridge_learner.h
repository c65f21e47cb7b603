// The ridge learner as a row of the learner table.
#pragma once

#include "base/learner.h"

namespace ridgereg {

const base::Learner& RidgeLearner();

}  // namespace ridgereg
