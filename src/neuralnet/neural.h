// A small fully connected feed-forward network: construction, forward pass,
// activations, losses and the JSON dump it is stored as.
//
// Neurons and synapses are conceptually linked objects; here each layer keeps
// its neurons' incoming weights in one contiguous block (neuron-major, the
// incoming order being: one per input or previous-layer neuron, then the bias),
// which gives the same values, the same update order and the same dump.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "common/result.h"

namespace neuralnet {

// Mode codes.
inline constexpr int ModeDefault = 0;
inline constexpr int ModeMultiClass = 1;
inline constexpr int ModeRegression = 2;
inline constexpr int ModeBinary = 3;
inline constexpr int ModeMultiLabel = 4;

// ActivationType codes.
inline constexpr int ActivationNone = 0;
inline constexpr int ActivationSigmoid = 1;
inline constexpr int ActivationTanh = 2;
inline constexpr int ActivationReLU = 3;
inline constexpr int ActivationLinear = 4;
inline constexpr int ActivationSoftmax = 5;

// LossType codes.
inline constexpr int LossNone = 0;
inline constexpr int LossCrossEntropy = 1;
inline constexpr int LossBinaryCrossEntropy = 2;
inline constexpr int LossMeanSquared = 3;

// The text of a loss code: "CE", "BinCE", "MSE" or "N/A".
std::string LossTypeString(int loss);

// Source of initial weights.
using WeightInitializer = std::function<double()>;

// (u - 0.5) * stdDev + mean, u uniform in [0, 1).
WeightInitializer NewUniform(double stdDev, double mean,
                             kova::RandomSource& rng = kova::ProcessRandom());
// stdDev * z + mean, z standard normal.
WeightInitializer NewNormal(double stdDev, double mean,
                            kova::RandomSource& rng = kova::ProcessRandom());

struct Config {
  int Inputs = 0;
  std::vector<int> Layout;
  int Activation = ActivationNone;
  int Mode = ModeDefault;
  WeightInitializer Weight;  // never stored
  int Loss = LossNone;
  bool Bias = false;
};

// Activation value and derivative (given the activated value) by neuron code:
// 1 sigmoid, 2 tanh, 3 ReLU, anything else linear.
inline double ActivationF(int code, double x) {
  switch (code) {
    case ActivationSigmoid:
      // Past these bounds the formula gives exactly 1 (exp(-x) is below half an ulp of 1)
      // or exactly 0 (exp(-x) overflows); skipping exp there avoids its slow error path.
      if (x >= 40) return 1.0;
      if (x <= -710) return 0.0;
      return 1.0 / (1.0 + std::exp(-x));
    case ActivationTanh: {
      double e = std::exp(-2 * x);
      return (1 - e) / (1 + e);
    }
    case ActivationReLU: return x > 0 ? x : 0.0;
    default: return x;
  }
}
inline double ActivationDf(int code, double y) {
  switch (code) {
    case ActivationSigmoid: return y * (1 - y);
    case ActivationTanh: return 1 - y * y;
    case ActivationReLU: return y > 0 ? 1.0 : 0.0;
    default: return 1;
  }
}

// Loss over all examples (est[i] and ideal[i] are the outputs and targets of
// example i) and its derivative for one output; code 2 binary cross-entropy,
// 3 mean squared, anything else cross-entropy.
double LossF(int code, const std::vector<std::vector<double>>& est,
             const std::vector<std::vector<double>>& ideal);
double LossDf(int code, double est, double ideal, double act);

double Max(const std::vector<double>& xs);
size_t ArgMax(const std::vector<double>& xs);
std::vector<double> Softmax(const std::vector<double>& xs);

using WeightList = std::vector<std::vector<std::vector<double>>>;  // layer, neuron, incoming

// Maps the network's outputs back to the target's own units (the network learns a
// standardised target): value = output x Scale + Offset. Absent means identity.
struct TargetMap {
  double Offset = 0;
  double Scale = 1;
};

struct Dump {
  Config config;
  WeightList Weights;
  // Optional members; dumps without them read as before.
  std::optional<TargetMap> Target;
  bool Probabilities = false;  // the first output is the probability of class 1
};

struct Layer {
  int A = ActivationNone;   // the layer's code (5 for a softmax layer)
  int neuron_a = 0;         // its neurons' code (4 in a softmax layer)
  int size = 0;             // neurons
  int fanin = 0;            // incoming synapses per neuron without the bias
  bool bias = false;        // each neuron ends its incoming list with a bias synapse
  std::vector<double> w;    // size x (fanin + bias), neuron-major
  std::vector<double> in;   // first layer: the In of its input synapses
  std::vector<double> fired;  // activated values before a softmax replacement
  std::vector<double> value;  // the neurons' Value

  int stride() const { return fanin + (bias ? 1 : 0); }
};

class Neural {
 public:
  // A network with fresh random weights; completes `config` (activation, loss,
  // initialiser) in place. An empty layout or a non-positive size is an error.
  static kova::Result<Neural> NewNeural(Config& config);
  static kova::Result<Neural> FromDump(const neuralnet::Dump& dump);
  static kova::Result<Neural> Unmarshal(const std::string& text);

  // "Invalid input dimension - expected: %d got: %d" on a wrong count.
  kova::Status Forward(const std::vector<double>& input);
  // Forward, then the last layer's values through the target map when there is
  // one (empty on a wrong input count).
  std::vector<double> Predict(const std::vector<double>& input);

  // Makes a network trained on (x - mean) / scale take raw inputs x: the first
  // layer's weights are divided by the scales and its biases absorb the means.
  // Needs one mean and one non-zero scale per input, and first-layer biases.
  kova::Status FoldInputScaling(const std::vector<double>& mean, const std::vector<double>& scale);

  int NumWeights() const;
  WeightList Weights() const;
  kova::Status ApplyWeights(const WeightList& weights);
  neuralnet::Dump Dump() const;
  kova::Result<std::string> Marshal() const;
  std::string String() const;
  static std::string LayerString(const Layer& layer);

  const Config& config() const { return config_; }
  const std::optional<TargetMap>& target() const { return target_; }
  void set_target(std::optional<TargetMap> t) { target_ = t; }
  bool probabilities() const { return probabilities_; }
  void set_probabilities(bool p) { probabilities_ = p; }
  std::vector<Layer>& layers() { return layers_; }
  const std::vector<Layer>& layers() const { return layers_; }

 private:
  Config config_;
  std::vector<Layer> layers_;
  std::optional<TargetMap> target_;
  bool probabilities_ = false;
};

// The dump as JSON text parts (for callers that embed it).
kova::json::Json DumpToJson(const Dump& d);

}  // namespace neuralnet
