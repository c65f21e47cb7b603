// The learner contract: what every training and prediction operation takes and gives,
// and the table row through which the drivers and the prediction route reach a learner.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/training_context.h"
#include "common/json.h"
#include "common/result.h"
#include "modelscore/modelscore.h"

namespace base {

// The kinds of training: a learner serves one or both.
enum class Task { kRegression, kClassification };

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
  Task task = Task::kRegression;
  // What the request asked "best" to mean; learners that can rank their candidates
  // by it do, the others keep forecast accuracy.
  modelscore::Metric metric = modelscore::Metric::kFa;
  // The training's observer, time budget, thread slots and this learner's random
  // streams; the pool fills it in as the learner starts.
  TrainingContext context;
  // Classifiers rank their runs at the 0.5 decision boundary every model is scored at
  // (false: a boundary drawn per run, as trainings chosen on the test rows did).
  bool fixed_boundary = false;
};

struct TrainResult {
  kova::Status status;      // error: the learner is left out of the choice
  std::string model_key;    // stem + "_json" + suffix; empty on error
  double accuracy = -1;     // forecast accuracy of the sealed best candidate
  int runs_done = 0;        // runs made (fewer than asked once a time budget is spent)
  // Filled by the driver from the sealed model's held-out predictions: every
  // metric of the training's kind by name, and whether the model may be chosen
  // while another qualifies (finite, not constant).
  std::map<std::string, double> scores;
  bool usable = true;
  // The score the choice ranked it by, on validation rows of the training part; empty
  // when the test rows chose (KOVA_SELECTION=test).
  std::optional<double> selection_score;

  // A learner that made no model: only its error.
  static TrainResult Failed(kova::Error error) {
    TrainResult r;
    r.status = std::move(error);
    return r;
  }
};

// A prediction answers the value even when it reports an error (the driver uses it).
struct PredictResult {
  kova::Status status;
  double value = 0;
  // The value is the probability of class 1 from a model that is not of a
  // classification row (a classification network): answer both classes.
  bool probability = false;
};

using TrainFn = std::function<TrainResult(const TrainRequest&)>;
// model key, one row of inputs as "v1,v2,...", use-deploy flag (0: the models folder, else the deploy folder)
using PredictFn =
    std::function<PredictResult(const std::string& model_key, const std::string& inputdata,
                                int usedeploy)>;

// The model key of a learner: the training file's stem + "_json" + suffix.
std::string AlgoKeyFromPath(const std::string& filepath);  // stem + "_json"

// Learner groups a training may name: every learner row belongs to one, and a
// driver runs the rows of the named groups only. "default" is the standard table.
inline constexpr const char* kDefaultGroup = "default";

// A comma list of group names (blanks around a name are dropped). An empty list,
// an empty name or a name not in `known` is an error that names the known ones.
kova::Result<std::vector<std::string>> ParseLearnerGroups(const std::string& text,
                                                          const std::vector<std::string>& known);

bool InGroups(const std::string& group, const std::vector<std::string>& groups);

}  // namespace base

namespace base {

// A model opened once (file decrypted and parsed) that predicts many rows; the
// optimiser uses it to avoid reopening the sealed file per candidate. Calling it
// must give exactly what the single-row prediction operation gives for that text.
using RowPredictor = std::function<PredictResult(const std::string& inputdata)>;
using OpenFn =
    std::function<kova::Result<RowPredictor>(const std::string& model_key, int usedeploy)>;

// A model kept open between requests. `replay` repeats what opening the file does
// besides giving the predictor and printing (draws from the process-wide random
// source), so a request served from memory leaves the same traces as a fresh open;
// empty when there is nothing to repeat. `predict` may be called from many threads.
// Many row texts at once, answering what `predict` answers for each, in order.
using RowsPredictor =
    std::function<std::vector<PredictResult>(const std::vector<std::string>& rows)>;

// Rows already read as numbers (base::ReadInputValues): `inputs` values per row,
// one row after another in `x`; writes one value per row to `out`. Only for a
// learner whose `predict` answers a text that reads to exactly `inputs` values
// with no error and this very value.
struct ValuesPredictor {
  std::size_t inputs = 0;
  bool probabilities = false;  // the values are class 1's probability (a classifier)
  std::function<void(const double* x, std::size_t rows, double* out)> predict;
};

struct SharedModel {
  RowPredictor predict;
  std::function<void()> replay;
  // Empty: rows are predicted one by one through `predict`.
  RowsPredictor predict_rows;
  // Empty `predict`: the model reads its rows itself.
  ValuesPredictor predict_values;
};
using ShareFn =
    std::function<kova::Result<SharedModel>(const std::string& model_key, int usedeploy)>;

// A prediction input "v1,v2,..." split at every comma; a piece that is not wholly a
// number (a leading blank, trailing text, out of range) counts as 0.
std::vector<double> ParseInputRow(const std::string& text);

// Predictions of a sealed model for `rows`, each row sent as `input_text` forms it:
// the model is opened once; when it does not open, every row goes through the
// single-row operation (its value taken even with an error).
std::vector<double> PredictRows(const OpenFn& open, const PredictFn& predict,
                                const std::string& model_key, const Rows& rows,
                                const std::function<std::string(const std::vector<double>&)>& input_text);


}  // namespace base

