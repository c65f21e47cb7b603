// ONNX models written by hand in protobuf's wire format: the few messages a
// linear model's graph needs, all in float64 so it computes what KOVA computes.
#pragma once

#include <string>
#include <vector>

namespace service {

struct LinearGraph {
  std::vector<std::string> inputs;  // the columns of "X", in order (kept in the model's metadata)
  std::vector<double> weights;      // one per input
  double intercept = 0;
  std::string doc;
};

// A model with input "X" (double, rows x inputs) and output "Y" (double, rows x 1).
std::string LinearOnnx(const LinearGraph& g);

}  // namespace service
