// The two training drivers as the routes call them: errors logged, texts emptied.
#pragma once

#include <string>

#include "base/driver.h"

namespace service {

base::DriverResult doallxptraining(const std::string& filename, const std::string& depvar,
                                   int modelruns, int deploy, const std::string& remote,
                                   const std::string& credsfile, int isorvel);

base::DriverResult dotraininglogistic(const std::string& filename, const std::string& depvar,
                                      int modelruns, int deploy, const std::string& remote,
                                      const std::string& credsfile);

}  // namespace service
