#include "neuralnet/neuralkov.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>

#include "base/predict_once.h"
#include "base/sealed.h"
#include "base/learner_pool.h"
#include "base/observer.h"
#include "base/run_pool.h"
#include "algoutils/accuracy.h"
#include "base/input_row.h"
#include "common/files.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "neuralnet/inputs.h"

namespace neuralkov {

namespace {

constexpr int kCandidates = 450;
constexpr int kEpochs = 1000;
constexpr int kVerbosity = 50;
// Effective step sizes drawn on a log scale: on standardised data, online SGD
// with momentum converges over this whole range.
constexpr double kMinRate = 0.0005;
constexpr double kMaxRate = 0.02;
// The held-out loss is looked at every kCheckEvery epochs: the best weights seen
// are kept, and a run stops once its patience (PatienceEpochs) brings no gain of more than
// MinGain (at least kMinGain, relative): online SGD with a slowly decaying rate keeps
// shaving off tiny amounts long after the fit stopped changing.
constexpr int kCheckEvery = 10;
constexpr int kPatience = 100;
constexpr double kMinGain = 1e-4;
// On a big set an epoch is many updates: the patience is at most this many rows
// seen (and at least kMinPatience epochs, the usual default of network trainers), so
// 100 epochs of 10,000 rows do not pass without a gain before the run gives up.
// Waiting longer, runs on 4,000 to 20,000 rows spent most of their time after their
// last gain, for a held-out fit within a few thousandths.
constexpr size_t kPatienceRows = 100000;
constexpr int kMinPatience = 10;
// On passes of more than kToleranceRows rows slow rates shave a sliver off the
// held-out loss at every look for hundreds of epochs without changing what the
// network predicts: a gain must also beat this much of the loss's unit per epoch,
// the usual default tolerance of network trainers.
constexpr double kEpochTolerance = 1e-4;
constexpr size_t kToleranceRows = 2500;

base::TrainResult Fail(kova::Error error) {
  base::TrainResult r;
  r.status = std::move(error);
  r.accuracy = -1;
  return r;
}
base::TrainResult Fail(std::string message) { return Fail(kova::MakeError(std::move(message))); }

// Hidden activation and network mode for the learner's mode code.
std::pair<int, int> NetworkKind(int mode) {
  switch (mode) {
    case 1: return {neuralnet::ActivationSigmoid, neuralnet::ModeBinary};
    case 2: return {neuralnet::ActivationSigmoid, neuralnet::ModeMultiClass};
    case 3: return {neuralnet::ActivationSigmoid, neuralnet::ModeMultiLabel};
    case 4: return {neuralnet::ActivationSigmoid, neuralnet::ModeRegression};
    default: return {neuralnet::ActivationNone, neuralnet::ModeDefault};
  }
}

// Mean and standard deviation; a deviation of 0 (or not finite) becomes 1 so
// that a constant column is only centred.
std::pair<double, double> MeanScale(const std::vector<double>& v) {
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  double sd = std::sqrt(ss / static_cast<double>(v.size()));
  return {mean, sd > 0 && std::isfinite(sd) ? sd : 1.0};
}

double HeldOutLoss(neuralnet::Neural& n, const training::Examples& examples) {
  std::vector<std::vector<double>> est, ideal;
  est.reserve(examples.size());
  ideal.reserve(examples.size());
  for (const auto& e : examples) {
    est.push_back(n.Predict(e.Input));
    ideal.push_back(e.Response);
  }
  return neuralnet::LossF(n.config().Loss, est, ideal);
}

bool AllFinite(const neuralnet::Neural& n) {
  for (const auto& layer : n.layers())
    for (double w : layer.w)
      if (!std::isfinite(w)) return false;
  return true;
}

}  // namespace

double MinGain(double best_loss, int epochs, size_t training_rows) {
  const double relative = kMinGain * best_loss;
  if (training_rows <= kToleranceRows) return relative;
  return std::max(relative, kEpochTolerance * epochs);
}

int PatienceEpochs(size_t training_rows) {
  if (training_rows == 0) return kPatience;
  const size_t epochs = kPatienceRows / training_rows;
  return static_cast<int>(std::clamp<size_t>(epochs, kMinPatience, kPatience));
}

double Predict(const training::Examples& test, neuralnet::Neural& n,
               const std::vector<double>& targets) {
  std::vector<double> pred;
  pred.reserve(targets.size());
  for (size_t i = 0; i < targets.size() && i < test.size(); ++i) {
    std::vector<double> out = n.Predict(test[i].Input);
    pred.push_back(out.empty() ? 0.0 : out[0]);
  }
  std::vector<double> truth(targets.begin(), targets.begin() + static_cast<ptrdiff_t>(pred.size()));
  return algoutils::Forecastaccuracy(truth, pred);
}

kova::Result<NetworkRun> TrainOne(const base::Rows& XTrain, const std::vector<double>& YTrain,
                              const base::Rows& XTest, const std::vector<double>& YTest,
                              const RunSettings& settings, int mode, modelscore::Metric metric,
                              kova::RandomSource& rng, int* epochs_run,
                              const base::TrainingContext& context) {
  const int inputs = static_cast<int>(XTrain[0].size());
  const size_t rows = std::min(XTrain.size(), YTrain.size());
  const bool regression = mode == 4;

  std::vector<double> mean(inputs), scale(inputs);
  for (int c = 0; c < inputs; ++c) {
    std::vector<double> col(rows);
    for (size_t i = 0; i < rows; ++i) col[i] = XTrain[i][c];
    std::tie(mean[c], scale[c]) = MeanScale(col);
  }
  std::vector<double> ytrain(YTrain.begin(), YTrain.begin() + static_cast<ptrdiff_t>(rows));
  neuralnet::TargetMap target;
  if (regression) std::tie(target.Offset, target.Scale) = MeanScale(ytrain);
  training::Examples examples;
  examples.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    std::vector<double> x(inputs);
    for (int c = 0; c < inputs; ++c) x[c] = (XTrain[i][c] - mean[c]) / scale[c];
    examples.push_back({std::move(x), {(ytrain[i] - target.Offset) / target.Scale}});
  }

