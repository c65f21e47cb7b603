// The two training drivers as the routes call them: errors logged, texts emptied.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "base/driver.h"
#include "modelscore/modelscore.h"

namespace service {

base::DriverResult doallxptraining(const std::string& filename, const std::string& depvar,
                                   int modelruns, int deploy, const std::string& remote,
                                   const std::string& credsfile, int isorvel,
                                   modelscore::Metric metric = modelscore::Metric::kFa);

base::DriverResult dotraininglogistic(const std::string& filename, const std::string& depvar,
                                      int modelruns, int deploy, const std::string& remote,
                                      const std::string& credsfile,
                                      modelscore::Metric metric = modelscore::Metric::kAccuracy);

// The request's choice metric for its kind of training; an unknown one answers
// status 400 with the error text, logs it after `route` + " - " and gives nothing.
std::optional<modelscore::Metric> ChoiceMetric(const std::string& text, bool classification,
                                               httplib::Response& res, const std::string& route);

}  // namespace service
