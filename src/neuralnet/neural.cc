/*
 * Builds, runs, rescales and stores a fully connected network whose layers each hold one flat
 * weight block and the outputs of the last pass. NewNeural settles a layer's activation, fan-in
 * and bias before sizing its block, and the other methods index by the resulting stride. Forward
 * hands each layer's fired values to the next, and Predict adds the optional target map. Saving
 * runs from Dump through DumpToJson to text; loading runs from Unmarshal through FromDump, which
 * builds a network and then overwrites its weights. The loss functions work on plain numbers and
 * need no network.
 */
#include "neuralnet/neural.h"

#include <cmath>
#include <cstdio>

namespace neuralnet {

std::string LossTypeString(int loss) {
  switch (loss) {
    case LossCrossEntropy: return "CE";
    case LossBinaryCrossEntropy: return "BinCE";
    case LossMeanSquared: return "MSE";
    default: return "N/A";
  }
}

// The returned function holds rng by reference, so the generator must outlive it and every copy of
// it. stdDev is the full width of the range here: 0.5 with mean 0 draws from [-0.25, 0.25).
WeightInitializer NewUniform(double stdDev, double mean, kova::RandomSource& rng) {
  return [stdDev, mean, &rng]() { return (rng.Float64() - 0.5) * stdDev + mean; };
}

// Holds rng by reference as well, with the same demand on its lifetime.
WeightInitializer NewNormal(double stdDev, double mean, kova::RandomSource& rng) {
  return [stdDev, mean, &rng]() { return stdDev * rng.NormFloat64() + mean; };
}

// ideal needs at least as many rows as est; within a row only the positions both have are
// compared.
double LossF(int code, const std::vector<std::vector<double>>& est,
             const std::vector<std::vector<double>>& ideal) {
  double n = static_cast<double>(est.size());
  double sum = 0;
  if (code == LossBinaryCrossEntropy) {
    // The 1e-16 keeps both logarithms finite when an estimate is exactly 0 or 1: log(1e-16) is
    // about -36.8 instead of minus infinity.
    for (size_t i = 0; i < est.size(); ++i)
      for (size_t j = 0; j < std::min(est[i].size(), ideal[i].size()); ++j)
        sum += ideal[i][j] * std::log(est[i][j] + 1e-16) +
               (1 - ideal[i][j]) * std::log(1 - est[i][j] + 1e-16);
    // Averaged over examples only; the outputs of one example are summed. The mean squared branch
    // divides by the output count too.
    return -(1 / n) * sum;
  }
  if (code == LossMeanSquared) {
    for (size_t i = 0; i < est.size(); ++i)
      for (size_t j = 0; j < std::min(est[i].size(), ideal[i].size()); ++j) {
        double d = est[i][j] - ideal[i][j];
        sum += d * d;
      }
    // The first row's length stands for all rows, so they should be equally long. Estimates {1, 2}
    // against targets {0, 0} in one example give (1 + 4) / (1 * 2) = 2.5.
    double outs = est.empty() ? 0.0 : static_cast<double>(est[0].size());
    return sum / (n * outs);
  }
  for (size_t i = 0; i < est.size(); ++i)
    for (size_t j = 0; j < std::min(est[i].size(), ideal[i].size()); ++j) sum += ideal[i][j] * std::log(est[i][j]);
  return -(1 / n) * sum;
}

// act is the factor for the activation's derivative. For cross-entropy on sigmoid or softmax
// outputs that derivative cancels out, which leaves the plain difference.
double LossDf(int code, double est, double ideal, double act) {
  if (code == LossMeanSquared) return act * (est - ideal);
  return est - ideal;
}

// Starting from the first element rather than 0 keeps the result right when all values are
// negative. An empty list gives 0.
double Max(const std::vector<double>& xs) {
  double m = xs.empty() ? 0.0 : xs[0];
  for (double x : xs) m = std::max(m, x);
  return m;
}

// The strict comparison keeps the first of equal values. An empty list also gives 0, so the caller
// must rule that out before indexing.
size_t ArgMax(const std::vector<double>& xs) {
  size_t best = 0;
  for (size_t i = 1; i < xs.size(); ++i)
    if (xs[i] > xs[best]) best = i;
  return best;
}

std::vector<double> Softmax(const std::vector<double>& xs) {
  double m = Max(xs);
  std::vector<double> out(xs.size());
  double sum = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    out[i] = std::exp(xs[i] - m);
    sum += out[i];
  }
  for (double& v : out) v /= sum;
  return out;
}

