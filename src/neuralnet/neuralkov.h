// The neural-network learner: trains networks with drawn settings, keeps the best
// by forecast accuracy, seals it as "./models/<stem>_jsonnn", and predicts from it.
#pragma once

#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"
#include "neuralnet/neural.h"
#include "neuralnet/training.h"

namespace neuralkov {

inline constexpr const char* kSuffix = "_jsonnn";

// One model run: the network and its accuracy on the test rows (larger is better
// despite the name): forecast accuracy for regression, the share of rows classed
// right at 0.5 for classification. `score` is its figure on the metric the
// training ranks by, and `usable` says its test predictions are finite and vary.
struct NetworkRun {
  neuralnet::Neural model;
  double accuracy = 0;
  double score = 0;
  bool usable = true;
};

// `mode` 4: regression; 1: binary classification (2, 3 and others as the
// network's modes allow). `depvar` and `totruns` have no effect. The networks
// learn from the training rows only: `XTrain` and the first targets of `yall`
// (the training rows lead the data set). Inputs, and regression targets, are
// standardised for training; the stored network takes and answers raw values.
base::TrainResult Run(const base::Rows& xall, const std::vector<double>& yall,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const base::Rows& XTrain, const std::string& filepath,
                      const std::string& depvar, int modelruns, int totruns, int mode,
                      modelscore::Metric metric = modelscore::Metric::kFa,
                      const base::TrainingContext& context = {});

// As Run, also giving the model runs that trained to a finite loss, best first.
base::TrainResult RunRecords(const base::Rows& xall, const std::vector<double>& yall,
                             const base::Rows& XTest, const std::vector<double>& YTest,
                             const base::Rows& XTrain, const std::string& filepath, int modelruns,
                             int mode, std::vector<NetworkRun>* records,
                             modelscore::Metric metric = modelscore::Metric::kFa,
                             const base::TrainingContext& context = {});

// The settings of one model run.
struct RunSettings {
  double rate = 0.01;      // effective step: the solver's rate is rate x (1 - momentum)
  double momentum = 0.5;
  double decay = 0;
  double deviation = 1;    // initial weights: normal, scaled by 1 / sqrt(fan-in)
  double mean = 0;
  int hidden = 8;          // neurons of the second layer
  int epochs = 1000;
};

// Trains one network on the training rows with `settings` and scores it on the
// test rows; an error when its loss stops being finite (a failed run, never a
// candidate). Classification for `mode` 1. Training stops early once the held-out
// loss has not improved for a while or the weights are no longer finite;
// `epochs_run`, when given, receives the epochs it made.
// Epochs without a gain on the held-out rows after which a run on `training_rows`
// rows stops: 100, fewer on big sets (at most 100,000 rows seen, at least 10 epochs).
int PatienceEpochs(size_t training_rows);
// How far below `best_loss` a held-out loss must fall, `epochs` after the last look,
// to count as a gain on a pass of `training_rows` rows: a ten-thousandth of the best
// loss, and on big sets (more than 2,500 rows a pass) also a ten-thousandth of the
// loss's unit (the standardised target's variance; log-loss for classes) per epoch.
double MinGain(double best_loss, int epochs, size_t training_rows);

kova::Result<NetworkRun> TrainOne(const base::Rows& XTrain, const std::vector<double>& YTrain,
                              const base::Rows& XTest, const std::vector<double>& YTest,
                              const RunSettings& settings, int mode, modelscore::Metric metric,
                              kova::RandomSource& rng = kova::ProcessRandom(),
                              int* epochs_run = nullptr, const base::TrainingContext& context = {});

// Forecast accuracy of the network's first output on the test examples.
double Predict(const training::Examples& test, neuralnet::Neural& n,
               const std::vector<double>& targets);

// One prediction from the sealed model "<cwd>/models/<key>" (usedeploy 0) or
// "<cwd>/deploy/<key>"; -1 with the error.
base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy);

// Opens and rebuilds the model once; the callable predicts one input text. A
// forward pass writes into the network, so one task at a time may call it.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);

// As OpenPredictor, for many threads: each call runs on its own copy of the network.
// Replaying repeats the open's weight draws from the process-wide random source.
kova::Result<base::SharedModel> OpenShared(const std::string& model_key, int usedeploy);

kova::Result<neuralnet::Neural> readModel(const std::string& path);
kova::Status writeProgram(const neuralnet::Neural& n, const std::string& path,
                          const std::string& pkey);

}  // namespace neuralkov
