// The program learners: genetic programming ("_jsongp") and gradient boosting of
// programs ("_jsongb"), their sealed model files and single-row prediction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"

namespace symreg {

// The genetic-programming learner: `modelruns` runs with freshly drawn settings
// (`dosimple` != 0: the small fast ones); the best by forecast accuracy is sealed
// as "./models/" + stem + "_jsongp". `runs_done` reports the runs made.
base::TrainResult Run(const base::Cols& XCols, const std::vector<double>& YTrain,
                      const base::Cols& XTestCols, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& depvar, int modelruns,
                      int totruns, int dosimple);

// The boosting learner: `modelruns` boosting runs, progress counted on from `mrun2`;
// the best is sealed as "./models/" + stem + "_jsongb".
base::TrainResult Rungb(const base::Cols& XCols, const std::vector<double>& YTrain,
                        const base::Cols& XTestCols, const std::vector<double>& YTest,
                        const std::string& filepath, const std::string& depvar, int modelruns,
                        int totruns, int mrun2);

// One prediction from a sealed program or boosting model; `inputdata` holds the
// row's values separated by ",". usedeploy 0 reads ./models, otherwise ./deploy.
base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy);

// Opens (decrypts and parses) the model once; calling the predictor on a row text
// gives exactly what Predict gives.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);

// A stored model of either flavor: predicts rows given as columns.
class model {
 public:
  virtual ~model() = default;
  virtual kova::Result<std::vector<double>> Predict(const base::Cols& X, bool proba) const = 0;
};

struct StoredModel {
  std::string flavor;              // "vanilla", "boosting", or whatever the file said
  std::shared_ptr<const model> m;  // absent for an unknown flavor
};

// Reads a sealed model file. An unknown or missing flavor gives no model and no
// error here; Predict treats that as a failure.
kova::Result<StoredModel> readModel(const std::string& path);

}  // namespace symreg