  auto [activation, netmode] = NetworkKind(mode);
  neuralnet::Config config;
  config.Inputs = inputs;
  config.Layout = {inputs, settings.hidden, 1};
  config.Activation = activation;
  config.Mode = netmode;
  config.Weight = neuralnet::NewNormal(settings.deviation, settings.mean, rng);
  config.Bias = true;
  auto net = neuralnet::Neural::NewNeural(config);
  if (!net.ok()) return net.error();
  // Each neuron's summed input starts with about the spread of one input.
  for (auto& layer : net->layers()) {
    const double k = 1 / std::sqrt(static_cast<double>(std::max(1, layer.fanin)));
    for (double& w : layer.w) w *= k;
  }

  training::OnlineTrainer trainer(
      training::NewSGD(settings.rate * (1 - settings.momentum), settings.momentum, settings.decay,
                       true),
      kVerbosity);
  auto [train, heldout] = training::Split(examples, 0.75, rng);
  // Too few rows to hold any out: watch the training rows instead.
  const training::Examples watch = heldout.empty() ? train : heldout;
  const int patience = PatienceEpochs(train.size());
  double best_loss = std::numeric_limits<double>::infinity();
  neuralnet::WeightList best_weights = net->Weights();
  int best_epoch = 0;
  int last_look = 0;
  bool diverged = false;
  auto check = [&](int epoch) {
    double loss = HeldOutLoss(*net, watch);
    if (!std::isfinite(loss) || !AllFinite(*net)) {
      diverged = true;
      return false;
    }
    if (loss < best_loss) {
      // Any lower loss is kept; only a real gain restarts the patience.
      if (!std::isfinite(best_loss) ||
          loss < best_loss - MinGain(best_loss, epoch - last_look, train.size()))
        best_epoch = epoch;
      best_loss = loss;
      best_weights = net->Weights();
    }
    last_look = epoch;
    return epoch - best_epoch < patience;
  };
  // Weights that stopped being finite end the run at once; the held-out loss is
  // looked at every kCheckEvery epochs.
  trainer.after_epoch = [&](int epoch) {
    if (!AllFinite(*net)) {
      diverged = true;
      return false;
    }
    // A spent time budget ends the run; the best weights seen so far are its model.
    if (context.BudgetOver()) return false;
    return epoch % kCheckEvery != 0 || check(epoch);
  };
  const int epochs = trainer.Train(*net, train, heldout, settings.epochs, rng);
  if (epochs_run) *epochs_run = epochs;
  if (!diverged) check(epochs);
  if (diverged) return kova::MakeError("Error: the training loss is not finite");