// The caller's config is completed before it is copied into the network, so both hold the same
// defaults afterwards. The size checks come first, because the code below indexes the first and
// last layer.
kova::Result<Neural> Neural::NewNeural(Config& config) {
  if (config.Layout.empty()) return kova::MakeError("Error: the network layout is empty");
  if (config.Inputs < 0) return kova::MakeError("Error: the number of inputs is negative");
  for (int n : config.Layout)
    if (n <= 0) return kova::MakeError("Error: every layer needs at least one neuron");
  if (!config.Weight) config.Weight = NewUniform(0.5, 0);
  if (config.Activation == ActivationNone) config.Activation = ActivationSigmoid;
  if (config.Loss == LossNone) {
    switch (config.Mode) {
      case ModeMultiClass:
      case ModeMultiLabel: config.Loss = LossCrossEntropy; break;
      case ModeBinary: config.Loss = LossBinaryCrossEntropy; break;
      default: config.Loss = LossMeanSquared; break;
    }
  }

  Neural net;
  net.config_ = config;
  size_t nl = config.Layout.size();
  net.layers_.resize(nl);
  for (size_t l = 0; l < nl; ++l) {
    Layer& layer = net.layers_[l];
    int a = config.Activation;
    // Any mode but ModeDefault overrides the configured activation in the last layer. Layout {8,
    // 3} with ModeMultiClass and sigmoid gives a sigmoid layer of 8 and a softmax layer of 3.
    if (l == nl - 1 && config.Mode != ModeDefault) {
      switch (config.Mode) {
        case ModeMultiClass: a = ActivationSoftmax; break;
        case ModeRegression: a = ActivationLinear; break;
        case ModeBinary:
        case ModeMultiLabel: a = ActivationSigmoid; break;
        default: a = ActivationNone; break;
      }
    }
    layer.A = a;
    // Softmax needs all sums of the layer at once, so its neurons stay linear and Forward applies
    // Softmax afterwards.
    layer.neuron_a = a == ActivationSoftmax ? ActivationLinear : a;
    layer.size = config.Layout[l];
    layer.fanin = l == 0 ? config.Inputs : config.Layout[l - 1];
    // A regression output layer gets no bias even when Bias is set, so strides can differ between
    // layers.
    layer.bias = config.Bias && !(l == nl - 1 && config.Mode == ModeRegression);
    // stride() reads fanin and bias, so both must be set by now. With 4 inputs, Layout {8, 3},
    // ModeMultiClass and biases, the blocks hold 8 * 5 = 40 and 3 * 9 = 27 weights.
    layer.w.assign(static_cast<size_t>(layer.size) * layer.stride(), 0.0);
    layer.fired.assign(layer.size, 0.0);
    layer.value.assign(layer.size, 0.0);
  }
  net.layers_[0].in.assign(config.Inputs, 0.0);

  // Draw in the order the synapses are made: layer links (earlier neuron outer),
  // then the first layer's input synapses, then the biases.
  for (size_t l = 0; l + 1 < nl; ++l) {
    // Weights are stored by receiving neuron but drawn by sending neuron, so consecutive draws
    // land one stride apart. Swapping the loops would give the same random sequence to different
    // synapses.
    Layer& next = net.layers_[l + 1];
    for (int a = 0; a < net.layers_[l].size; ++a)
      for (int b = 0; b < next.size; ++b)
        next.w[static_cast<size_t>(b) * next.stride() + a] = config.Weight();
  }
  Layer& first = net.layers_[0];
  for (int n = 0; n < first.size; ++n)
    for (int i = 0; i < config.Inputs; ++i)
      first.w[static_cast<size_t>(n) * first.stride() + i] = config.Weight();
  for (Layer& layer : net.layers_) {
    if (!layer.bias) continue;
    // The bias sits right after the fanin input weights, at index fanin of the neuron's row.
    for (int n = 0; n < layer.size; ++n)
      layer.w[static_cast<size_t>(n) * layer.stride() + layer.fanin] = config.Weight();
  }
  return net;
}

