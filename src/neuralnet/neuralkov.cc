#include "neuralnet/neuralkov.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/observer.h"
#include "algoutils/accuracy.h"
#include "base/input_row.h"
#include "common/files.h"
#include "common/log.h"
#include "encryption/encryption.h"
#include "neuralnet/inputs.h"

namespace neuralkov {

namespace {

constexpr int kCandidates = 450;
constexpr int kEpochs = 1000;
constexpr int kVerbosity = 50;

training::Examples MakeExamples(const base::Rows& x, const std::vector<double>& y) {
  training::Examples out;
  size_t n = std::min(x.size(), y.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({x[i], {y[i]}});
  return out;
}

base::TrainResult Fail(std::string message) {
  base::TrainResult r;
  r.status = kova::MakeError(std::move(message));
  r.accuracy = -1;
  return r;
}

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

}  // namespace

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

base::TrainResult Run(const base::Rows& xall, const std::vector<double>& yall,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const base::Rows& XTrain, const std::string& filepath,
                      const std::string& depvar, int modelruns, int totruns, int mode) {
  return RunRecords(xall, yall, XTest, YTest, XTrain, filepath, modelruns, mode, nullptr);
}

base::TrainResult RunRecords(const base::Rows& xall, const std::vector<double>& yall,
                             const base::Rows& XTest, const std::vector<double>& YTest,
                             const base::Rows& XTrain, const std::string& filepath, int modelruns,
                             int mode, std::vector<nodenn>* records) {
  kova::log::Info("Run neuralkov");
  kova::log::Info("Run neuralkov KOVA Performing Deep Neural Net Analysis");

  if (XTrain.empty() || XTrain[0].empty()) return Fail("Error: no training rows for the neural network");
  if (modelruns <= 0) return Fail("Error: the number of model runs must be positive");
  const int inputs = static_cast<int>(XTrain[0].size());
  // Rows of another width would not fit the network.
  for (const base::Rows* rows : {&xall, &XTest})
    for (const auto& row : *rows)
      if (static_cast<int>(row.size()) != inputs)
        return Fail("Error: every row must hold " + std::to_string(inputs) + " input values");

  training::Examples examples = MakeExamples(xall, yall);
  training::Examples test = MakeExamples(XTest, YTest);

  std::vector<double> lrs = algoutils::RandFloats(0.05, 1.959, kCandidates);
  std::vector<double> momenta = algoutils::RandFloats(0.0025, 0.91759, kCandidates);
  std::vector<double> decays = algoutils::RandFloats(0.000001, 0.00001, kCandidates);
  std::vector<double> devs = algoutils::RandFloats(0, 1, kCandidates);
  std::vector<double> means = algoutils::RandFloats(0, 1, kCandidates);
  std::vector<int64_t> sizes = algoutils::RandInts(2, 100);

  auto [activation, netmode] = NetworkKind(mode);
  kova::RandomSource& rng = kova::GlobalRandom();

  std::vector<nodenn> runs;
  runs.reserve(static_cast<size_t>(modelruns));
  for (int k = 1; k <= modelruns; ++k) {
    if (base::RunBoundary(k, modelruns)) return Fail(base::CancelledError().message);
    int64_t h = rng.Intn(kCandidates - 1);
    int64_t l = rng.Intn(static_cast<int64_t>(sizes.size()) - 1);
    size_t i = static_cast<size_t>(h + 1);

    neuralnet::Config config;
    config.Inputs = inputs;
    config.Layout = {inputs, static_cast<int>(sizes[static_cast<size_t>(l + 1)]), 1};
    config.Activation = activation;
    config.Mode = netmode;
    config.Weight = neuralnet::NewNormal(devs[i], means[i], rng);
    config.Bias = true;
    auto net = neuralnet::Neural::NewNeural(config);
    if (!net.ok()) return Fail(net.message());

    double lr = lrs[i] == 0 ? 0.01 : lrs[i];
    training::OnlineTrainer trainer(training::NewSGD(lr, momenta[i], decays[i], true), kVerbosity);
    auto [train, heldout] = training::Split(examples, 0.75, rng);
    trainer.Train(*net, train, heldout, kEpochs, rng);

    double acc = Predict(test, *net, YTest);
    char buf[96];
    std::snprintf(buf, sizeof buf, "MODEL %d - MAPE: %.3f\n\n", k, acc);
    kova::log::Info(std::string("Run neuralkov - ") + buf);
    runs.push_back({std::move(*net), acc});
  }

  std::sort(runs.begin(), runs.end(),
            [](const nodenn& a, const nodenn& b) { return a.mape > b.mape; });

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
  r.accuracy = runs[0].mape;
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
  kova::Status st = encryption::EncryptFile("./models/" + pkey, *text, encryption::ModelPassphrase());
  if (!st.ok()) {
    kova::log::Err("writeProgram neuralkov - " + st.message());
    return kova::MakeError("Error: encrypting - nn");
  }
  return kova::Status::Ok();
}

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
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
  auto shared = std::make_shared<neuralnet::Neural>(std::move(*net));
  return base::RowPredictor([shared](const std::string& inputdata) {
    base::PredictResult r;
    r.value = -1;
    const int expected = shared->config().Inputs;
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
    std::vector<double> out = shared->Predict(values);
    r.value = out.empty() ? -1 : out[0];
    return r;
  });
}

base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy) {
  auto predictor = OpenPredictor(model_key, usedeploy);
  if (!predictor.ok()) {
    base::PredictResult r;
    r.status = predictor.error();
    r.value = -1;
    return r;
  }
  return (*predictor)(inputdata);
}

}  // namespace neuralkov
