#include "neuralnet/training.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "neuralnet/exp_lanes.h"

namespace training {

void Shuffle(Examples& examples, kova::RandomSource& rng) {
  for (size_t i = 0; i < examples.size(); ++i) {
    size_t j = static_cast<size_t>(rng.Intn(static_cast<int64_t>(i) + 1));
    std::swap(examples[i], examples[j]);
  }
}

std::pair<Examples, Examples> Split(const Examples& examples, double p, kova::RandomSource& rng) {
  std::pair<Examples, Examples> out;
  for (const Example& e : examples) {
    if (p > rng.Float64())
      out.first.push_back(e);
    else
      out.second.push_back(e);
  }
  return out;
}

std::vector<Examples> SplitSize(const Examples& examples, int size) {
  std::vector<Examples> out;
  if (size <= 0) return out;
  for (size_t i = 0; i < examples.size(); i += static_cast<size_t>(size)) {
    size_t end = std::min(examples.size(), i + static_cast<size_t>(size));
    out.emplace_back(examples.begin() + static_cast<ptrdiff_t>(i),
                     examples.begin() + static_cast<ptrdiff_t>(end));
  }
  return out;
}

std::vector<Examples> SplitN(const Examples& examples, int n) {
  std::vector<Examples> out(n > 0 ? n : 0);
  if (n <= 0) return out;
  for (size_t i = 0; i < examples.size(); ++i) out[i % static_cast<size_t>(n)].push_back(examples[i]);
  return out;
}

std::unique_ptr<SGD> NewSGD(double lr, double momentum, double decay, bool nesterov) {
  return std::make_unique<SGD>(lr, momentum, decay, nesterov);
}

std::unique_ptr<StatsPrinter> NewStatsPrinter() { return std::make_unique<StatsPrinter>(); }

std::unique_ptr<OnlineTrainer> NewTrainer(std::unique_ptr<Solver> solver, int verbosity) {
  return std::make_unique<OnlineTrainer>(std::move(solver), verbosity);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Whole units and a fraction with trailing zeros dropped.
  auto frac = [](uint64_t whole, uint64_t rest, int digits) {
    std::string s = std::to_string(whole);
    if (rest == 0) return s;
    std::string f = std::to_string(rest);
    f = std::string(static_cast<size_t>(digits) - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, rest = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + frac(secs % 60, rest, 9) + "s";
}

void StatsPrinter::Init(const neuralnet::Neural& n) {
  Write("Epochs\tElapsed\tLoss (" + neuralnet::LossTypeString(n.config().Loss) + ")\t");
  if (n.config().Mode == neuralnet::ModeMultiClass)
    Write("Accuracy\t\n---\t---\t---\t---\t\n");
  else
    Write("\n---\t---\t---\t\n");
}

void StatsPrinter::PrintProgress(neuralnet::Neural& n, const Examples& validation,
                                 std::chrono::nanoseconds elapsed, int iteration) {
  std::vector<std::vector<double>> est, ideal;
  est.reserve(validation.size());
  ideal.reserve(validation.size());
  int correct = 0;
  for (const Example& e : validation) {
    est.push_back(n.Predict(e.Input));
    ideal.push_back(e.Response);
    if (!est.back().empty() && neuralnet::ArgMax(est.back()) == neuralnet::ArgMax(e.Response))
      ++correct;
  }
  double loss = neuralnet::LossF(n.config().Loss, est, ideal);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%d\t%s\t%.4f\t", iteration, FormatDuration(elapsed).c_str(),
                loss);
  std::string line = buf;
  if (n.config().Mode == neuralnet::ModeMultiClass) {
    std::snprintf(buf, sizeof buf, "%.2f\t",
                  static_cast<double>(correct) / static_cast<double>(validation.size()));
    line += buf;
  }
  Write(line + "\n");
  Flush();
}

namespace {

size_t TextWidth(const std::string& s) {
  size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

}  // namespace

void StatsPrinter::Flush() {
  constexpr size_t kMinWidth = 16, kPadding = 3;
  // Split into lines of cells; a cell counts for alignment when a tab ends it.
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> tails;
  size_t start = 0;
  while (start < buf_.size()) {
    size_t nl = buf_.find('\n', start);
    std::string line = buf_.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? buf_.size() : nl + 1;
    std::vector<std::string> cells;
    size_t p = 0, tab;
    while ((tab = line.find('\t', p)) != std::string::npos) {
      cells.push_back(line.substr(p, tab - p));
      p = tab + 1;
    }
    lines.push_back(std::move(cells));
    tails.push_back(line.substr(p) + (nl == std::string::npos ? "" : "\n"));
  }
  std::vector<size_t> widths;
  for (const auto& cells : lines)
    for (size_t c = 0; c < cells.size(); ++c) {
      if (widths.size() <= c) widths.push_back(kMinWidth);
      widths[c] = std::max(widths[c], TextWidth(cells[c]) + kPadding);
    }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t c = 0; c < lines[i].size(); ++c)
      out += lines[i][c] + std::string(widths[c] - TextWidth(lines[i][c]), ' ');
    out += tails[i];
  }
  buf_.clear();
  last_ = out;
  kova::log::Out(out);
}

void OnlineTrainer::calculateDeltas(neuralnet::Neural& n, const std::vector<double>& ideal) {
  auto& layers = n.layers();
  const int loss = n.config().Loss;
  const size_t last = layers.size() - 1;
  {
    const neuralnet::Layer& out = layers[last];
    for (int j = 0; j < out.size; ++j) {
      double y = out.value[j];
      deltas[last][j] = neuralnet::LossDf(loss, y, ideal[j], neuralnet::ActivationDf(out.neuron_a, y));
    }
  }
  for (size_t l = last; l-- > 0;) {
    const neuralnet::Layer& layer = layers[l];
    const neuralnet::Layer& next = layers[l + 1];
    const int stride = next.stride();
    // Sums over the outgoing synapses, next-layer neurons outer so the inner loop
    // runs along contiguous weights; each sum still adds in the neurons' order.
    double* __restrict sums = deltas[l].data();
    std::fill(sums, sums + layer.size, 0.0);
    for (int k = 0; k < next.size; ++k) {
      const double* __restrict w = next.w.data() + static_cast<size_t>(k) * stride;
      const double dk = deltas[l + 1][k];
      for (int j = 0; j < layer.size; ++j) sums[j] += w[j] * dk;
    }
    for (int j = 0; j < layer.size; ++j)
      sums[j] = sums[j] * neuralnet::ActivationDf(layer.neuron_a, layer.value[j]);
  }
}

template <typename Update>
void OnlineTrainer::update(neuralnet::Neural& n, Update&& upd) {
  auto& layers = n.layers();
  int idx = 0;
  for (size_t l = 0; l < layers.size(); ++l) {
    neuralnet::Layer& layer = layers[l];
    const double* in = l == 0 ? layer.in.data() : layers[l - 1].fired.data();
    const int stride = layer.stride();
    for (int j = 0; j < layer.size; ++j) {
      double* w = layer.w.data() + static_cast<size_t>(j) * stride;
      const double d = deltas[l][j];
      for (int i = 0; i < layer.fanin; ++i) w[i] += upd(w[i], d * in[i], idx++);
      if (layer.bias) {
        w[layer.fanin] += upd(w[layer.fanin], d * 1.0, idx++);
      }
    }
  }
}

namespace {

// After a shuffle each example's inputs sit somewhere else in memory: the trainers ask
// for those of the one after next while one trains.
void PrefetchInputs(const Examples& examples, size_t i) {
  if (i >= examples.size()) return;
  const std::vector<double>& ahead = examples[i].Input;
  if (ahead.empty()) return;
  __builtin_prefetch(ahead.data());
  __builtin_prefetch(ahead.data() + ahead.size() - 1);
}

// Copies between a layer's neuron-major block (the network's) and the input-major
// one (the flat training's); both orders hold the same values.
void ToInputMajor(const std::vector<double>& from, int size, int stride, double* to) {
  for (int j = 0; j < size; ++j)
    for (int i = 0; i < stride; ++i)
      to[static_cast<size_t>(i) * size + j] = from[static_cast<size_t>(j) * stride + i];
}
void ToNeuronMajor(const std::vector<double>& from, int size, int stride, double* to) {
  for (int j = 0; j < size; ++j)
    for (int i = 0; i < stride; ++i)
      to[static_cast<size_t>(j) * stride + i] = from[static_cast<size_t>(i) * size + j];
}

// out[r] for kLanes rows of `w` (row r at w + r * stride): the sum of w[r][k] * d[k]
// for k in order; the rows' sums run side by side.
template <int kLanes>
void DotRows(const double* w, int stride, const double* d, int n, double* out) {
  double sum[kLanes] = {};
  for (int k = 0; k < n; ++k) {
    const double dk = d[k];
    for (int r = 0; r < kLanes; ++r) sum[r] += w[r * stride + k] * dk;
  }
  for (int r = 0; r < kLanes; ++r) out[r] = sum[r];
}

// Neurons j .. j + kLanes - 1 of an input-major layer: each sum over the inputs in
// order, then the bias, then the activation; the sums stay in registers.
template <int kLanes>
void FireFlat(const double* w, int size, int fanin, bool bias, int act, const double* in,
              double* out) {
  double sum[kLanes] = {};
  for (int i = 0; i < fanin; ++i) {
    const double x = in[i];
    const double* row = w + static_cast<size_t>(i) * size;
    for (int r = 0; r < kLanes; ++r) sum[r] += row[r] * x;
  }
  if (bias) {
    const double* row = w + static_cast<size_t>(fanin) * size;
    for (int r = 0; r < kLanes; ++r) sum[r] += row[r];
  }
  if constexpr (kLanes == 8) {
    // The exponentials of eight neurons side by side.
    if (act == neuralnet::ActivationSigmoid) return neuralnet::SigmoidLanes8(sum, out);
    if (act == neuralnet::ActivationTanh) return neuralnet::TanhLanes8(sum, out);
  }
  for (int r = 0; r < kLanes; ++r) out[r] = neuralnet::ActivationF(act, sum[r]);
}

// delta[k] times the activation's slope at out[k], the activation fixed for the loop.
template <int kAct>
void ScaleBySlope(const double* out, double* delta, int n) {
  for (int k = 0; k < n; ++k) delta[k] = delta[k] * neuralnet::ActivationDf(kAct, out[k]);
}
void ScaleBySlope(int act, const double* out, double* delta, int n) {
  switch (act) {
    case neuralnet::ActivationSigmoid: return ScaleBySlope<neuralnet::ActivationSigmoid>(out, delta, n);
    case neuralnet::ActivationTanh: return ScaleBySlope<neuralnet::ActivationTanh>(out, delta, n);
    case neuralnet::ActivationReLU: return ScaleBySlope<neuralnet::ActivationReLU>(out, delta, n);
    default: return ScaleBySlope<0>(out, delta, n);
  }
}

// One SGD step on a row of weights that all see the input x: neuron j's gradient is
// delta[j] * x, the arithmetic of SGD::Step.
template <bool kNesterov>
void StepRow(double* __restrict w, double* __restrict m, const double* __restrict delta,
             double x, int size, double rate, double mom) {
  for (int j = 0; j < size; ++j) {
    const double step = rate * (delta[j] * x);
    double v = m[j] * mom - step;
    if (kNesterov) v = v * mom - step;
    m[j] = v;
    w[j] += v;
  }
}

// The same step for a single neuron along its inputs: the gradient of weight i is
// delta * in[i], of the bias delta * 1.
template <bool kNesterov>
void StepAlong(double* __restrict w, double* __restrict m, double delta, const double* in,
               int fanin, bool bias, double rate, double mom) {
  for (int i = 0; i < fanin; ++i) {
    const double step = rate * (delta * in[i]);
    double v = m[i] * mom - step;
    if (kNesterov) v = v * mom - step;
    m[i] = v;
    w[i] += v;
  }
  if (bias) StepRow<kNesterov>(w + fanin, m + fanin, &delta, 1.0, 1, rate, mom);
}

}  // namespace

// The update walk of `update` for the SGD solver, each neuron's weights and moments
// stepped along its inputs as one flat loop (StepAlong) that the compiler can
// vectorise; every weight gets exactly the arithmetic of SGD::Step.
void OnlineTrainer::updateSGD(neuralnet::Neural& n, SGD& sgd, double rate) {
  auto& layers = n.layers();
  double* moments = sgd.moments.data();
  for (size_t l = 0; l < layers.size(); ++l) {
    neuralnet::Layer& layer = layers[l];
    const double* in = l == 0 ? layer.in.data() : layers[l - 1].fired.data();
    const int stride = layer.stride();
    for (int j = 0; j < layer.size; ++j) {
      double* w = layer.w.data() + static_cast<size_t>(j) * stride;
      if (sgd.nesterov)
        StepAlong<true>(w, moments, deltas[l][j], in, layer.fanin, layer.bias, rate, sgd.momentum);
      else
        StepAlong<false>(w, moments, deltas[l][j], in, layer.fanin, layer.bias, rate, sgd.momentum);
      moments += stride;
    }
  }
}


// The same training as the loop in Train, with each layer's weights and moments held
// input-major: a layer's neurons sit side by side in memory, so the weighted sums and
// the updates run along contiguous rows as wide as the layer instead of through one
// short row per neuron. Every sum keeps its order, so the weights come out bit for bit
// the same; the network's own weights are brought up to date before anything outside
// (progress line, after_epoch, the caller) can look at them.
int OnlineTrainer::trainFlat(neuralnet::Neural& n, SGD& sgd, Examples& examples,
                             const Examples& validation, int iterations, kova::RandomSource& rng,
                             std::chrono::steady_clock::time_point start) {
  auto& layers = n.layers();
  std::vector<Flat> flat(layers.size());
  size_t offset = 0;
  for (size_t l = 0; l < layers.size(); ++l) {
    const neuralnet::Layer& layer = layers[l];
    Flat& f = flat[l];
    f.size = layer.size;
    f.fanin = layer.fanin;
    f.bias = layer.bias;
    f.act = layer.neuron_a;
    const size_t count = static_cast<size_t>(layer.size) * layer.stride();
    f.w.resize(count);
    f.m.resize(count);
    ToInputMajor(layer.w, layer.size, layer.stride(), f.w.data());
    const std::vector<double> moments(sgd.moments.begin() + static_cast<ptrdiff_t>(offset),
                                      sgd.moments.begin() + static_cast<ptrdiff_t>(offset + count));
    ToInputMajor(moments, layer.size, layer.stride(), f.m.data());
    offset += count;
    f.out.assign(layer.size, 0.0);
    f.delta.assign(layer.size, 0.0);
  }
  auto publish = [&] {
    size_t at = 0;
    for (size_t l = 0; l < layers.size(); ++l) {
      neuralnet::Layer& layer = layers[l];
      ToNeuronMajor(flat[l].w, layer.size, layer.stride(), layer.w.data());
      ToNeuronMajor(flat[l].m, layer.size, layer.stride(), sgd.moments.data() + at);
      at += layer.w.size();
    }
  };

  const int loss = n.config().Loss;
  const size_t inputs = static_cast<size_t>(n.config().Inputs);
  const size_t outputs = static_cast<size_t>(layers.back().size);
  const double mom = sgd.momentum;
  const size_t last = flat.size() - 1;

  for (int e = 1; e <= iterations; ++e) {
    Shuffle(examples, rng);
    const double rate = sgd.EpochRate(e);
    for (size_t ex_i = 0; ex_i < examples.size(); ++ex_i) {
      PrefetchInputs(examples, ex_i + 2);
      const Example& ex = examples[ex_i];
      if (ex.Response.size() < outputs || ex.Input.size() != inputs) continue;

      // Forward: each neuron's inputs in order, then its bias, then the activation.
      const double* in = ex.Input.data();
      for (Flat& f : flat) {
        int j = 0;
        for (; j + 8 <= f.size; j += 8)
          FireFlat<8>(f.w.data() + j, f.size, f.fanin, f.bias, f.act, in, f.out.data() + j);
        for (; j < f.size; ++j)
          FireFlat<1>(f.w.data() + j, f.size, f.fanin, f.bias, f.act, in, f.out.data() + j);
        in = f.out.data();
      }

      // Deltas, from the weights before this example's update.
      {
        Flat& f = flat[last];
        for (int j = 0; j < f.size; ++j) {
          const double y = f.out[j];
          f.delta[j] = neuralnet::LossDf(loss, y, ex.Response[j], neuralnet::ActivationDf(f.act, y));
        }
      }
      for (size_t l = last; l-- > 0;) {
        Flat& f = flat[l];
        const Flat& next = flat[l + 1];
        // Neuron j's sum runs along row j of the next layer's weights, in its neurons' order.
        int j = 0;
        for (; j + 8 <= f.size; j += 8)
          DotRows<8>(next.w.data() + static_cast<size_t>(j) * next.size, next.size,
                     next.delta.data(), next.size, f.delta.data() + j);
        for (; j + 4 <= f.size; j += 4)
          DotRows<4>(next.w.data() + static_cast<size_t>(j) * next.size, next.size,
                     next.delta.data(), next.size, f.delta.data() + j);
        for (; j < f.size; ++j)
          DotRows<1>(next.w.data() + static_cast<size_t>(j) * next.size, next.size,
                     next.delta.data(), next.size, f.delta.data() + j);
        ScaleBySlope(f.act, f.out.data(), f.delta.data(), f.size);
      }

      // Updates: a row per incoming synapse, the bias (input 1) last.
      in = ex.Input.data();
      for (Flat& f : flat) {
        if (f.size == 1) {
          // One neuron: its weights are one row along its inputs, then its bias.
          if (sgd.nesterov)
            StepAlong<true>(f.w.data(), f.m.data(), f.delta[0], in, f.fanin, f.bias, rate, mom);
          else
            StepAlong<false>(f.w.data(), f.m.data(), f.delta[0], in, f.fanin, f.bias, rate, mom);
          in = f.out.data();
          continue;
        }
        for (int i = 0; i <= f.fanin; ++i) {
          if (i == f.fanin && !f.bias) break;
          const double x = i < f.fanin ? in[i] : 1.0;
          double* w = f.w.data() + static_cast<size_t>(i) * f.size;
          double* m = f.m.data() + static_cast<size_t>(i) * f.size;
          if (sgd.nesterov)
            StepRow<true>(w, m, f.delta.data(), x, f.size, rate, mom);
          else
            StepRow<false>(w, m, f.delta.data(), x, f.size, rate, mom);
        }
        in = f.out.data();
      }
    }
    publish();
    if (verbosity > 0 && e % verbosity == 0 && !validation.empty()) {
      printer->PrintProgress(n, validation, std::chrono::steady_clock::now() - start, e);
    }
    if (after_epoch && !after_epoch(e)) return e;
  }
  return std::max(iterations, 0);
}

int OnlineTrainer::Train(neuralnet::Neural& n, Examples& examples, const Examples& validation,
                          int iterations, kova::RandomSource& rng) {
  deltas.assign(n.layers().size(), {});
  for (size_t l = 0; l < n.layers().size(); ++l) deltas[l].assign(n.layers()[l].size, 0.0);
  printer->Init(n);
  solver->Init(n.NumWeights());
  const auto start = std::chrono::steady_clock::now();
  const size_t outputs = static_cast<size_t>(n.layers().back().size);
  SGD* sgd = dynamic_cast<SGD*>(solver.get());
  // A softmax layer's values are not its neurons' own: those train neuron by neuron.
  bool softmax = false;
  for (const neuralnet::Layer& layer : n.layers()) softmax = softmax || layer.A == neuralnet::ActivationSoftmax;
  if (sgd && !softmax) return trainFlat(n, *sgd, examples, validation, iterations, rng, start);

  for (int e = 1; e <= iterations; ++e) {
    Shuffle(examples, rng);
    const double rate = sgd ? sgd->EpochRate(e) : 0.0;
    for (size_t i = 0; i < examples.size(); ++i) {
      PrefetchInputs(examples, i + 2);
      const Example& ex = examples[i];
      // An example that does not fit the network teaches nothing.
      if (ex.Response.size() < outputs || !n.Forward(ex.Input).ok()) continue;
      calculateDeltas(n, ex.Response);
      if (sgd) {
        updateSGD(n, *sgd, rate);
      } else {
        Solver* s = solver.get();
        update(n, [s, e](double w, double g, int x) { return s->Update(w, g, e, x); });
      }
    }
    if (verbosity > 0 && e % verbosity == 0 && !validation.empty()) {
      printer->PrintProgress(n, validation, std::chrono::steady_clock::now() - start, e);
    }
    if (after_epoch && !after_epoch(e)) return e;
  }
  return std::max(iterations, 0);
}

}  // namespace training
