#include "logisticregression/learner.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "algoutils/accuracy.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "neuralnet/inputs.h"

namespace logisticregression {

namespace {

constexpr int kCandidates = 550;

base::TrainResult Fail(kova::Error error) {
  base::TrainResult r;
  r.status = std::move(error);
  r.accuracy = -1;
  return r;
}

}  // namespace

std::string ConfusionMatrix::String() const {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "\tPositives: %d\n\tNegatives: %d\n\tTrue Positives: %d\n\tTrue Negatives: %d\n"
                "\tFalse Positives: %d\n\tFalse Negatives: %d\n\n\tRecall: %.2f\n\tPrecision: "
                "%.2f\n\tAccuracy: %.2f\n",
                positive, negative, truePositive, trueNegative, falsePositive, falseNegative,
                recall, precision, accuracy);
  return buf;
}

kova::Result<Tried> tryValues(double learningRate, double regularization, int iterations,
                              double decisionBoundary, const base::Rows& xTrain,
                              const base::Rows& xTest, const std::vector<double>& yTrain,
                              const std::vector<double>& yTest) {
  ConfusionMatrix cm;
  for (double y : yTest) {
    if (y == 1) ++cm.positive;
    if (y == 0) ++cm.negative;
  }
  linear::Logistic model(lgbase::BatchGA, learningRate, regularization, iterations, xTrain, yTrain);
  model.Parameters.assign(xTrain.empty() ? 1 : xTrain[0].size() + 1, 0.0);
  kova::Status st = model.Learn();
  if (!st.ok()) {
    kova::log::ErrShort("tryValues Logisticregression - " + st.message());
    return st.error();
  }
  for (size_t i = 0; i < xTest.size() && i < yTest.size(); ++i) {
    auto p = model.Predict(xTest[i]);
    if (!p.ok()) {
      kova::log::ErrShort("tryValues Logisticregression - " + p.message());
      return p.error();
    }
    double guess = (*p)[0];
    double y = std::trunc(yTest[i]);
    if (y == 1) {
      if (guess >= decisionBoundary) ++cm.truePositive; else ++cm.falseNegative;
    } else if (y == 0) {
      if (guess >= decisionBoundary) ++cm.falsePositive; else ++cm.trueNegative;
    }
  }
  // Plain float divisions: a zero denominator gives Inf or NaN, which never wins.
  cm.recall = static_cast<double>(cm.truePositive) / static_cast<double>(cm.positive);
  cm.precision = static_cast<double>(cm.truePositive) /
                 static_cast<double>(cm.falsePositive + cm.truePositive);
  cm.accuracy = static_cast<double>(cm.trueNegative + cm.truePositive) /
                static_cast<double>(cm.negative + cm.positive);
  return Tried{cm, std::move(model)};
}

