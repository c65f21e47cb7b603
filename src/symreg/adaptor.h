// The program learners: genetic programming ("_jsongp") and gradient boosting of
// programs ("_jsongb"), their sealed model files and single-row prediction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"
#include "engine/symreg/gp.h"
#include "engine/symreg/meta/boosting.h"
#include "engine/symreg/program.h"

namespace symreg {

// The genetic-programming learner: `modelruns` runs with freshly drawn settings
// (`dosimple` != 0: the small fast ones); the best by forecast accuracy is sealed
// as "./models/" + stem + "_jsongp". `runs_done` reports the runs made.
base::TrainResult Run(const base::Cols& XCols, const std::vector<double>& YTrain,
                      const base::Cols& XTestCols, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& depvar, int modelruns,
                      int totruns, int dosimple, const base::TrainingContext& context = {});

// The boosting learner: `modelruns` boosting runs, progress counted on from `mrun2`;
// the best is sealed as "./models/" + stem + "_jsongb".
base::TrainResult RunBoosting(const base::Cols& XCols, const std::vector<double>& YTrain,
                        const base::Cols& XTestCols, const std::vector<double>& YTest,
                        const std::string& filepath, const std::string& depvar, int modelruns,
                        int totruns, int mrun2, const base::TrainingContext& context = {});

// One prediction from a sealed program or boosting model; `inputdata` holds the
// row's values separated by ",". usedeploy 0 reads ./models, otherwise ./deploy.
base::PredictResult Predict(const std::string& model_key, const std::string& inputdata,
                            int usedeploy);

// Opens (decrypts and parses) the model once; calling the predictor on a row text
// gives exactly what Predict gives.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);
// The same predictor, and one that evaluates many rows together (each program runs
// over blocks of rows instead of once per row) with exactly the single-row answers.
kova::Result<base::SharedModel> OpenShared(const std::string& model_key, int usedeploy);

// A stored model of either flavor: predicts rows given as columns.
class model {
 public:
  virtual ~model() = default;
  virtual kova::Result<std::vector<double>> Predict(const base::Cols& X, bool proba) const = 0;
};

struct StoredModel {
  std::string flavor;              // "vanilla", "boosting", or whatever the file said
  std::shared_ptr<const model> m;  // absent for an unknown flavor
  // How many input columns the model was trained on ("inputs"; absent in files
  // written before the count was kept, which then accept any longer input).
  std::optional<std::size_t> inputs;
};

// Reads a sealed model file. An unknown or missing flavor gives no model and no
// error here; Predict treats that as a failure.
kova::Result<StoredModel> readModel(const std::string& path);

// ---- The pieces of the two learners, open for tests ----

// One genetic-programming run: its best program (absent when the run failed) and
// its forecast accuracy (-1 for a failed run).
struct ProgramRun {
  std::shared_ptr<const Program> model;
  double accuracy = -1;
};

// One boosting run: its model (absent when the run failed) and accuracy.
struct BoostingRun {
  std::shared_ptr<const meta::GradientBoosting> model;
  double accuracy = -1;
};

// Settings of one boosting run.
struct BoostingSettings {
  std::string flavor = "boosting";
  std::string lossName = "mse";
  std::string evalName;
  double parsimonyCoeff = 0;
  bool polishBest = true;
  std::string funcs = "min,max,add,sub,mul,div";
  double constMin = -5, constMax = 5;
  double pConst = 0, pFull = 0, pLeaf = 0;
  unsigned minHeight = 3, maxHeight = 5;
  unsigned nPops = 1;
  unsigned popSize = 0;
  unsigned nGenerations = 0;
  double pHoistMut = 0, pSubtreeMut = 0, pPointMut = 0;
  double pointMutRate = 0;
  double pSubtreeCross = 0;
  unsigned nRounds = 0;
  unsigned nEarlyStoppingRounds = 4;
  double learningRate = 0;
  bool lineSearch = true;
  double rowSampling = 1, colSampling = 1;
  bool useBestRounds = true;
  unsigned monitorEvery = 1;
  int64_t seed = 0;  // 0: the clock
  bool verbose = false;
  std::string ignoredCols, outputPath, targetCol, valPath;
  // Worker threads shared by the run's fits (null: one pool per search).
  std::shared_ptr<evolve::ThreadPool> pool;

  struct Outcome {
    std::shared_ptr<const meta::GradientBoosting> model;
    double accuracy = -1;
  };
  // One boosting run fitted on the training rows, validated and scored on the test rows.
  kova::Result<Outcome> FitBoosting(const std::string& filename, const std::string& depvar,
                             const base::Cols& XCols, const std::vector<double>& YTrain,
                             const base::Cols& XTestCols,
                             const std::vector<double>& YTest,
                             const base::TrainingContext& context = {}) const;
};

// Generations without a better program after which a boosting round's search on
// `training_rows` rows ends: 5, or 10 on sets of more than 3,500 rows.
unsigned RoundStallGenerations(size_t training_rows);

// Draws from the context's random streams (by default the process-wide source and
// clock seeds).
SettingDraws ContextDraws(const base::TrainingContext& context = {});
BoostingSettings DrawBoostingSettings();
BoostingSettings DrawBoostingSettings(const SettingDraws& draws);

// Seal {"flavor": ..., "model": ...} into "./models/" + pkey (`path` is not used),
// with "inputs" (the count of input columns) after them when given.
kova::Status writeProgram(const Program& program, const std::string& path,
                          const std::string& pkey, std::optional<std::size_t> inputs = std::nullopt);
kova::Status writeGradientBoosting(const meta::GradientBoosting& model, const std::string& path,
                                   const std::string& pkey,
                                   std::optional<std::size_t> inputs = std::nullopt);

}  // namespace symreg
