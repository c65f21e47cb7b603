// Local deployment: a byte-for-byte copy of a model or description file.
#pragma once

#include <string>

#include "common/result.h"

namespace algoutils {

// Creates ./deploy (0755) and copies src to dst (0644); answers "1" on success.
kova::Result<std::string> Deploycopy(const std::string& src, const std::string& dst);

}  // namespace algoutils