namespace {

// Neurons first .. first + kLanes - 1 of `layer`: the weighted sum of the inputs in
// input order, then the bias, through the activation.
template <int kLanes>
void FireNeurons(Layer& layer, const double* in, int first) {
  const int stride = layer.stride();
  const double* w = layer.w.data() + static_cast<size_t>(first) * stride;
  double sum[kLanes] = {};
  // Each input goes to all kLanes sums before the next one is read, so every sum adds its terms in
  // the same order whether kLanes is 8 or 1. Another order could change the rounding.
  for (int i = 0; i < layer.fanin; ++i) {
    const double x = in[i];
    for (int k = 0; k < kLanes; ++k) sum[k] += w[k * stride + i] * x;
  }
  if (layer.bias) {
    for (int k = 0; k < kLanes; ++k) sum[k] += w[k * stride + layer.fanin];
  }
  // Both arrays get the same number here. In a softmax layer Forward then replaces value alone,
  // and fired keeps the raw sums.
  for (int k = 0; k < kLanes; ++k) {
    const double v = ActivationF(layer.neuron_a, sum[k]);
    layer.fired[first + k] = v;
    layer.value[first + k] = v;
  }
}

}  // namespace

// Each pass overwrites the activations stored in the layers, so two threads must not run it on the
// same network at once. A wrong input count returns before anything is changed.
kova::Status Neural::Forward(const std::vector<double>& input) {
  if (static_cast<int>(input.size()) != config_.Inputs) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Invalid input dimension - expected: %d got: %d",
                  config_.Inputs, static_cast<int>(input.size()));
    return kova::MakeError(buf);
  }
  layers_[0].in = input;
  for (size_t l = 0; l < layers_.size(); ++l) {
    Layer& layer = layers_[l];
    // Later layers read fired, not value, from the layer before, so the layers must run in
    // ascending order.
    const double* in = l == 0 ? layer.in.data() : layers_[l - 1].fired.data();
    // Eight neurons at a time, each sum still added in input order: the sums are
    // independent, so they run side by side instead of one dependency chain each.
    int n = 0;
    // With 19 neurons, two blocks cover 0 to 15 and the second loop takes 16, 17 and 18 singly.
    for (; n + 8 <= layer.size; n += 8) FireNeurons<8>(layer, in, n);
    for (; n < layer.size; ++n) FireNeurons<1>(layer, in, n);
    if (layer.A == ActivationSoftmax) layer.value = Softmax(layer.fired);
  }
  return kova::Status::Ok();
}

// The target map is applied to a copy, so the last layer keeps the network's own units. With Scale
// 2 and Offset 10, an output of 1.5 is returned as 13.
std::vector<double> Neural::Predict(const std::vector<double>& input) {
  if (!Forward(input).ok()) return {};
  if (!target_) return layers_.back().value;
  std::vector<double> out = layers_.back().value;
  for (double& v : out) v = v * target_->Scale + target_->Offset;
  return out;
}

// Uses w * (x - m) / s = (w / s) * x - (w / s) * m. With w = 6, m = 10, s = 2 and bias 1, the
// weight becomes 3 and the bias 1 - 30 = -29; x = 14 gives 13 before and after. All checks precede
// the first change, so a refused call leaves the network as it was. A second call would fold the
// scaling in again.
kova::Status Neural::FoldInputScaling(const std::vector<double>& mean,
                                      const std::vector<double>& scale) {
  Layer& first = layers_.front();
  if (mean.size() != static_cast<size_t>(first.fanin) || scale.size() != mean.size())
    return kova::MakeError("Error: one mean and one scale per input are needed");
  for (double s : scale)
    if (s == 0 || !std::isfinite(s)) return kova::MakeError("Error: an input scale is 0 or not finite");
  // Without biases the scales can still be folded in, provided that every mean is 0.
  if (!first.bias)
    for (double m : mean)
      if (m != 0) return kova::MakeError("Error: the first layer has no bias to take the means");
  const int stride = first.stride();
  for (int n = 0; n < first.size; ++n) {
    double* w = first.w.data() + static_cast<size_t>(n) * stride;
    double shift = 0;
    for (int i = 0; i < first.fanin; ++i) {
      w[i] /= scale[i];
      // w[i] is already divided by its scale here, as the shift requires; swapping these two lines
      // would give a wrong bias.
      shift += w[i] * mean[i];
    }
    if (first.bias) w[first.fanin] -= shift;
  }
  return kova::Status::Ok();
}

