// The linear gradient learner as a row of the learner table.
#pragma once

#include "base/learner.h"

namespace lineargradient {

const base::Learner& LinearLearner();

}  // namespace lineargradient