  kova::Status st = net->ApplyWeights(best_weights);
  if (st.ok()) st = net->FoldInputScaling(mean, scale);
  if (!st.ok()) return st.error();
  if (regression) net->set_target(target);
  net->set_probabilities(mode == 1);

  std::vector<double> pred;
  pred.reserve(XTest.size());
  for (const auto& x : XTest) {
    std::vector<double> out = net->Predict(x);
    pred.push_back(out.empty() ? std::numeric_limits<double>::quiet_NaN() : out[0]);
  }
  const size_t n = std::min(pred.size(), YTest.size());
  const std::vector<double> truth(YTest.begin(), YTest.begin() + static_cast<ptrdiff_t>(n));
  for (double p : pred)
    if (!std::isfinite(p)) return kova::MakeError("Error: a test prediction is not finite");

  NetworkRun out{std::move(*net), 0, 0, modelscore::Usable(!regression, truth, pred)};
  out.accuracy = regression ? algoutils::Forecastaccuracy(truth, pred)
                        : modelscore::Score(modelscore::Metric::kAccuracy, truth, pred);
  out.score = metric == modelscore::Metric::kFa || metric == modelscore::Metric::kAccuracy
                  ? out.accuracy
                  : modelscore::Score(metric, truth, pred);
  return out;
}

base::TrainResult Run(const base::Rows& xall, const std::vector<double>& yall,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const base::Rows& XTrain, const std::string& filepath,
                      const std::string& depvar, int modelruns, int totruns, int mode,
                      modelscore::Metric metric, const base::TrainingContext& context) {
  return RunRecords(xall, yall, XTest, YTest, XTrain, filepath, modelruns, mode, nullptr, metric,
                    context);
}

