// The logistic learner as a row of the learner table.
#pragma once

#include "base/learner.h"

namespace logisticregression {

const base::Learner& LogisticLearner();

}  // namespace logisticregression
