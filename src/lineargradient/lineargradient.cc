/*
 * Searches for the best linear model by training ten sub-models per requested run, each with a
 * learning rate picked from a random pool. Run reads the options and hands them to RunConfigured,
 * which prepares the training data once, fits and scores each sub-model on the test rows, sorts
 * the results and lets writeProgram store the first. Nothing is stored before the search loop has
 * ended, so a cancelled run writes no model.
 */
#include "lineargradient/lineargradient.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/sealed.h"
#include "base/observer.h"
#include "algoutils/accuracy.h"
#include "common/files.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"

namespace lineargradient {
namespace {

constexpr double kAlphaMin = 0.000125;
constexpr double kAlphaMax = 1.659;
constexpr int kCandidates = 10000;
constexpr int kSubModelsPerRun = 10;

struct LinearRun {
  predict::predictSlice model;
  double accuracy = -1;  // forecast accuracy; larger is better
};

base::TrainResult Failed(kova::Status status) {
  base::TrainResult r;
  r.status = std::move(status);
  return r;
}

// Comparator for the sort in RunConfigured; std::stable_sort needs it to be a strict ordering.
bool Better(const LinearRun& a, const LinearRun& b) { return algoutils::BetterAccuracy(a.accuracy, b.accuracy); }

// The format must take an int and then two doubles, in that order. Text beyond 159 characters is
// cut off.
std::string Format(const char* fmt, int k, double a, double b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, k, a, b);
  return buf;
}

}  // namespace

base::TrainResult Run(const base::Rows& XTrain, const std::vector<double>& YTrain,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& depvar, int modelruns,
                      int totruns, const base::TrainingContext& context) {
  auto config = ReadLearnerOptions(ProcessArgs(), depvar, modelruns);
  if (!config.ok()) {
    kova::log::Out("Error: " + config.message() + "\n");
    return Failed(config.error());
  }
  // The length of the search comes from the modelruns argument, not from the Modelruns field that
  // the options may have set.
  return RunConfigured(config.value(), XTrain, YTrain, XTest, YTest, filepath, modelruns, context);
}

base::TrainResult RunConfigured(const learn::LearnConfiguration& base_config,
                                const base::Rows& XTrain, const std::vector<double>& YTrain,
                                const base::Rows& XTest, const std::vector<double>& YTest,
                                const std::string& filepath, int modelruns,
                                const base::TrainingContext& context) {
  if (modelruns <= 0) {
    return Failed(kova::MakeError("Error: no model runs requested - lineargradient"));
  }
  if (XTest.size() != YTest.size()) {
    return Failed(
        kova::MakeError("Error: test rows and test targets differ in number - lineargradient"));
  }
  // Copied because Alpha changes with every sub-model while the caller's configuration is const.
  learn::LearnConfiguration config = base_config;
  const std::vector<double> alphas = algoutils::RandFloats(kAlphaMin, kAlphaMax, kCandidates,
                                                                context.Random(), context.SeedValue());
  kova::log::Out(
      "KOVA Performing Linear Gradient Deep Learning of Data...Models Being Searched for Best "
      "Parameters\n\n");

  // Normalised rows and the gradient's Gram matrix do not depend on the
  // learning rate: every sub-model shares them.
  std::optional<learn::Prepared> prepared;
  std::vector<LinearRun> records;
  records.reserve(static_cast<std::size_t>(kSubModelsPerRun) * modelruns);
  std::vector<double> preds;
  const int total = kSubModelsPerRun * modelruns;
  for (int k = 1; k <= total; ++k) {
    // A spent budget leaves the loop and keeps the sub-models scored so far, whereas a cancel on
    // the next line gives them all up.
    if (context.BudgetSpent(k, kSubModelsPerRun)) break;
    if (context.RunBoundary(k, total)) return Failed(base::CancelledError());
    const int64_t i = context.Random().Intn(kCandidates - 1);
    // The + 1 shifts the draw, so a draw of 0 picks alphas[1]. This overwrites any Alpha that came
    // in with the options.
    config.Alpha = alphas[static_cast<std::size_t>(i + 1)];
    // Done inside the loop, after the budget and cancel checks, so a search that stops before its
    // first sub-model does not pay for the preparation.
    if (!prepared) {
      auto p = learn::Prepare(XTrain, YTrain);
      if (!p.ok()) {
        kova::log::Out("Error: " + p.message() + "\n");
        return base::TrainResult{};
      }
      prepared = std::move(p).value();
    }
    auto model = learn::LearnPrepared(config, *prepared, XTest);
    if (!model.ok()) {
      kova::log::Out("Error: " + model.message() + "\n");
      return base::TrainResult{};
    }
    model->PredictValues(preds, 1);
    const double acc = algoutils::Forecastaccuracy(YTest, preds);
    // The model is moved into the record, so predictions and score have to be taken before this
    // line.
    records.push_back({std::move(model).value(), acc});
    kova::log::Out(Format("Sub-Model %d - MAPE: %.3f (alpha=%0.5f)\n", k, acc, config.Alpha));
  }
  // A stable sort keeps sub-models of equal rank in training order, so the earliest of the best is
  // the one stored.
  std::stable_sort(records.begin(), records.end(), Better);

  if (auto st = kova::files::EnsureDir("models"); !st.ok()) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "Message: Cannot create directory: %s, resulting error: %s",
                  "models", st.message().c_str());
    kova::log::Out(buf);
    return Failed(
        kova::MakeError("Error: Cannot create directory: Models or Deploy - lineargradient"));
  }
  const std::string key = base::AlgoKeyFromPath(filepath) + kSuffix;
  // The key becomes part of a file path and derives from the caller's filepath, so it is checked
  // before anything is written under it.
  if (!kova::files::IsSafeName(key)) {
    return Failed(kova::MakeError("Error: model key is not a plain file name - lineargradient"));
  }
  if (auto st = writeProgram(records.front().model, "./models/" + key, key); !st.ok()) {
    return Failed(kova::MakeError("Error: Cannot write algorithm - lineargradient"));
  }
  base::TrainResult r;
  r.model_key = key;
  r.accuracy = records.front().accuracy;
  // records counts sub-models, not runs, hence the sub-models per run as the second argument.
  r.runs_done = base::RunsOf(records.size(), kSubModelsPerRun);
  return r;
}

// Turns the model into text and seals it under pkey. A marshalling error is returned as it came; a
// sealing error is logged in detail and returned as a general one. RunConfigured replaces either
// with its own message, so the log is where the cause can be found.
kova::Status writeProgram(const predict::predictSlice& prog, const std::string& /*path*/,
                          const std::string& pkey) {
  auto text = predict::MarshalModel(prog);
  if (!text.ok()) {
    kova::log::Out("Error: " + text.message() + "\n");
    return text.error();
  }
  auto st = base::SealModel(pkey, text.value());
  if (!st.ok()) {
    kova::log::Out("Error: " + st.message() + "\n");
    return kova::MakeError("Error: encrypting - lineargradient");
  }
  return kova::Status::Ok();
}

}  // namespace lineargradient
