#include "symreg/runallxp.h"

namespace symreg {

base::DriverResult Runallxp(const std::string&, const std::string&, int, int, const std::string&,
                            const std::string&, int) {
  base::DriverResult r;
  r.status = kova::MakeError("Fatal Error in SYMREG Runall");
  return r;
}

}  // namespace symreg
