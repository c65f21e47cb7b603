// Training cost of the classification learners: one network model run and a
// logistic regression search.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/random.h"
#include "logisticregression/learner.h"
#include "neuralnet/neuralkov.h"
#include "neuralnet/training.h"

namespace {

struct Data {
  base::Rows x;
  std::vector<double> y;
};

Data MakeData(int rows, int inputs, bool classes, uint64_t seed) {
  kova::Rng rng(static_cast<int64_t>(seed));
  Data d;
  for (int i = 0; i < rows; ++i) {
    std::vector<double> r(inputs);
    double s = 0;
    for (int j = 0; j < inputs; ++j) {
      r[j] = rng.Float64() * 10;
      s += (j % 2 ? -1 : 1) * r[j] * (j + 1) / inputs;
    }
    d.x.push_back(std::move(r));
    d.y.push_back(classes ? (s + rng.NormFloat64() > 0 ? 1 : 0) : 10 + std::sin(s) + 0.1 * s);
  }
  return d;
}

// Runs in a scratch folder so the sealed models land there.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/kova-nn-bench-XXXXXX";
    path_ = mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(path_);
  }

 private:
  std::string path_;
  std::filesystem::path old_;
};

// One model run as the learner makes it: layout [8, hidden, 1], ~3/4 of 10,000
// rows per epoch, 1000 epochs, progress every 50 epochs. The hidden size is
// fixed here (the learner draws it from 2..100).
void BM_NetworkModelRun(benchmark::State& state) {
  const int hidden = static_cast<int>(state.range(0));
  Data d = MakeData(10000, 8, false, 1);
  training::Examples examples;
  for (size_t i = 0; i < d.x.size(); ++i) examples.push_back({d.x[i], {d.y[i]}});
  for (auto _ : state) {
    kova::Rng rng(5);
    neuralnet::Config c;
    c.Inputs = 8;
    c.Layout = {8, hidden, 1};
    c.Activation = neuralnet::ActivationSigmoid;
    c.Mode = neuralnet::ModeRegression;
    c.Bias = true;
    c.Weight = neuralnet::NewNormal(0.5, 0, rng);
    auto net = neuralnet::Neural::NewNeural(c);
    training::OnlineTrainer trainer(training::NewSGD(0.1, 0.5, 5e-6, true), 50);
    auto [train, heldout] = training::Split(examples, 0.75, rng);
    trainer.Train(*net, train, heldout, 1000, rng);
    benchmark::DoNotOptimize(net->Predict(d.x[0]));
  }
}
BENCHMARK(BM_NetworkModelRun)->Arg(51)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1);

// The learner end to end with one model run (drawn hidden size), sealing included.
void BM_NeuralkovRunOneModel(benchmark::State& state) {
  Data d = MakeData(10000, 8, false, 2);
  base::Rows xtest(d.x.begin() + 7500, d.x.end());
  std::vector<double> ytest(d.y.begin() + 7500, d.y.end());
  base::Rows xtrain(d.x.begin(), d.x.begin() + 7500);
  ScratchDir dir;
  for (auto _ : state) {
    auto r = neuralkov::Run(d.x, d.y, xtest, ytest, xtrain, "bench.csv", "y", 1, 2, 4);
    if (!r.status.ok()) state.SkipWithError(r.status.message().c_str());
  }
}
BENCHMARK(BM_NeuralkovRunOneModel)->Unit(benchmark::kSecond)->Iterations(1);

// Logistic regression with modelruns 5 on a 100,000-row data set (75,000 training
// rows, 25,000 test rows): 250 + 1 + 2 + 3 + 4 batch iterations.
void BM_LogisticRunFiveModels(benchmark::State& state) {
  Data d = MakeData(100000, 8, true, 3);
  base::Rows xtrain(d.x.begin(), d.x.begin() + 75000), xtest(d.x.begin() + 75000, d.x.end());
  std::vector<double> ytrain(d.y.begin(), d.y.begin() + 75000), ytest(d.y.begin() + 75000, d.y.end());
  ScratchDir dir;
  for (auto _ : state) {
    auto r = logisticregression::Run(xtrain, ytrain, xtest, ytest, 5, "bench.csv");
    if (!r.status.ok()) state.SkipWithError(r.status.message().c_str());
  }
}
BENCHMARK(BM_LogisticRunFiveModels)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 260 batch iterations with the gradient taken one component at a time
// (every row predicted once per parameter), for comparison.
class PerComponent : public logisticregression::lgbase::Ascendable {
 public:
  explicit PerComponent(logisticregression::linear::Logistic& m) : m_(m) {}
  double LearningRate() const override { return m_.LearningRate(); }
  int MaxIterations() const override { return m_.MaxIterations(); }
  kova::Result<double> Dj(int j) override { return m_.Dj(j); }
  std::vector<double>& Theta() override { return m_.Theta(); }

 private:
  logisticregression::linear::Logistic& m_;
};

void BM_LogisticGradient(benchmark::State& state) {
  const bool batch = state.range(0) == 1;
  Data d = MakeData(75000, 8, true, 3);
  for (auto _ : state) {
    logisticregression::linear::Logistic m(logisticregression::lgbase::BatchGA, 0.5, 0.01, 260,
                                           d.x, d.y);
    if (batch) {
      (void)logisticregression::lgbase::GradientAscent(m);
    } else {
      PerComponent p(m);
      (void)logisticregression::lgbase::GradientAscent(p);
    }
    benchmark::DoNotOptimize(m.Parameters.data());
  }
}
BENCHMARK(BM_LogisticGradient)->ArgName("batch")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