base::TrainResult RunRecords(const base::Rows& xall, const std::vector<double>& yall,
                             const base::Rows& XTest, const std::vector<double>& YTest,
                             const base::Rows& XTrain, const std::string& filepath, int modelruns,
                             int mode, std::vector<NetworkRun>* records, modelscore::Metric metric,
                             const base::TrainingContext& context) {
  kova::log::Info("Run neuralkov");
  kova::log::Info("Run neuralkov KOVA Performing Deep Neural Net Analysis");

  if (XTrain.empty() || XTrain[0].empty()) return Fail("Error: no training rows for the neural network");
  if (modelruns <= 0) return Fail("Error: the number of model runs must be positive");
  const int inputs = static_cast<int>(XTrain[0].size());
  // Rows of another width would not fit the network.
  for (const base::Rows* rows : {&xall, &XTrain, &XTest})
    for (const auto& row : *rows)
      if (static_cast<int>(row.size()) != inputs)
        return Fail("Error: every row must hold " + std::to_string(inputs) + " input values");
  if (yall.size() < XTrain.size()) return Fail("Error: fewer targets than training rows");
  const std::vector<double> YTrain(yall.begin(), yall.begin() + static_cast<ptrdiff_t>(XTrain.size()));

  // Settings drawn as lists, one entry per run; rates on a log scale.
  kova::SharedRng& rng = context.Random();
  std::vector<double> rates =
      algoutils::RandFloats(std::log(kMinRate), std::log(kMaxRate), kCandidates, rng, context.SeedValue());
  for (double& r : rates) r = std::exp(r);
  std::vector<double> momenta = algoutils::RandFloats(0, 0.9, kCandidates, rng, context.SeedValue());
  std::vector<double> decays = algoutils::RandFloats(0.0001, 0.001, kCandidates, rng, context.SeedValue());
  std::vector<double> devs = algoutils::RandFloats(0.5, 1.5, kCandidates, rng, context.SeedValue());
  std::vector<double> means = algoutils::RandFloats(-0.1, 0.1, kCandidates, rng, context.SeedValue());
  std::vector<int64_t> sizes = algoutils::RandInts(2, 100, context.SeedValue());

  // Every run's settings are drawn before any starts, in run order, so runs made at
  // once draw what runs made one after another would.
  std::vector<RunSettings> plan(static_cast<size_t>(modelruns));
  for (RunSettings& settings : plan) {
    int64_t h = rng.Intn(kCandidates - 1);
    int64_t l = rng.Intn(static_cast<int64_t>(sizes.size()) - 1);
    size_t i = static_cast<size_t>(h + 1);
    settings.rate = rates[i];
    settings.momentum = momenta[i];
    settings.decay = decays[i];
    settings.deviation = devs[i];
    settings.mean = means[i];
    settings.hidden = static_cast<int>(sizes[static_cast<size_t>(l + 1)]);
    settings.epochs = kEpochs;
  }
  // The widest networks start first: a run's cost grows with its width, and a wide one
  // started last would end the training alone on one thread.
  std::vector<int> start(plan.size());
  std::iota(start.begin(), start.end(), 1);
  std::stable_sort(start.begin(), start.end(), [&plan](int a, int b) {
    return plan[static_cast<size_t>(a - 1)].hidden > plan[static_cast<size_t>(b - 1)].hidden;
  });
  std::vector<std::optional<kova::Result<NetworkRun>>> outcomes(plan.size());
  const base::RunsMade started = base::MakeRuns(context, modelruns, base::TrainingThreads(),
                                                [&](int k, const base::TrainingContext& run_context) {
    const RunSettings& settings = plan[static_cast<size_t>(k - 1)];
    int epochs = 0;
    // The run's own stream: what it draws does not depend on the runs beside it.
    auto run = TrainOne(XTrain, YTrain, XTest, YTest, settings, mode, metric, run_context.Random(),
                        &epochs, run_context);
    char buf[128];
    std::snprintf(buf, sizeof buf, "MODEL %d - epochs: %d of %d", k, epochs, settings.epochs);
    kova::log::Info(std::string("Run neuralkov - ") + buf);
    if (!run.ok()) {
      std::snprintf(buf, sizeof buf, "MODEL %d - failed: ", k);
      kova::log::Info(std::string("Run neuralkov - ") + buf + run.message());
    } else {
      std::snprintf(buf, sizeof buf, "MODEL %d - MAPE: %.3f\n\n", k, run->accuracy);
      kova::log::Info(std::string("Run neuralkov - ") + buf);
    }
    outcomes[static_cast<size_t>(k - 1)] = std::move(run);
  }, start);
  if (started.cancelled) return Fail(base::CancelledError());
  const int runs_made = started.started;
  std::vector<NetworkRun> runs;
  runs.reserve(static_cast<size_t>(runs_made));
  for (auto& run : outcomes)
    if (run && run->ok()) runs.push_back(std::move(**run));
  if (runs.empty()) return Fail("Error: no neural network trained to a finite loss");

  // Usable networks first, then by the ranking metric.
  std::stable_sort(runs.begin(), runs.end(), [metric](const NetworkRun& a, const NetworkRun& b) {
    if (a.usable != b.usable) return a.usable;
    return modelscore::Better(metric, a.score, b.score);
  });

  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::string folder = cwd + "/models";
  kova::Status made = kova::files::EnsureDir(folder);
  if (!made.ok()) {
    kova::log::Err("Run neuralkov - " + std::string("Message: Cannot create directory: ") + folder +
                   ", resulting error: " + made.message());
    return Fail("Error: Cannot create directory: Models or Deploy");
  }

  std::string key = base::AlgoKeyFromPath(filepath) + "nn";
  kova::Status written = writeProgram(runs[0].model, "./models/" + key, key);
  if (!written.ok()) {
    kova::log::Err("Run neuralkov - " + written.message());
    return Fail("Error: Cannot write algorithm - nn");
  }
  base::TrainResult r;
  r.model_key = key;
  r.accuracy = runs[0].accuracy;
  r.runs_done = runs_made;
  if (records) *records = std::move(runs);
  return r;
}