// Counts the bias weights too, because the stride includes them.
int Neural::NumWeights() const {
  int n = 0;
  for (const Layer& layer : layers_) n += layer.size * layer.stride();
  return n;
}

// Returns copies cut at the stride, each neuron's bias last where it has one; ApplyWeights takes
// the same shape.
WeightList Neural::Weights() const {
  WeightList out(layers_.size());
  for (size_t l = 0; l < layers_.size(); ++l) {
    const Layer& layer = layers_[l];
    out[l].resize(layer.size);
    for (int n = 0; n < layer.size; ++n) {
      auto begin = layer.w.begin() + static_cast<ptrdiff_t>(n) * layer.stride();
      out[l][n].assign(begin, begin + layer.stride());
    }
  }
  return out;
}

// The whole shape is compared before the first copy, so a mismatch cannot leave the network half
// overwritten.
kova::Status Neural::ApplyWeights(const WeightList& weights) {
  const auto shape_error = kova::MakeError("Error: the weights do not match the network's shape");
  if (weights.size() != layers_.size()) return shape_error;
  for (size_t l = 0; l < layers_.size(); ++l) {
    if (weights[l].size() != static_cast<size_t>(layers_[l].size)) return shape_error;
    for (const auto& neuron : weights[l])
      if (neuron.size() != static_cast<size_t>(layers_[l].stride())) return shape_error;
  }
  for (size_t l = 0; l < layers_.size(); ++l) {
    Layer& layer = layers_[l];
    for (int n = 0; n < layer.size; ++n)
      std::copy(weights[l][n].begin(), weights[l][n].end(),
                layer.w.begin() + static_cast<ptrdiff_t>(n) * layer.stride());
  }
  return kova::Status::Ok();
}

// The copied config still carries its weight initialiser; DumpToJson leaves that out.
neuralnet::Dump Neural::Dump() const {
  return neuralnet::Dump{config_, Weights(), target_, probabilities_};
}

kova::json::Json DumpToJson(const neuralnet::Dump& d) {
  kova::json::Json cfg;
  cfg["Inputs"] = d.config.Inputs;
  cfg["Layout"] = d.config.Layout;
  cfg["Activation"] = d.config.Activation;
  cfg["Mode"] = d.config.Mode;
  cfg["Loss"] = d.config.Loss;
  cfg["Bias"] = d.config.Bias;
  kova::json::Json j;
  j["Config"] = std::move(cfg);
  j["Weights"] = d.Weights;
  // Target and Probabilities are written only when set, so a network without them yields neither
  // key.
  if (d.Target) {
    kova::json::Json t;
    t["Offset"] = d.Target->Offset;
    t["Scale"] = d.Target->Scale;
    j["Target"] = std::move(t);
  }
  if (d.Probabilities) j["Probabilities"] = true;
  return j;
}

// JSON has no form for NaN or infinity, so every weight and both target numbers are checked first.
// The error names the first bad value found, in layer order and then the target's.
kova::Result<std::string> Neural::Marshal() const {
  std::vector<double> values;
  for (const Layer& layer : layers_) values.insert(values.end(), layer.w.begin(), layer.w.end());
  if (target_) values.insert(values.end(), {target_->Offset, target_->Scale});
  for (double w : values)
    if (!std::isfinite(w)) {
      return kova::MakeError(std::string("json: unsupported value: ") +
                             (std::isnan(w) ? "NaN" : (w > 0 ? "+Inf" : "-Inf")));
    }
  return kova::json::Dump(DumpToJson(Dump()));
}

// Works on a copy of the config, so the dump stays as given. With Weight cleared, NewNeural fills
// the network from its default initialiser and ApplyWeights replaces every one of those values.
// The draws still advance the process-wide generator.
kova::Result<Neural> Neural::FromDump(const neuralnet::Dump& dump) {
  Config config = dump.config;
  config.Weight = nullptr;
  auto net = NewNeural(config);
  if (!net.ok()) return net;
  kova::Status st = net->ApplyWeights(dump.Weights);
  if (!st.ok()) return st.error();
  net->target_ = dump.Target;
  net->probabilities_ = dump.Probabilities;
  return net;
}

namespace {

// A missing or null key is no error and leaves out at the value it had, which for Unmarshal is the
// Config default.
kova::Status ReadInt(const kova::json::Json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kova::Status::Ok();
  if (!it->is_number_integer())
    return kova::MakeError(std::string("json: cannot read \"") + key + "\" as an integer");
  out = it->get<int>();
  return kova::Status::Ok();
}

}  // namespace

