// Placeholder until the classification learners arrive.
#include "logisticregression/runall.h"

namespace logisticregression {

base::DriverResult Runall(const std::string&, const std::string&, int, int, const std::string&,
                          const std::string&) {
  base::DriverResult r;
  r.status = kova::MakeError("classification training is not available yet");
  return r;
}

}  // namespace logisticregression
