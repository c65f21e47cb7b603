/*
 * Carries out the service's model operations: listing and exporting models, reading training
 * requests and running them. ListModels takes the registry's names through ModelSummary, which
 * joins a model's stored description with its leaderboard. ExportModel starts from the same
 * summary, lets the learner explain the sealed model and chooses the output by the kind it
 * reports. ReadTrainingRequest turns a JSON body into a checked TrainingRequest, and RunTraining
 * trains from it while a watch follows the job.
 */
#include "service/api_core.h"

#include <algorithm>
#include <exception>

#include "common/files.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "kovdb/kovdb.h"
#include "leaderboard/leaderboard.h"
#include "learning/table.h"
#include "store/models_folder.h"
#include "modelset/modelset.h"
#include "registry/description.h"
#include "symreg/export.h"
#include "service/drivers.h"
#include "service/onnx_writer.h"
#include "service/query.h"
#include "service/watch.h"

namespace service {

using kova::json::Json;

namespace {

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece. In the last
// round comma is npos, and substr cuts the overlong count down to what is left.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

// Drops the first field: "price,size,rooms" leaves size and rooms, and an empty text leaves
// nothing.
std::vector<std::string> InputsOf(const std::string& fieldnames) {
  std::vector<std::string> inputs = SplitComma(fieldnames);
  if (!inputs.empty()) inputs.erase(inputs.begin());
  return inputs;
}

bool IsClassifier(const base::ModelKind& kind) { return kind.answer == base::AnswerKind::kPredictionLog; }

// A missing key and a value that is not a string both read as "", so callers cannot tell them
// apart.
std::string Text(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

int VersionOf(const std::string& name) { return modelset::CurrentVersion(name).value_or(0); }

// The name is checked before it is used in a path. An unfit name, no readable description, bad
// JSON and an empty "Algo" all give nullopt alike.
std::optional<Json> ModelSummary(const std::string& name) {
  if (!registry::CheckAlgokey(name).ok()) return std::nullopt;
  auto bytes = kova::files::ReadFile(registry::InfoPath(name));
  // The twin stands in when the first file cannot be read; a first file that reads but does not
  // parse is not replaced by it.
  if (!bytes.ok()) bytes = kova::files::ReadFile(registry::TwinPath(name));
  Json rec;
  if (!bytes.ok() || !kova::json::Parse(*bytes, rec) || !rec.is_object() || Text(rec, "Algo").empty()) {
    return std::nullopt;
  }
  const base::ModelKind* kind = learning::FindModelKind(Text(rec, "Algo"));
  Json m;
  m["name"] = name;
  m["version"] = VersionOf(name);
  m["model"] = Text(rec, "Algo");
  // The leaderboard knows the task; a model trained before leaderboards by its kind.
  auto board = leaderboard::Load(name);
  // A "Classification" that is not a boolean is passed over like a missing leaderboard, and a kind
  // that is not found then counts as regression.
  const bool classify = board.ok() && board->contains("Classification") && (*board)["Classification"].is_boolean()
                            ? (*board)["Classification"].get<bool>()
                            : kind != nullptr && IsClassifier(*kind);
  m["task"] = classify ? "classification" : "regression";
  m["target"] = Text(rec, "DependentVariable");
  m["score"] = rec.value("Forecastaccuracy", Json(nullptr));
  m["created"] = Text(rec, "Created");
  m["file"] = Text(rec, "Filename");
  m["deployed"] = kova::files::Exists("./deploy/" + Text(rec, "Algo"));
  Json inputs = Json::array();
  for (const auto& in : InputsOf(Text(rec, "Fieldnames"))) inputs.push_back(Json{{"name", in}, {"kind", "number"}});
  m["inputs"] = inputs;
  return m;
}

// The names are the values inside the listed objects; the member keys are ignored. A database
// error, bad JSON or a missing list gives an empty result, just as an empty registry does.
std::vector<std::string> RegistryNames() {
  std::vector<std::string> names;
  auto keys = kovdb::Opendb("kova.db", "all", kovdb::kListKeys);
  Json listed;
  if (!keys.ok() || !kova::json::Parse(*keys, listed) || !listed.contains("KOVAALGOKEYS")) return names;
  for (const auto& item : listed["KOVAALGOKEYS"]) {
    for (const auto& [_, key] : item.items()) {
      if (key.is_string()) names.push_back(key.get<std::string>());
    }
  }
  return names;
}

Json ListModels() {
  Json models = Json::array();
  // Registry entries without a description (optimiser results, settings, deleted
  // models) are not models a client can use.
  for (const auto& name : RegistryNames()) {
    if (auto m = ModelSummary(name)) models.push_back(*m);
  }
  return models;
}

namespace {

// The export formats of each kind of model, as its learner's explanation names it.
std::vector<std::string> FormatsOf(const std::string& kind) {
  // A kind not named here gets an empty list, so ExportModel refuses every format for it.
  if (kind == "trees") return {"xgboost"};
  if (kind == "linear" || kind == "ridge") return {"json", "onnx"};
  if (kind == "program" || kind == "boosting") return {"python", "c"};
  return {};
}

}  // namespace

// The error code tells the caller what went wrong: kNotFound for an unknown model or candidate,
// kInvalidArgument for a format its kind does not offer, kInternal when the sealed model cannot be
// read or turned into source.
kova::Result<Exported> ExportModel(const std::string& name, const std::string& format,
                                   const std::string& candidate) {
  auto m = ModelSummary(name);
  if (!m) return kova::MakeError(kova::ErrorCode::kNotFound, "no model " + name);
  std::string model = (*m)["model"];
  // Any candidate the training sealed, as "/explain" takes it.
  if (!candidate.empty() && candidate != model) {
    const base::ModelKind* k = learning::FindModelKind(candidate);
    // Takes the length of "_json" off the end, so sales_json leaves sales. A candidate must be
    // that stem plus the suffix of its own kind, as sales_jsonrdg is with "_jsonrdg"; this refuses
    // the files of other models.
    const std::string stem = name.substr(0, name.size() - std::string("_json").size());
    if (!kova::files::IsSafeName(candidate) || k == nullptr || candidate != stem + k->suffix ||
        !kova::files::Exists(store::ModelPath(candidate, 0))) {
      return kova::MakeError(kova::ErrorCode::kNotFound, "no candidate model " + candidate + " of " + name);
    }
    model = candidate;
  }
  const base::Learner* learner = learning::FindLearner(model);
  std::vector<std::string> inputs;
  for (const auto& in : (*m)["inputs"]) inputs.push_back(in["name"]);
  Json described;
  // Explain fills described, from which the kind, the intercept and the coefficients are taken
  // below.
  if (learner == nullptr || !learner->Explain(store::ModelPath(model, 0), inputs, described).ok()) {
    return kova::MakeError(kova::ErrorCode::kInternal, "model " + model + " cannot be read");
  }
  const std::string kind = described.value("Kind", "");
  const std::vector<std::string> can = FormatsOf(kind);
  // Checking against the reported kind here lets the branches below go without a check of their
  // own: what is not xgboost, python, c or onnx must be json.
  if (std::find(can.begin(), can.end(), format) == can.end()) {
    std::string listed;
    for (const auto& f : can) listed += (listed.empty() ? "" : ", ") + f;
    return kova::MakeError(kova::ErrorCode::kInvalidArgument,
                           "format \"" + format + "\": model " + model + " exports as " +
                               (listed.empty() ? "none of the formats yet (xgboost: trees; json and onnx: linear, "
                                                 "ridge; python and c: programs)"
                                               : listed));
  }
  if (format == "xgboost") {
    auto text = encryption::DecryptFile(store::ModelPath(model, 0), encryption::ModelPassphrase());
    if (!text.ok()) return kova::MakeError(kova::ErrorCode::kInternal, "model " + model + " cannot be read");
    return Exported{*text, "application/json"};
  }
  if (format == "python" || format == "c") {
    auto source = symreg::ProgramSource(store::ModelPath(model, 0), format, inputs);
    if (!source.ok()) return kova::MakeError(kova::ErrorCode::kInternal, "model " + model + ": " + source.message());
    return Exported{*source, format == "c" ? "text/x-c" : "text/x-python"};
  }
  // From here on the kind is linear or ridge, so the explanation has to supply "Coefficients" and
  // "Intercept".
  std::vector<double> coefficients;
  for (const auto& c : described["Coefficients"]) coefficients.push_back(c["Value"]);
  if (format == "onnx") {
    LinearGraph g;
    g.inputs = inputs;
    g.weights = coefficients;
    g.intercept = described["Intercept"];
    g.doc = "KOVA model " + model + " of " + name + "; X: " + std::to_string(inputs.size()) +
            " columns in the order of the metadata \"inputs\"; Y: the prediction";
    return Exported{LinearOnnx(g), "application/octet-stream"};
  }
  Json out;
  out["model"] = model;
  out["kind"] = kind;
  out["target"] = (*m)["target"];
  out["inputs"] = inputs;
  out["intercept"] = described["Intercept"];
  out["coefficients"] = coefficients;
  out["prediction"] = "intercept + sum of coefficients[i] * inputs[i]";
  return Exported{kova::json::Dump(out), "application/json"};
}

namespace {

// A request member as the older routes' text: numbers and texts both read.
kova::Result<std::string> MemberText(const Json& body, const char* key) {
  // Missing and null both give an empty text, the same as an empty string in the body.
  if (!body.contains(key) || body[key].is_null()) return std::string();
  const Json& v = body[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());  // a seed may pass 2^63
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return kova::json::FormatNumber(v.get<double>());
  // Gives the form in which classify is tested later, where "0" means no.
  if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
  if (v.is_array()) {  // a list of learner groups
    std::string s;
    for (const auto& e : v) {
      if (!e.is_string()) return kova::MakeError(std::string(key) + " must hold texts");
      s += (s.empty() ? "" : ",") + e.get<std::string>();
    }
    return s;
  }
  return kova::MakeError(std::string(key) + " must be a text or a number");
}

// The first of `keys` the body holds.
kova::Result<std::string> Member(const Json& body, std::initializer_list<const char*> keys) {
  // The first key present wins even when it is null: {"csvfile": null, "file": "a.csv"} gives an
  // empty text.
  for (const char* k : keys) {
    if (body.contains(k)) return MemberText(body, k);
  }
  return std::string();
}

}  // namespace

// Every member is first read as text, so numbers and strings go through the same parsers. Of
// several unreadable members, the first in the list below is reported. The parsers then run one by
// one, and the first failure ends the reading.
kova::Result<TrainingRequest> ReadTrainingRequest(const Json& body) {
  if (!body.is_object()) return kova::MakeError("the body must be a JSON object");
  auto csvfile = Member(body, {"csvfile", "file"});
  auto depvar = Member(body, {"depvar", "target"});
  auto runs_text = Member(body, {"modelruns"});
  auto classify_text = Member(body, {"classify"});
  auto task = Member(body, {"task"});
  auto metric_text = Member(body, {"metric"});
  auto learners = Member(body, {"learners"});
  auto budget_text = Member(body, {"timebudget", "time_budget"});
  auto seed_text = Member(body, {"seed"});
  auto name_text = Member(body, {"name"});
  for (const auto* r : {&csvfile, &depvar, &runs_text, &classify_text, &task, &metric_text, &learners,
                        &budget_text, &seed_text, &name_text}) {
    if (!r->ok()) return r->error();
  }
  if (csvfile->empty() || depvar->empty()) return kova::MakeError("a training needs csvfile and depvar");
  auto runs = ParseInt(runs_text->empty() ? "1" : *runs_text);
  if (!runs.ok() || *runs <= 0) return kova::MakeError("modelruns must be a positive whole number");
  if (!task->empty() && *task != "regression" && *task != "classification") {
    return kova::MakeError("task must be regression or classification (got " + *task + ")");
  }
  TrainingRequest r;
  // Has to be settled before ParseMetric, which is given the task. Either member can turn
  // classification on: task "classification", or a classify text other than "0".
  r.classify = *task == "classification" || (!classify_text->empty() && *classify_text != "0");
  auto metric = modelscore::ParseMetric(*metric_text, r.classify);
  if (!metric.ok()) return metric.error();
  auto groups = RequestedLearners(*learners);
  if (!groups.ok()) return groups.error();
  auto budget = ParseTimeBudget(*budget_text);
  if (!budget.ok()) return budget.error();
  auto seed = ParseSeed(*seed_text);
  if (!seed.ok()) return seed.error();
  // Without a name the key comes from the path of the csv file and plan.name stays unset; a name
  // given by the client has to pass IsModelName.
  r.name = name_text->empty() ? base::AlgoKeyFromPath(*csvfile) : *name_text;
  if (!name_text->empty() && !learning::IsModelName(r.name)) {
    return kova::MakeError("name " + r.name + ": letters, digits, \"_\" and \"-\", ending in \"_json\"");
  }
  r.plan.task = r.classify ? base::Task::kClassification : base::Task::kRegression;
  r.plan.filename = *csvfile;
  r.plan.depvar = *depvar;
  r.plan.modelruns = static_cast<int>(*runs);
  r.plan.metric = *metric;
  r.plan.groups = *groups;
  if (!name_text->empty()) r.plan.name = r.name;
  r.budget = *budget;
  r.seed = *seed;
  return r;
}

base::DriverResult RunTraining(const TrainingRequest& request, const std::shared_ptr<jobs::Job>& job,
                               metrics::Trainings* counters,
                               const std::function<void(const base::DriverResult&)>& committed) {
  TrainingWatch watch(job);
  std::optional<metrics::Trainings::Scope> counted;
  if (counters != nullptr) counted.emplace(*counters);
  // A copy, because the plan is given a pointer to the local watch, which ends with this call; the
  // request stays unchanged.
  learning::TrainingPlan plan = request.plan;
  plan.observer = &watch;
  plan.budget = BudgetOf(request.budget);
  plan.seed = request.seed;
  base::DriverResult r;
  // An exception becomes a failed status, so committed, the watch and the counter still get their
  // result.
  try {
    r = learning::Train(plan);
  } catch (const std::exception& e) {
    r.status = kova::MakeError(e.what());
  }
  // Called for failed trainings too, and before Finish, so its work is done by the time the job is
  // closed.
  if (committed) committed(r);
  // Counted finished once the job and the leaderboard say so.
  watch.Finish(r);
  if (counted) counted->Finish(r.status.ok());
  return r;
}

}  // namespace service
