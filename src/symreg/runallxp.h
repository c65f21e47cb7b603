// The regression training driver.
#pragma once

#include <string>
#include <vector>

#include "base/driver.h"
#include "base/learner.h"
#include "modelscore/modelscore.h"

namespace symreg {

// An isorvel of 1 asks for a streaming training, any other value for a plain one. With the
// defaults, forecast accuracy ranks the models and learners outside the default group stay out.
base::DriverResult Runallxp(const std::string& filename, const std::string& depvar, int modelruns,
                            int deploy, const std::string& kovaremotepath,
                            const std::string& credsfile, int isorvel,
                            modelscore::Metric metric = modelscore::Metric::kFa,
                            const std::vector<std::string>& groups = {base::kDefaultGroup});

}  // namespace symreg