// Checks only the types of the JSON values here; sizes and shapes are left to NewNeural and
// ApplyWeights, reached through FromDump. Text without a Config therefore parses but is refused
// for its empty layout.
kova::Result<Neural> Neural::Unmarshal(const std::string& text) {
  kova::json::Json j;
  std::string perr;
  if (!kova::json::Parse(text, j, &perr)) return kova::MakeError(perr);
  if (!j.is_object()) return kova::MakeError("json: the network dump is not an object");
  neuralnet::Dump d;
  auto cfg = j.find("Config");
  if (cfg != j.end() && !cfg->is_null()) {
    if (!cfg->is_object()) return kova::MakeError("json: \"Config\" is not an object");
    for (auto [key, dst] : {std::pair<const char*, int*>{"Inputs", &d.config.Inputs},
                            {"Activation", &d.config.Activation},
                            {"Mode", &d.config.Mode},
                            {"Loss", &d.config.Loss}}) {
      kova::Status st = ReadInt(*cfg, key, *dst);
      if (!st.ok()) return st.error();
    }
    auto layout = cfg->find("Layout");
    if (layout != cfg->end() && !layout->is_null()) {
      if (!layout->is_array()) return kova::MakeError("json: \"Layout\" is not an array");
      for (const auto& v : *layout) {
        if (!v.is_number_integer()) return kova::MakeError("json: \"Layout\" holds a non-integer");
        d.config.Layout.push_back(v.get<int>());
      }
    }
    auto bias = cfg->find("Bias");
    if (bias != cfg->end() && !bias->is_null()) {
      if (!bias->is_boolean()) return kova::MakeError("json: \"Bias\" is not a boolean");
      d.config.Bias = bias->get<bool>();
    }
  }
  // Missing weights leave the list empty, which ApplyWeights later refuses, since a valid network
  // has at least one layer.
  auto weights = j.find("Weights");
  if (weights != j.end() && !weights->is_null()) {
    const auto bad = kova::MakeError("json: \"Weights\" is not a list of lists of numbers");
    if (!weights->is_array()) return bad;
    for (const auto& layer : *weights) {
      if (!layer.is_array()) return bad;
      auto& dl = d.Weights.emplace_back();
      for (const auto& neuron : layer) {
        if (!neuron.is_array()) return bad;
        auto& dn = dl.emplace_back();
        for (const auto& w : neuron) {
          if (!w.is_number()) return bad;
          dn.push_back(w.get<double>());
        }
      }
    }
  }
  auto target = j.find("Target");
  if (target != j.end() && !target->is_null()) {
    const auto bad = kova::MakeError("json: \"Target\" is not an object of two numbers");
    if (!target->is_object()) return bad;
    TargetMap t;
    // Unlike the Config integers, both numbers must be present once a Target is given; half a map
    // is refused.
    for (auto [key, dst] : {std::pair<const char*, double*>{"Offset", &t.Offset}, {"Scale", &t.Scale}}) {
      auto it = target->find(key);
      if (it == target->end() || !it->is_number()) return bad;
      *dst = it->get<double>();
    }
    d.Target = t;
  }
  auto probabilities = j.find("Probabilities");
  if (probabilities != j.end() && !probabilities->is_null()) {
    if (!probabilities->is_boolean()) return kova::MakeError("json: \"Probabilities\" is not a boolean");
    d.Probabilities = probabilities->get<bool>();
  }
  return FromDump(d);
}

// Writes one bracketed row per neuron, weights in stored order: two neurons with two weights each
// read as [[a b] [c d]].
std::string Neural::LayerString(const Layer& layer) {
  std::string s = "[";
  for (int n = 0; n < layer.size; ++n) {
    if (n > 0) s += " ";
    s += "[";
    for (int i = 0; i < layer.stride(); ++i) {
      if (i > 0) s += " ";
      s += kova::json::FormatNumber(layer.w[static_cast<size_t>(n) * layer.stride() + i]);
    }
    s += "]";
  }
  return s + "]";
}

// Every layer is preceded by a line break, so the text itself begins with one.
std::string Neural::String() const {
  std::string s;
  for (const Layer& layer : layers_) s = s + "\n" + LayerString(layer);
  return s;
}

}  // namespace neuralnet
