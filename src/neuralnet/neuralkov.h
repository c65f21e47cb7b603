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

// One model run: the network and its forecast accuracy on the test rows
// (larger is better despite the name).
struct nodenn {
  neuralnet::Neural model;
  double mape = 0;
};

// `mode` 4: regression; 1: binary classification (2, 3 and others as the
// network's modes allow). `depvar` and `totruns` have no effect.
base::TrainResult Run(const base::Rows& xall, const std::vector<double>& yall,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const base::Rows& XTrain, const std::string& filepath,
                      const std::string& depvar, int modelruns, int totruns, int mode);

// As Run, also giving the model runs sorted best first.
base::TrainResult RunRecords(const base::Rows& xall, const std::vector<double>& yall,
                             const base::Rows& XTest, const std::vector<double>& YTest,
                             const base::Rows& XTrain, const std::string& filepath, int modelruns,
                             int mode, std::vector<nodenn>* records);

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

kova::Result<neuralnet::Neural> readModel(const std::string& path);
kova::Status writeProgram(const neuralnet::Neural& n, const std::string& path,
                          const std::string& pkey);

}  // namespace neuralkov
