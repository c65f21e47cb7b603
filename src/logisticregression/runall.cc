#include "logisticregression/runall.h"

#include <chrono>
#include <cstdio>

#include "algoutils/deploycopy.h"
#include "base/dataset.h"
#include "base/learner.h"
#include "common/json.h"
#include "common/log.h"
#include "kovdb/kovdb.h"
#include "logisticregression/learner.h"
#include "neuralnet/neuralkov.h"
#include "registry/description.h"
#include "registry/kovftp.h"

namespace logisticregression {

namespace {

constexpr double kTrainingFraction = 0.75;

// A test row as the prediction operations read it: six decimals per value.
std::string InputText(const std::vector<double>& row) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < row.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.6f", row[i]);
    if (i) s += ',';
    s += buf;
  }
  return s;
}

std::string DeployModel(const std::string& algokey, const std::string& model_key, int deploy,
                        const std::string& kovaremotepath, const std::string& credsfile) {
  switch (deploy) {
    case 0:
      return "Local Machine Models Folder";
    case 1:
      // Not checked: the model stays usable from ./models.
      (void)algoutils::Deploycopy("./models/" + model_key, "./deploy/" + model_key);
      return "Local Machine Deploy Folder";
    case 2:
    case 3: {
      const bool to_deploy = deploy == 2;
      auto up = kovftp::Sftplogin(algokey, model_key, deploy, kovaremotepath, credsfile, 0);
      if (!up.ok()) {
        kova::log::ErrShort(to_deploy ? "Runall Logisticregression deploying to remote machine"
                                      : "Runall Logisticregression deploying to remote machine folder");
        return std::string(to_deploy ? "ERROR: Deploying to Remote Machine Deploy Folder: "
                                     : "ERROR: Deploying to Remote Machine Models Folder: ") +
               up.message();
      }
      return std::string(to_deploy ? "Remote Machine Deploy Folder: "
                                   : "Remote Machine Models Folder: ") +
             *up;
    }
    default:
      return "";
  }
}

}  // namespace

base::DriverResult Runall(const std::string& filename, const std::string& depvar, int modelruns,
                          int deploy, const std::string& kovaremotepath,
                          const std::string& credsfile) {
  char announce[160];
  std::snprintf(announce, sizeof announce,
                "Running Logistic Regression...%d Models Being Searched for Best Parameters\n\n",
                modelruns);
  kova::log::Out(announce);
  kova::log::InfoShort("Runall Logisticregression");

  const std::string algokey = base::AlgoKeyFromPath(filename);
  auto loaded = base::LoadDataFromCSVCol(filename, depvar, kTrainingFraction);
  if (!loaded.ok() || loaded->XTrain.empty() || loaded->YTrain.empty()) {
    kova::log::Out("ERROR No data.  Check if you have correct dependent variable specified.\n");
    kova::log::ErrShort("Runall Logisticregression No X and Y data");
    return {kova::MakeError("No data - check if dependent variable exists."), "", "", ""};
  }
  const base::Dataset& data = *loaded;

  base::TrainResult lgt = Run(data.XTrain, data.YTrain, data.XTest, data.XTestCols, data.YTest,
                              data.labels, data.thedates, modelruns, filename);
  if (!lgt.status.ok())
    kova::log::ErrShort("Runall Logisticregression skipping logisticregression - " +
                        lgt.status.message());
  base::TrainResult nn = neuralkov::Run(data.xall, data.yall, data.XTest, data.YTest, data.XTrain,
                                        filename, depvar, modelruns, 0, 1);
  if (!nn.status.ok())
    kova::log::ErrShort("Runall Logisticregression skipping logisticregression NN- " +
                        nn.status.message());
  if (!lgt.status.ok() && !nn.status.ok()) {
    kova::log::ErrShort("Runall Logisticregression skipping all");
    return {kova::MakeError("Fatal Error in Logistics Runall"), "", "", ""};
  }

  // The network is the first choice; only a strictly better logistic model replaces it.
  const base::TrainResult* chosen = nn.status.ok() ? &nn : &lgt;
  if (nn.status.ok() && lgt.status.ok() && lgt.accuracy > nn.accuracy) chosen = &lgt;
  const std::string model_key = chosen->model_key;
  const double accuracy = chosen->accuracy;

  // The model is opened once for all test rows; a row gets what the single-row
  // operation would answer (-1 when the model cannot be opened).
  kova::Result<base::RowPredictor> predictor = kova::MakeError("no prediction operation");
  if (model_key.find(kSuffix) != std::string::npos) {
    predictor = OpenPredictor(model_key, 0);
  } else if (model_key.find(neuralkov::kSuffix) != std::string::npos) {
    predictor = neuralkov::OpenPredictor(model_key, 0);
  }
  std::vector<double> predictions;
  predictions.reserve(data.XTest.size());
  for (const auto& x : data.XTest)
    predictions.push_back(predictor.ok() ? (*predictor)(InputText(x)).value : -1.0);

  const std::string results_file = "./models/" + algokey + "_predictions.csv";
  std::vector<std::string> test_ids(
      data.thedates.begin() + static_cast<ptrdiff_t>(data.XTrain.size()), data.thedates.end());
  (void)base::SaveDataToCSVCol(results_file, data.XTest, data.YTest, predictions, false,
                               data.labels, test_ids);

  std::string fieldnames;
  for (size_t i = 0; i < data.labels.size(); ++i) {
    if (i) fieldnames += ',';
    fieldnames += data.labels[i];
  }
  const std::string deployed_to =
      DeployModel(algokey, model_key, deploy, kovaremotepath, credsfile);

  kova::json::Json rec;
  rec["Algokey"] = algokey;
  rec["Algo"] = model_key;
  rec["Forecastaccuracy"] = kova::RoundHalfAway(accuracy, 3);
  rec["DependentVariable"] = depvar;
  rec["Filename"] = filename;
  rec["Fieldnames"] = fieldnames;
  rec["TestResultsFile"] = results_file;
  rec["Deployed"] = deploy;
  rec["DeployedTo"] = deployed_to;
  rec["Created"] = kova::FormatRfc3339Nano(std::chrono::system_clock::now());
  const std::string json = kova::json::DumpIndented(rec);
  kova::log::Out(json + "\n");

  (void)kovdb::Opendb("kova.db", algokey, kovdb::kStoreRecord, json);
  if (kova::Status st = registry::WriteInfoFile(algokey, json); !st.ok())
    kova::log::ErrShort("Runall Logisticregression deploying - " + st.message());
  if (deploy == 2 || deploy == 3)
    (void)kovftp::Sftplogin(algokey, model_key, deploy, kovaremotepath, credsfile, 1);
  return {kova::Status::Ok(), json, algokey, model_key};
}

}  // namespace logisticregression