kova::Result<neuralnet::Neural> readModel(const std::string& path) {
  kova::log::Info("readModel neuralkov");
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) {
    kova::log::Err("readModel neuralkov - " + text.message());
    return text.error();
  }
  return neuralnet::Neural::Unmarshal(*text);
}

kova::Status writeProgram(const neuralnet::Neural& n, const std::string& path,
                          const std::string& pkey) {
  auto text = n.Marshal();
  kova::log::Info("writeProgram neuralkov");
  if (!text.ok()) {
    kova::log::Err("writeProgram neuralkov - " + text.message());
    return text.error();
  }
  kova::Status st = base::SealModel(pkey, *text);
  if (!st.ok()) {
    kova::log::Err("writeProgram neuralkov - " + st.message());
    return kova::MakeError("Error: encrypting - nn");
  }
  return kova::Status::Ok();
}

namespace {

kova::Result<std::shared_ptr<neuralnet::Neural>> OpenNetwork(const std::string& model_key,
                                                             int usedeploy) {
  auto path = ModelFilePath(model_key, usedeploy, "PredictSarvo neuralkov - ");
  if (!path.ok()) {
    kova::log::Err("PredictSarvo neuralkov - " + path.message());
    return path.error();
  }
  auto net = readModel(*path);
  if (!net.ok()) {
    kova::log::Err("PredictSarvo neuralkov - " + net.message());
    return net.error();
  }
  return std::make_shared<neuralnet::Neural>(std::move(*net));
}

base::PredictResult PredictWith(neuralnet::Neural& net, const std::string& inputdata) {
  base::PredictResult r;
  r.value = -1;
  const int expected = net.config().Inputs;
  auto dimension = [expected](std::size_t given) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "Invalid input dimension - expected: %d got: %d", expected,
                  static_cast<int>(given));
    return std::string(buf);
  };
  auto read = base::ReadInputRow(inputdata, static_cast<std::size_t>(std::max(expected, 0)),
                                 dimension);
  if (!read.ok()) {
    r.status = read.error();
    return r;
  }
  std::vector<double> values = std::move(read).value();
  if (static_cast<int>(values.size()) != expected) {
    r.status = kova::MakeError(dimension(values.size()));
    return r;
  }
  std::vector<double> out = net.Predict(values);
  r.value = out.empty() ? -1 : out[0];
  r.probability = net.probabilities();
  return r;
}

}  // namespace

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  auto net = OpenNetwork(model_key, usedeploy);
  if (!net.ok()) return net.error();
  std::shared_ptr<neuralnet::Neural> shared = *net;
  return base::RowPredictor(
      [shared](const std::string& inputdata) { return PredictWith(*shared, inputdata); });
}

kova::Result<base::SharedModel> OpenShared(const std::string& model_key, int usedeploy) {
  auto net = OpenNetwork(model_key, usedeploy);
  if (!net.ok()) return net.error();
  std::shared_ptr<const neuralnet::Neural> proto = *net;
  base::SharedModel m;
  m.predict = [proto](const std::string& inputdata) {
    neuralnet::Neural own = *proto;
    return PredictWith(own, inputdata);
  };
  // Rebuilding the network draws one value per weight before the stored ones replace them.
  m.replay = [draws = static_cast<uint64_t>(proto->NumWeights())] {
    kova::ProcessRandom().Discard(draws);
  };
  return m;
}

base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy) {
  return base::PredictOnce(OpenPredictor, model_key, inputdata, usedeploy);
}

}  // namespace neuralkov
