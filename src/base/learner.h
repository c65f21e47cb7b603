// The learner contract: what every training and prediction operation takes and gives,
// and the table row through which the drivers and the prediction route reach a learner.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "common/result.h"

namespace base {

// Everything a training operation may read; each learner takes the parts its
// contract names (rows, columns, xall/yall) from `data`.
struct TrainRequest {
  const Dataset& data;
  std::string filename;     // training file path (the model key is formed from its stem)
  std::string depvar;
  int modelruns = 0;
  int totruns = 0;          // announced total for the progress lines
  int dosimple = 0;         // genetic programming: small fast settings
  int mrun2 = 0;            // boosting: run count to continue from
  int mode = 4;             // neural network: 4 regression, 1 binary classification
};

struct TrainResult {
  kova::Status status;      // error: the learner is left out of the choice
  std::string model_key;    // stem + "_json" + suffix; empty on error
  double accuracy = -1;     // forecast accuracy of the sealed best candidate
  int runs_done = 0;        // genetic programming reports its run count
};

// A prediction answers the value even when it reports an error (the driver uses it).
struct PredictResult {
  kova::Status status;
  double value = 0;
};

using TrainFn = std::function<TrainResult(const TrainRequest&)>;
// model key, one row of inputs as "v1,v2,...", use-deploy flag (0: ./models, else ./deploy)
using PredictFn =
    std::function<PredictResult(const std::string& model_key, const std::string& inputdata,
                                int usedeploy)>;

// The model key of a learner: the training file's stem + "_json" + suffix.
std::string AlgoKeyFromPath(const std::string& filepath);  // stem + "_json"

}  // namespace base

namespace base {

// A model opened once (file decrypted and parsed) that predicts many rows; the
// optimiser uses it to avoid reopening the sealed file per candidate. Calling it
// must give exactly what the single-row prediction operation gives for that text.
using RowPredictor = std::function<PredictResult(const std::string& inputdata)>;
using OpenFn =
    std::function<kova::Result<RowPredictor>(const std::string& model_key, int usedeploy)>;

// A prediction input "v1,v2,..." split at every comma; a piece that is not wholly a
// number (a leading blank, trailing text, out of range) counts as 0.
std::vector<double> ParseInputRow(const std::string& text);

// Folder of a model by the use-deploy flag: "<cwd>/models/" or "<cwd>/deploy/".
std::string ModelPath(const std::string& model_key, int usedeploy);

}  // namespace base
