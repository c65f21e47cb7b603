// The classification training driver.
#pragma once

#include <string>

#include "base/driver.h"

namespace logisticregression {

base::DriverResult Runall(const std::string& filename, const std::string& depvar, int modelruns,
                          int deploy, const std::string& kovaremotepath,
                          const std::string& credsfile);

}  // namespace logisticregression
