// The operator console's read and change routes: jobs, cancel, leaderboard.
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/columns.h"
#include "common/csv.h"
#include "store/models_folder.h"
#include "common/files.h"
#include "common/json.h"
#include "common/random.h"
#include "common/log.h"
#include "explain/explain.h"
#include "kovdb/kovdb.h"
#include "leaderboard/leaderboard.h"
#include "learning/table.h"
#include "service/route_handlers.h"
#include "learning/pipeline.h"
#include "service/drivers.h"
#include "service/query.h"
#include "service/watch.h"

namespace service {
namespace {

// Turns registry records, leaderboards, jobs and model files into JSON answers, with failures as
// an error object under a matching HTTP status. The model routes start from the stored record,
// whose Algo, Fieldnames and TestResultsFile texts lead to the files read next. A training started
// here is answered with its job id at once while the work goes on in another thread, so its
// outcome is read later from the job registry that the list and cancel routes also use.
// Explanations are costly to make, so they are kept between requests in a map guarded by a mutex.
constexpr const char* kJson = "application/json";

// Leaves the status alone, so httplib sends its default of 200.
void AnswerJson(Response& res, const kova::json::Json& j) { res.set_content(kova::json::Dump(j), kJson); }

void AnswerError(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(kova::json::ErrorObject(text), kJson);
}

// One parameter, first value; the console routes answer no cross-origin headers.
kova::Result<std::string> Param(const Request& req, const std::string& key) {
  auto params = ParseRequestParams(req);
  if (!params.ok()) return params.error();
  auto it = params->find(key);
  // A missing key and an empty value both come back as an empty string, so callers cannot tell
  // them apart; only a request that does not parse is an error.
  if (it == params->end() || it->second.empty()) return std::string();
  return it->second.front();
}

// The stored record of a model, parsed.
kova::Result<kova::json::Json> Record(const std::string& algokey) {
  auto text = kovdb::Opendb("kova.db", algokey, kovdb::kReadRecord);
  if (!text.ok()) return text.error();
  kova::json::Json j;
  // Empty text, broken JSON, a non-object and an object without "Algo" all count as no record.
  // Callers may therefore take "Algo" as present, though not as a string.
  if (text->empty() || !kova::json::Parse(*text, j) || !j.is_object() || !j.contains("Algo")) {
    return kova::MakeError("no model record for " + algokey);
  }
  return j;
}

// A missing key and a value that is not a string both give an empty text, so callers need no type
// checks of their own.
std::string Text(const kova::json::Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// Empty fields are kept: "Date,x1,,x2" gives four strings, and an empty text gives one empty
// string.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // At the last field comma is npos, so the length is far larger than what is left and substr
    // stops at the end of the text.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The test rows of a record: ids, inputs, actuals and stored predictions.
struct TestRows {
  // The four vectors run in parallel: index i means the same test row in each of them, so a row is
  // added to all or to none.
  std::vector<std::string> ids;
  std::vector<std::vector<double>> inputs;
  std::vector<double> actual, predicted;
};

kova::Result<TestRows> ReadTestRows(const std::string& path) {
  auto text = kova::files::ReadFile(path);
  if (!text.ok()) return text.error();
  auto records = kova::csv::ReadAll(*text);
  if (!records.ok()) return records.error();
  TestRows t;
  // Record 0 is the header, so reading starts at 1.
  for (size_t r = 1; r < records->size(); ++r) {
    const auto& rec = (*records)[r];
    // A row needs at least an id, an actual and a prediction; shorter ones are dropped without an
    // error.
    if (rec.size() < 3) continue;
    t.ids.push_back(rec[0]);
    std::vector<double> x;
    // The inputs lie between the id and the last two cells. With six cells c runs from 1 to 3,
    // cell 4 is the actual and cell 5 the prediction. A cell that is no number reads as 0.
    for (size_t c = 1; c + 2 < rec.size(); ++c) x.push_back(std::strtod(rec[c].c_str(), nullptr));
    t.inputs.push_back(std::move(x));
    t.actual.push_back(std::strtod(rec[rec.size() - 2].c_str(), nullptr));
    t.predicted.push_back(std::strtod(rec.back().c_str(), nullptr));
  }
  return t;
}

}  // namespace

void RouteHandlers::modelslist(const Request&, Response& res) {
  kova::json::Json models = kova::json::Json::array();
  auto keys = kovdb::Opendb("kova.db", "all", kovdb::kListKeys);
  kova::json::Json listed;
  // A registry that cannot be read or parsed gives an empty "Models" list, not an error status.
  if (keys.ok() && kova::json::Parse(*keys, listed) && listed.contains("KOVAALGOKEYS")) {
    for (const auto& item : listed["KOVAALGOKEYS"]) {
      // Each listed item is an object whose values are the registry keys; the member names are not
      // used.
      for (const auto& [name, key] : item.items()) {
        if (!key.is_string()) continue;
        auto rec = Record(key.get<std::string>());
        if (!rec.ok()) continue;  // optimiser results and settings share the registry
        kova::json::Json m;
        m["Algokey"] = key;
        m["Algo"] = Text(*rec, "Algo");
        m["DependentVariable"] = Text(*rec, "DependentVariable");
        // Passed on with the type it was stored with, or null when the record has none, so the
        // console can tell a missing accuracy from a zero.
        m["Forecastaccuracy"] = rec->value("Forecastaccuracy", kova::json::Json(nullptr));
        m["Created"] = Text(*rec, "Created");
        // The same path that movetodeploy copies a model to in mode 1; a model sent to a remote
        // folder does not show here.
        m["Deployed"] = kova::files::Exists("./deploy/" + Text(*rec, "Algo"));
        m["Fieldnames"] = Text(*rec, "Fieldnames");
        m["HasLeaderboard"] = leaderboard::Load(key.get<std::string>()).ok();
        models.push_back(m);
      }
    }
  }
  kova::json::Json j;
  j["Models"] = models;
  AnswerJson(res, j);
}

// Works in three stages: check the key and the model name, look for a kept answer, then build a
// new one. Once the checks have passed, a part that fails is reported in a field of its own and
// the rest is still answered.
void RouteHandlers::explainget(const Request& req, Response& res) {
  auto algokey = Param(req, "algokey");
  if (!algokey.ok()) {
    AnswerError(res, 400, algokey.message());
    return;
  }
  auto rec = Record(*algokey);
  if (!rec.ok()) {
    AnswerError(res, 404, rec.message());
    return;
  }
  const std::string algo = Text(*rec, "Algo");
  // The name becomes part of a model path below, so it has to be a plain file name before any path
  // is built from it.
  if (!kova::files::IsSafeName(algo)) {
    AnswerError(res, 400, "invalid model key " + algo);
    return;
  }
  // Any candidate of the training may be explained, not only the chosen one.
  auto named = Param(req, "model");
  if (!named.ok()) {
    AnswerError(res, 400, named.message());
    return;
  }
  const std::string explained = named->empty() ? algo : *named;
  // May be null for the model the record names, which then goes without test-set importance; a
  // candidate with no known kind is refused below.
  const base::ModelKind* kind = learning::FindModelKind(explained);
  if (explained != algo) {
    // The key without its "_json" ending: "sales_json" has 10 characters, the last 5 match, and
    // "sales" is left. A key with another ending is used whole.
    const std::string stem = algokey->size() >= 5 && algokey->compare(algokey->size() - 5, 5, "_json") == 0
                                 ? algokey->substr(0, algokey->size() - 5)
                                 : *algokey;
    // The order matters: kind is tested for null before its suffix is read. Requiring exactly stem
    // plus suffix ties the candidate to this key, so a model of another training cannot be
    // explained under it.
    if (!kova::files::IsSafeName(explained) || kind == nullptr || explained != stem + kind->suffix ||
        !kova::files::Exists(store::ModelPath(explained, 0))) {
      AnswerError(res, 404, "no candidate model " + explained + " of " + *algokey);
      return;
    }
  }
  // An explanation is kept while the record, the model and its test rows are the files
  // it was made from: the input importance alone predicts every test row once per input.
  const std::string cache_key = *algokey + "\n" + explained;
  // The identities are taken before the files are read. If a file is replaced while the answer is
  // being made, the entry carries the old identity and the next request builds a new one.
  ExplanationSource source{kova::json::Dump(*rec),
                           modelcache::Identify(store::ModelPath(explained, 0)),
                           modelcache::Identify(Text(*rec, "TestResultsFile"))};
  {
    std::lock_guard<std::mutex> lock(explanations_mu_);
    auto kept = explanations_.find(cache_key);
    // A hit needs the same record text and the same identity of both files; a stale entry stays
    // until it is overwritten below or the map is cleared.
    if (kept != explanations_.end() && kept->second.first == source) {
      res.set_content(kept->second.second, kJson);
      return;
    }
  }
  std::vector<std::string> inputs = Split(Text(*rec, "Fieldnames"));
  if (!inputs.empty()) inputs.erase(inputs.begin());  // the row identifier
  // Inputs kept with a schema become features (one per category level, three per date):
  // the model and the importance name those.
  std::vector<std::string> features = inputs;
  std::optional<kova::json::Json> schema;
  if (auto read = serving().caches.descriptions.Schema(*algokey); read.ok() && *read) {
    features = (*read)->FeatureNames();
    schema = (*read)->ToJson();
  }
  // A board, when there is one, decides between classification and regression; without it the
  // learner's kind of answer does, and an unknown kind counts as regression.
  auto board = leaderboard::Load(*algokey);
  // Boards saved before "Classification" tell the kind by their default metric.
  const bool classify =
      board.ok() ? (board->contains("Classification") && (*board)["Classification"].is_boolean()
                        ? (*board)["Classification"].get<bool>()
                        : board->value("ChoiceMetric", "") == "Accuracy")
                 : kind != nullptr && kind->answer == base::AnswerKind::kPredictionLog;

  kova::json::Json j;
  j["Algokey"] = *algokey;
  j["Record"] = *rec;
  j["Inputs"] = inputs;
  // "Features" is sent only with a schema; without one the features are the same list as "Inputs".
  if (schema) {
    j["Inputschema"] = *schema;
    j["Features"] = features;
  }
  j["Classify"] = classify;
  if (explained != algo) j["Candidate"] = explained;
  // A model that cannot be described leaves an empty "Model" and the reason in "ModelError", so
  // the page still gets the record and the test rows.
  auto described = explain::DescribeModel(explained, features, 0);
  if (described.ok()) {
    j["Model"] = *described;
  } else {
    j["Model"] = kova::json::Json::object();
    j["ModelError"] = described.message();
  }
  auto rows = ReadTestRows(Text(*rec, "TestResultsFile"));
  if (rows.ok()) {
    kova::json::Json t;
    t["Ids"] = rows->ids;
    t["Actual"] = rows->actual;
    auto opened = kind != nullptr ? kind->open(explained, 0)
                                 : kova::Result<base::RowPredictor>(kova::MakeError("no learner"));
    // The test-results file holds the chosen model's predictions; a candidate makes its own.
    if (explained != algo && opened.ok()) {
      std::vector<double> own;
      for (const auto& x : rows->inputs) own.push_back((*opened)(explain::RowText(x)).value);
      t["Predicted"] = own;
    } else {
      t["Predicted"] = rows->predicted;
    }
    j["TestRows"] = t;
    // Importance comes from predicting shuffled rows again, so it needs the opened model; the
    // stored predictions are not enough.
    if (opened.ok()) {
      kova::Rng rng(1);  // the same shuffles every time: the page does not flicker
      auto imp = explain::PermutationImportance(*opened, rows->inputs, rows->actual, classify, rng);
      j["Importance"] = base::NamedCoefficients(features, imp);
      j["ImportanceMetric"] = classify ? "error rate" : "RMSE";
    }
  } else {
    j["TestRowsError"] = rows.message();
  }
  const std::string text = kova::json::Dump(j);
  // Two empty identities compare equal, so an answer made without one of the files could match
  // later with no proof that nothing changed; it is sent but not kept. The lock was free during
  // the work, so two requests may build the same answer and the later one stays.
  if (source.model && source.test_rows) {
    std::lock_guard<std::mutex> lock(explanations_mu_);
    // The whole map is dropped once it holds 256 entries, which bounds its memory without tracking
    // which entry is oldest.
    if (explanations_.size() >= kKeptExplanations) explanations_.clear();
    explanations_[cache_key] = {source, text};
  }
  res.set_content(text, kJson);
}

// Every parameter is checked before the job is made, so a refused request leaves no job in the
// list.
void RouteHandlers::consoletrain(const Request& req, Response& res) {
  auto params = ParseRequestParams(req);
  if (!params.ok()) {
    AnswerError(res, 400, params.message());
    return;
  }
  auto get = [&](const char* key) {
    auto it = params->find(key);
    return it == params->end() || it->second.empty() ? std::string() : it->second.front();
  };
  const std::string csvfile = get("csvfile"), depvar = get("depvar");
  // An absent number takes its default by parsing "1" or "0", so a given value and a default go
  // through the same checks.
  auto modelruns = ParseInt(get("modelruns").empty() ? "1" : get("modelruns"));
  auto classify = ParseInt(get("classify").empty() ? "0" : get("classify"));
  auto deploy = ParseInt(get("deploy").empty() ? "0" : get("deploy"));
  if (csvfile.empty() || depvar.empty()) {
    AnswerError(res, 400, "a training needs csvfile and depvar");
    return;
  }
  // The ok() tests come first because the values behind them may only be read when parsing
  // succeeded. deploy takes 0 or 1 here, while movetodeploy has modes up to 3.
  if (!modelruns.ok() || !classify.ok() || !deploy.ok() || *modelruns <= 0 || *deploy < 0 ||
      *deploy > 1 || (*classify != 0 && *classify != 1)) {
    AnswerError(res, 400, "modelruns must be a positive number, classify 0 or 1, deploy 0 or 1");
    return;
  }
  // Without the key the KOVA_LEARNERS setting decides, as for "/training".
  auto groups = RequestedLearners(get("learners"));
  if (!groups.ok()) {
    AnswerError(res, 400, groups.message());
    return;
  }
  auto budget = ParseTimeBudget(get("timebudget"));
  if (!budget.ok()) {
    AnswerError(res, 400, budget.message());
    return;
  }
  auto seed = ParseSeed(get("seed"));
  if (!seed.ok()) {
    AnswerError(res, 400, seed.message());
    return;
  }
  // The same choice metrics as "/training": an unknown one is refused before any work.
  auto metric = modelscore::ParseMetric(get("metric"), *classify != 0);
  if (!metric.ok()) {
    AnswerError(res, 400, metric.message());
    return;
  }
  // The seed goes into the data options as well as into the run below, so the split and the
  // training work from the same one.
  auto data = ParseDataOptions(get("idcolumn"), get("ignore"), get("split"), *seed);
  if (!data.ok()) {
    AnswerError(res, 400, data.message());
    return;
  }
  // Optional: the model's name, as "/api/v1/trainings" takes it (default the file's stem).
  const std::string name = get("name");
  if (!name.empty() && !learning::IsModelName(name)) {
    AnswerError(res, 400, "name " + name + ": letters, digits, \"_\" and \"-\", ending in \"_json\"");
    return;
  }
  kova::log::Info("console - training " + csvfile);
  auto job = jobs_.Start(*classify != 0 ? "classification" : "training", csvfile, depvar);
  const int runs = static_cast<int>(*modelruns), dep = static_cast<int>(*deploy);
  const bool is_classify = *classify != 0;
  // The answer is the job; the training goes on on a long-request thread, so the
  // console's trainings keep to KOVA_LONG_WORKER_THREADS with "/training"'s.
  auto train = [job, csvfile, depvar, runs, dep, is_classify, groups = *groups, budget = *budget,
                seed = *seed, metric = *metric, data = *data, name, &trainings = serving().trainings] {
    // This runs after the request may have been answered, so the closure holds copies of what it
    // needs. Only trainings is a reference, into the Serving that this handler object owns.
    TrainingWatch watch(job);
    // Counted in kova_trainings_* as a "/training" request is.
    metrics::Trainings::Scope counted(trainings);
    const TrainingRun run{&watch, BudgetOf(budget), seed, name};
    base::DriverResult r;
    // An exception leaving a plain std::thread would end the process, so it becomes a failed
    // status and the job finishes with its text.
    try {
      r = is_classify
              ? dotraininglogistic(csvfile, depvar, runs, dep, "", "", metric, groups, data, run)
              : doallxptraining(csvfile, depvar, runs, dep, "", "", 0, metric, groups, data, run);
    } catch (const std::exception& e) {
      r.status = kova::MakeError(e.what());
    }
    // The leaderboard is kept before the training counts as finished, so whoever sees
    // the count also finds the board.
    watch.Finish(r);
    counted.Finish(r.status.ok());
  };
  if (!long_runner_) {
    std::thread(train).detach();  // no front to share threads with (tests of the routes alone)
  } else if (!long_runner_(train)) {
    // The job is already in the registry, so it is finished with an error here; otherwise it would
    // be listed as unfinished with nobody working on it.
    job->Finish(kova::MakeError("no worker could take the training"), "");
    AnswerError(res, 503, "no worker can take a training now; try again later");
    return;
  }
  kova::json::Json j;
  j["Job"] = job->id();
  AnswerJson(res, j);
}

// The console reads JSON and a status: "/movetodeploy"'s text answers become them.
void RouteHandlers::consoledeploy(const Request& req, Response& res) {
  // movetodeploy writes into a response of its own, so its text can be translated before anything
  // reaches the client.
  Response moved;
  movetodeploy(req, moved);
  // Trailing line ends are cut first, because the tests below look for the closing brace as the
  // last character.
  std::string text = moved.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::string deployed = "{Deploy:";
  // -1 is what httplib's Response holds until a status is set. movetodeploy reports most failures
  // in the body without setting one, so here the text decides between success and error.
  if (moved.status == -1 || moved.status == 200) {
    if (text.rfind(deployed, 0) == 0 && text.back() == '}') {
      kova::json::Json j;
      // For "{Deploy:1}" the number starts after 8 characters, and atoi stops at the brace, giving
      // 1.
      j["Deploy"] = std::atoi(text.c_str() + deployed.size());
      AnswerJson(res, j);
      return;
    }
    const std::string error = "{Error:";
    if (text.rfind(error, 0) == 0 && text.back() == '}') {
      // "{Error:no key}" has 14 characters; without the 7 in front and the brace, the 6 of "no
      // key" are left. A text without this frame goes out unchanged.
      text = text.substr(error.size(), text.size() - error.size() - 1);
    }
    AnswerError(res, 500, "deploy failed: " + text);
    return;
  }
  // Another status was set on purpose, such as for a request that does not decode, and is passed
  // on with its text.
  AnswerError(res, moved.status, text);
}

void RouteHandlers::jobslist(const Request&, Response& res) { AnswerJson(res, jobs_.ToJson()); }

void RouteHandlers::jobscancel(const Request& req, Response& res) {
  auto id_text = Param(req, "id");
  // A request that does not parse and an id that is no number end up in the same error, so one
  // check answers both with 400.
  auto id = id_text.ok() ? ParseInt(*id_text) : kova::Result<int64_t>(id_text.error());
  if (!id.ok()) {
    AnswerError(res, 400, "job id: " + id.message());
    return;
  }
  // Success means the request to cancel was taken, not that the training has stopped; the job's
  // state in the list tells that.
  if (auto st = jobs_.Cancel(*id); !st.ok()) {
    AnswerError(res, 404, st.message());
    return;
  }
  kova::log::Info("jobs - cancel requested for job " + std::to_string(*id));
  kova::json::Json j;
  j["Id"] = *id;
  j["CancelRequested"] = true;
  AnswerJson(res, j);
}

void RouteHandlers::leaderboardget(const Request& req, Response& res) {
  auto algokey = Param(req, "algokey");
  if (!algokey.ok()) {
    AnswerError(res, 400, algokey.message());
    return;
  }
  // An absent algokey arrives here as an empty string, so it is the load that turns it down, with
  // 404.
  auto board = leaderboard::Load(*algokey);
  if (!board.ok()) {
    AnswerError(res, 404, board.message());
    return;
  }
  AnswerJson(res, *board);
}

}  // namespace service
