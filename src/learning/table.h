// The one learner table: every learner of both tasks, in run order. The only
// place outside a learner's own folder that knows which learners exist.
#pragma once

#include <string>
#include <vector>

#include "base/learner.h"

namespace learning {

// Rows in run order: regression runs linear gradient, programs, boosting, network,
// ridge, then the trees (their own group); classification runs logistic regression,
// the network, then the trees.
const std::vector<const base::Learner*>& Learners();

// The rows of `groups` that serve `task`, in run order.
std::vector<const base::Learner*> LearnersFor(base::Task task,
                                              const std::vector<std::string>& groups);

// Every learner group the table names, "default" first.
std::vector<std::string> LearnerGroups();

// The model kind whose suffix ends `model_key`, and the learner that makes it;
// nullptr when no learner's does.
const base::ModelKind* FindModelKind(const std::string& model_key);
const base::Learner* FindLearner(const std::string& model_key);

}  // namespace learning
