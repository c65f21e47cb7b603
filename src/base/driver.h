// What the two training drivers return.
#pragma once

#include <string>

#include "common/result.h"

namespace base {

struct DriverResult {
  kova::Status status;     // on error the texts are empty
  std::string json;        // the model information record, indented JSON
  std::string algokey;
  std::string model_key;
};

}  // namespace base
