// Training of the feed-forward networks: examples, the SGD solver, the online
// (one example at a time) back-propagation trainer and the progress table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "neuralnet/neural.h"

namespace training {

struct Example {
  std::vector<double> Input;
  std::vector<double> Response;
};
using Examples = std::vector<Example>;

// In place: for each i, swap with a j drawn uniformly from 0..i.
void Shuffle(Examples& examples, kova::RandomSource& rng = kova::ProcessRandom());
// Each example goes to the first list when p > u (u uniform in [0, 1)), keeping order.
std::pair<Examples, Examples> Split(const Examples& examples, double p,
                                    kova::RandomSource& rng = kova::ProcessRandom());
// Consecutive pieces of at most `size` examples.
std::vector<Examples> SplitSize(const Examples& examples, int size);
// n lists; example i goes to list i modulo n.
std::vector<Examples> SplitN(const Examples& examples, int n);

class Solver {
 public:
  virtual ~Solver() = default;
  virtual void Init(int size) = 0;
  // The change to add to `value` for its gradient at epoch `iteration`.
  virtual double Update(double value, double gradient, int iteration, int idx) = 0;
};

class SGD final : public Solver {
 public:
  SGD(double lr, double momentum, double decay, bool nesterov)
      : lr(lr), decay(decay), momentum(momentum), nesterov(nesterov) {}
  void Init(int size) override { moments.assign(size > 0 ? size : 0, 0.0); }
  double Update(double value, double gradient, int iteration, int idx) override {
    return Step(EpochRate(iteration), gradient, idx);
  }
  // The decayed learning rate of an epoch; Update = Step(EpochRate(e), g, x).
  double EpochRate(int iteration) const { return lr / (1 + iteration * decay); }
  double Step(double rate, double gradient, int idx) {
    double step = rate * gradient;
    double& m = moments[idx];
    m = m * momentum - step;
    // The second application repeats the same step (no look-ahead gradient).
    if (nesterov) m = m * momentum - step;
    return m;
  }

  double lr;
  double decay;
  double momentum;
  bool nesterov;
  std::vector<double> moments;
};

std::unique_ptr<SGD> NewSGD(double lr, double momentum, double decay, bool nesterov);

// Column-aligned progress table on standard output (cell width at least 16,
// padding 3, blanks); text is buffered until Flush.
class StatsPrinter {
 public:
  void Init(const neuralnet::Neural& n);
  void PrintProgress(neuralnet::Neural& n, const Examples& validation,
                     std::chrono::nanoseconds elapsed, int iteration);
  void Write(const std::string& text) { buf_ += text; }
  // Aligns the buffered cells and prints them.
  void Flush();
  // What Flush printed last (for tests).
  const std::string& last_flushed() const { return last_; }

 private:
  std::string buf_;
  std::string last_;
};

std::unique_ptr<StatsPrinter> NewStatsPrinter();

// Elapsed time as largest unit first: "1m2.5s", "350.25ms", "12µs".
std::string FormatDuration(std::chrono::nanoseconds d);

class OnlineTrainer {
 public:
  OnlineTrainer(std::unique_ptr<Solver> solver, int verbosity)
      : solver(std::move(solver)), printer(NewStatsPrinter()), verbosity(verbosity) {}

  // Trains `n` for `iterations` epochs on `examples` (shuffled in place each epoch);
  // answers the epochs run.
  int Train(neuralnet::Neural& n, Examples& examples, const Examples& validation,
             int iterations, kova::RandomSource& rng = kova::ProcessRandom());

  // Called after every epoch (after its progress line); answering false ends the
  // training early. Unset: every epoch runs.
  std::function<bool(int epoch)> after_epoch;

  std::vector<std::vector<double>> deltas;  // internal training state, per layer per neuron
  std::unique_ptr<Solver> solver;
  std::unique_ptr<StatsPrinter> printer;
  int verbosity;

 private:
  // The weights and moments of one layer input-major during an SGD training.
  struct Flat {
    int size = 0, fanin = 0, act = 0;
    bool bias = false;
    std::vector<double> w, m;  // (fanin + bias) rows of `size`: a row per incoming synapse
    std::vector<double> out, delta;
  };
  int trainFlat(neuralnet::Neural& n, SGD& sgd, Examples& examples, const Examples& validation,
                int iterations, kova::RandomSource& rng,
                std::chrono::steady_clock::time_point start);
  void calculateDeltas(neuralnet::Neural& n, const std::vector<double>& ideal);
  template <typename Update>
  void update(neuralnet::Neural& n, Update&& upd);
  void updateSGD(neuralnet::Neural& n, SGD& sgd, double rate);
};

std::unique_ptr<OnlineTrainer> NewTrainer(std::unique_ptr<Solver> solver, int verbosity);

}  // namespace training