base::TrainResult Run(const base::Rows& xTrain, const std::vector<double>& yTrain,
                      const base::Rows& xTest, const base::Cols& xTestCols,
                      const std::vector<double>& yTest, const std::vector<std::string>& labels,
                      const std::vector<std::string>& thedates, int modelruns,
                      const std::string& filename) {
  if (xTrain.empty() || xTrain[0].empty())
    return Fail(kova::MakeError("Error: no training rows for logistic regression"));
  if (modelruns <= 0)
    return Fail(kova::MakeError("Error: the number of model runs must be positive"));

  // Scaled copies: the caller's rows also feed the neural network, which is
  // stored to predict from unscaled inputs.
  base::Rows train = xTrain, test = xTest;
  if (train[0].size() > 1) {
    lgbase::Normalize(train);
    lgbase::Normalize(test);
  }
  kova::log::InfoShort("Run Logisticregression");

  std::vector<double> rates = algoutils::RandFloats(0.0001, 1.06459, kCandidates);
  std::vector<double> regs = algoutils::RandFloats(0.001, 0.9459, kCandidates);
  std::vector<double> bounds = algoutils::RandFloats(0.01, 1, kCandidates);

  kova::RandomSource& rng = kova::GlobalRandom();
  double best_accuracy = 0;
  std::vector<double> best;
  bool have_best = false;
  char buf[256];
  for (int k = 0; k < modelruns; ++k) {
    kova::log::Out("...Analysing Model  " + std::to_string(k + 1) + "\n");
    size_t a = static_cast<size_t>(rng.Intn(kCandidates - 1)) + 1;
    size_t b = static_cast<size_t>(rng.Intn(kCandidates - 1)) + 1;
    size_t c = static_cast<size_t>(rng.Intn(kCandidates - 1)) + 1;
    std::snprintf(buf, sizeof buf,
                  "Model %d...Testing parameters %.2f up to 1.0, Learning Rate: %.3f, "
                  "Regularization: %.3f\n",
                  k + 1, bounds[c], rates[a], regs[b]);
    kova::log::Out(buf);
    // Model 0 asks for 0 iterations, which the ascent turns into its default.
    auto tried = tryValues(rates[a], regs[b], k, bounds[c], train, test, yTrain, yTest);
    if (!tried.ok()) {
      kova::log::ErrShort("Run Logisticregression - " + tried.message());
      return Fail(tried.error());
    }
    std::snprintf(buf, sizeof buf, "...Accuracy %.3f for Model %d\n", tried->matrix.accuracy,
                  k + 1);
    kova::log::InfoShort(std::string("Run Logisticregression - ") + buf);
    if (tried->matrix.accuracy > best_accuracy) {
      best_accuracy = tried->matrix.accuracy;
      best = tried->model.Parameters;
      have_best = true;
    }
  }
  if (!have_best) {
    return Fail(kova::MakeError("Error: no logistic regression model reached an accuracy above 0"));
  }

  const std::string text = kova::json::Dump(kova::json::Json(best));
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string() + "/models";
  kova::Status made = kova::files::EnsureDir(folder);
  if (!made.ok()) {
    kova::log::ErrShort("Run Logisticregression - Message: Cannot create directory: " + folder +
                        ", resulting error: " + made.message());
    return Fail(made.error());
  }
  const std::string key = base::AlgoKeyFromPath(filename) + "lgt";
  kova::Status sealed =
      encryption::EncryptFile("./models/" + key, text, encryption::ModelPassphrase());
  if (!sealed.ok()) {
    kova::log::ErrShort("Run Logisticregression - " + sealed.message());
    return Fail(kova::MakeError("Error: encrypting - logistics"));
  }
  base::TrainResult r;
  r.model_key = key;
  r.accuracy = best_accuracy;
  return r;
}

kova::Status MyLog::restoreFromFile(const std::string& path) {
  kova::log::InfoShort("restoreFromFile");
  if (path.empty()) {
    kova::log::ErrShort("restoreFromFile no path");
    return kova::MakeError(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. "
        "Try it with a valid filepath");
  }
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) {
    kova::log::ErrShort("restoreFromFile Logisticregression- " + text.message());
    return text.error();
  }
  kova::json::Json j;
  std::string perr;
  bool parsed = kova::json::Parse(*text, j, &perr);
  if (parsed && !j.is_array()) {
    parsed = false;
    perr = "the stored model is not a list of numbers";
  }
  std::vector<double> params;
  if (parsed) {
    for (const auto& v : j) {
      if (!v.is_number()) {
        parsed = false;
        perr = "the stored model is not a list of numbers";
        break;
      }
      params.push_back(v.get<double>());
    }
  }
  if (!parsed) {
    kova::log::ErrShort("restoreFromFile Logisticregression- " + perr);
    return kova::MakeError(perr);
  }
  Parameters = std::move(params);
  return kova::Status::Ok();
}

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  auto path = neuralkov::ModelFilePath(model_key, usedeploy, "Predict Logisticregression - ");
  if (!path.ok()) {
    kova::log::ErrShort("Predict Logisticregression - " + path.message());
    return path.error();
  }
  auto model = std::make_shared<MyLog>();
  kova::Status st = model->restoreFromFile(*path);
  if (!st.ok()) return st.error();
  return base::RowPredictor([model](const std::string& inputdata) {
    base::PredictResult r;
    r.value = -1;
    std::vector<double> values = base::ParseInputRow(inputdata);
    const std::vector<double>& theta = model->Parameters;
    if (values.size() + 1 > theta.size()) {
      r.status = kova::MakeError("Invalid input dimension - expected: " +
                                 std::to_string(theta.empty() ? 0 : theta.size() - 1) +
                                 " got: " + std::to_string(values.size()));
      return r;
    }
    // Rows of one value were not scaled in training either.
    if (values.size() > 1) lgbase::NormalizePoint(values);
    double s = theta[0];
    for (size_t j = 0; j < values.size(); ++j) s += theta[j + 1] * values[j];
    double p = 1 / (1 + std::exp(-s));
    r.value = kova::RoundHalfAway(p, 3);
    return r;
  });
}

base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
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

}  // namespace logisticregression