namespace base {

// How the prediction routes answer a model's value: a plain prediction, or a
// classifier's class with both probabilities.
enum class AnswerKind { kPrediction, kPredictionLog };

// One kind of sealed model a learner makes, known by the suffix that ends its key.
struct ModelKind {
  std::string suffix;          // ends the model key: stem + "_json" + the learner's short name
  PredictFn predict;           // single-row prediction operation
  OpenFn open;                 // open once, predict many rows
  AnswerKind answer = AnswerKind::kPrediction;
  std::string error_context;   // ERROR line context of a failed prediction
  // Open for many threads and many requests; empty when `open`'s predictor is
  // already safe to share and opening leaves no trace besides console lines.
  ShareFn share;
  // A failed prediction is also printed to the console, as this kind always did.
  bool echoes_errors = false;
};

// What a learner is in one kind of training: its model key suffix, its place in
// the choice and the training's texts about it.
struct TaskRole {
  std::string suffix;
  int choice_rank = 0;                 // lower is preferred on ties
  std::string skip_context;            // ERROR line context when it fails
  std::string skip_context_streaming;  // WARN line context when it fails in a streaming training
  bool streaming = true;               // runs in streaming trainings
  bool announces_double = false;       // streaming: keeps the doubled total of runs
  bool simple_when_streaming = false;  // streaming: small fast settings
};

// What a learner is, as data: its name, group and a role per task it serves.
struct LearnerInfo {
  std::string name;
  std::string group = kDefaultGroup;
  std::optional<TaskRole> regression;
  std::optional<TaskRole> classification;
};

// A learner: one row of the learner table. It fits on a training's data and seals
// its best model; the kinds it declares predict and explain what it sealed.
class Learner {
 public:
  explicit Learner(LearnerInfo info) : info_(std::move(info)) {}
  virtual ~Learner() = default;
  const LearnerInfo& Info() const { return info_; }
  const std::string& Name() const { return info_.name; }
  const std::string& Group() const { return info_.group; }
  // nullptr: the learner takes no part in this kind of training.
  const TaskRole* Role(Task task) const {
    const auto& role = task == Task::kRegression ? info_.regression : info_.classification;
    return role ? &*role : nullptr;
  }
  virtual TrainResult Fit(const TrainRequest& request) const = 0;
  virtual std::vector<ModelKind> Kinds() const = 0;
  // What the sealed model at `path` (one of this learner's kinds) says of itself:
  // "Kind" and what that kind shows. `inputs` names x0, x1, ...
  virtual kova::Status Explain(const std::string& path, const std::vector<std::string>& inputs,
                               kova::json::Json& out) const;

 private:
  LearnerInfo info_;
};

// The one object of a learner's class, made on first use.
template <typename LearnerClass>
const Learner& TheLearner() {
  static const LearnerClass learner;
  return learner;
}

// The sealed model at `path` as JSON.
kova::Result<kova::json::Json> ReadSealedJson(const std::string& path);

// One value per input by name ("Input", "Value"): coefficients, importances; past the names x<i>.
kova::json::Json NamedCoefficients(const std::vector<std::string>& inputs,
                                   const std::vector<double>& weights);

}  // namespace base
