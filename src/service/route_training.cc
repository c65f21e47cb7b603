// "/training": decode, echo, and hand over to the regression or classification driver.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "common/api_token.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "learning/pipeline.h"
#include "registry/kovftp.h"
#include "learning/table.h"
#include "service/route_handlers.h"
#include "service/drivers.h"
#include "service/query.h"
#include "service/watch.h"

namespace service {

// Takes a training request from its text parameters to a finished model record. Small parsers turn
// each optional text into a typed value or an error, and thin wrappers around them answer 400 and
// tell the handler to stop. The handler then runs the regression or the classification driver;
// both fill one plan and pass it to the same pipeline call. Parsing comes wholly before training,
// so a bad parameter costs no work. Progress flows back through an observer carried in the plan,
// which must outlive the driver call.
constexpr const char* kLearnersEnv = "KOVA_LEARNERS";

// Picks the learner groups from the first source that has text: the request, then the environment
// setting, then the built-in default group. The chosen text goes through the same parser whatever
// its source.
kova::Result<std::vector<std::string>> RequestedLearners(const std::string& requested) {
  std::string text = requested;
  if (text.empty()) {
    const char* env = std::getenv(kLearnersEnv);
    // A setting that exists but is empty counts as not set, so it falls through to the default
    // group.
    text = env != nullptr && env[0] != '\0' ? env : base::kDefaultGroup;
  }
  auto groups = base::ParseLearnerGroups(text, learning::LearnerGroups());
  // The prefix is added only when the request named no learners, so the reader looks at the
  // setting and not at the request. An error in the request's own text is returned unchanged.
  if (!groups.ok() && requested.empty()) {
    return kova::MakeError(std::string(kLearnersEnv) + " setting - " + groups.message());
  }
  return groups;
}

namespace {

// Gathers what both drivers share into one plan. It leaves plan.streaming alone, so a driver that
// wants another value sets it afterwards.
learning::TrainingPlan PlanOf(base::Task task, const std::string& filename,
                              const std::string& depvar, int modelruns, int deploy,
                              const std::string& remote, const std::string& credsfile,
                              modelscore::Metric metric, const std::vector<std::string>& groups,
                              const base::LoadOptions& data, const TrainingRun& run) {
  learning::TrainingPlan plan;
  plan.task = task;
  plan.filename = filename;
  plan.depvar = depvar;
  plan.modelruns = modelruns;
  plan.deploy = deploy;
  plan.remote_path = remote;
  plan.credsfile = credsfile;
  plan.metric = metric;
  plan.groups = groups;
  plan.data = data;
  plan.observer = run.observer;
  plan.budget = run.budget;
  plan.seed = run.seed;
  plan.name = run.name;
  return plan;
}

// The pipeline's outcome; a failure is logged after `context` and leaves the texts empty.
// A committed model goes to the remote machine after the commit (deploy 2 and 3); the
// record already names where, and a failed upload is logged without undoing the training.
base::DriverResult Trained(const learning::TrainingPlan& plan, const std::string& context) {
  base::DriverResult r = learning::Train(plan);
  if (!r.status.ok()) {
    kova::log::Err(context + " - " + r.status.message());
    return base::DriverResult{r.status, "", "", ""};
  }
  // Reached only after Train succeeded, because the upload needs the algokey and model key found
  // in its result. Other deploy values return the record with no upload.
  if (plan.deploy == 2 || plan.deploy == 3) {
    (void)kovftp::Sftplogin(r.algokey, r.model_key, plan.deploy, plan.remote_path, plan.credsfile, 1);
  }
  return r;
}

}  // namespace

base::DriverResult doallxptraining(const std::string& filename, const std::string& depvar,
                                   int modelruns, int deploy, const std::string& remote,
                                   const std::string& credsfile, int isorvel,
                                   modelscore::Metric metric,
                                   const std::vector<std::string>& groups,
                                   const base::LoadOptions& data, const TrainingRun& run) {
  learning::TrainingPlan plan = PlanOf(base::Task::kRegression, filename, depvar, modelruns,
                                       deploy, remote, credsfile, metric, groups, data, run);
  // Only the exact value 1 turns streaming on; the training route passes 0.
  plan.streaming = isorvel == 1;
  return Trained(plan, "doallxptraining");
}

// Differs from the regression driver in the task it sets and in taking no streaming switch, so the
// plan keeps its default there.
base::DriverResult dotraininglogistic(const std::string& filename, const std::string& depvar,
                                      int modelruns, int deploy, const std::string& remote,
                                      const std::string& credsfile, modelscore::Metric metric,
                                      const std::vector<std::string>& groups,
                                      const base::LoadOptions& data, const TrainingRun& run) {
  kova::log::Info("dotraininglogistic");
  return Trained(PlanOf(base::Task::kClassification, filename, depvar, modelruns, deploy, remote,
                        credsfile, metric, groups, data, run),
                 "dotraininglogistic");
}

namespace {

// A request key that does not read: status 400 with the error text, logged after
// `route` + " - ". Gives false.
bool Refuse(httplib::Response& res, const std::string& route, const std::string& message) {
  res.status = 400;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
  kova::log::Err(route + " - " + message);
  // The constant false lets a bool reader refuse and return in one statement, as ReadSeed and
  // ReadTimeBudget do.
  return false;
}

}  // namespace

// An empty result means the 400 answer is already in res, so the caller has only to return. The
// classification flag goes to the parser with the name, so it must match the driver that is run
// later.
std::optional<modelscore::Metric> ChoiceMetric(const std::string& text, bool classification,
                                               httplib::Response& res, const std::string& route) {
  auto metric = modelscore::ParseMetric(text, classification);
  if (metric.ok()) return *metric;
  Refuse(res, route, metric.message());
  return std::nullopt;
}

// Follows the same contract as ChoiceMetric: an empty optional means res already holds the
// refusal. An empty request text is valid and selects the setting or the default.
std::optional<std::vector<std::string>> LearnerGroupsFor(const std::string& requested,
                                                         httplib::Response& res,
                                                         const std::string& route) {
  auto groups = RequestedLearners(requested);
  if (groups.ok()) return *groups;
  Refuse(res, route, groups.message());
  return std::nullopt;
}

// Has three outcomes: an error for unreadable text, a success holding nothing for empty text (no
// budget asked for), and a success holding a budget. Callers must check ok() before looking at the
// inner optional.
kova::Result<std::optional<base::TimeBudget>> ParseTimeBudget(const std::string& text) {
  if (text.empty()) return std::optional<base::TimeBudget>();
  constexpr double kMostSeconds = 1e9;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would refuse a good number.
  errno = 0;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod alone is too lenient, so each test closes one gap. "90" and "1e3" pass; "90s" stops
  // before the end, "1e999" sets errno, "nan" is not finite, and " 5" and "0x10" are forms strtod
  // would take. Reading text[0] is fine because empty text returned earlier.
  if (errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(seconds) &&
      seconds > 0 && seconds <= kMostSeconds && !std::isspace(static_cast<unsigned char>(text[0])) &&
      text.find_first_of("xX") == std::string::npos) {  // plain decimal: no hexadecimal
    return std::optional<base::TimeBudget>(base::TimeBudget::From(seconds));
  }
  return kova::MakeError("timebudget must be a number of seconds above 0 and at most 1000000000 (got " +
                         text + ")");
}

// Writes budget only on success; after a refusal it keeps the caller's value and res holds the 400
// answer.
bool ReadTimeBudget(const std::string& text, std::optional<base::TimeBudget>& budget,
                    httplib::Response& res, const std::string& route) {
  auto parsed = ParseTimeBudget(text);
  if (!parsed.ok()) return Refuse(res, route, parsed.message());
  budget = *parsed;
  return true;
}

kova::Result<std::optional<uint64_t>> ParseSeed(const std::string& text) {
  if (text.empty()) return std::optional<uint64_t>();
  // Nineteen digits are the most that always fit: 9999999999999999999 is below the 64-bit limit of
  // 18446744073709551615, so strtoull cannot overflow. The digit test also keeps out signs, since
  // strtoull would take "-1" and wrap it round.
  const bool digits = text.size() <= 19 && std::all_of(text.begin(), text.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  if (digits) return std::optional<uint64_t>(std::strtoull(text.c_str(), nullptr, 10));
  return kova::MakeError("seed must be a whole number of at most 19 digits (got " + text + ")");
}

// Builds the loading options from the request's texts. The seed must be parsed first, because the
// split seed is derived from it.
kova::Result<base::LoadOptions> ParseDataOptions(const std::string& idcolumn,
                                                 const std::string& ignore,
                                                 const std::string& split,
                                                 std::optional<uint64_t> seed) {
  base::LoadOptions opt;
  if (!idcolumn.empty()) opt.idcolumn = idcolumn;
  for (const std::string& name : kova::Split(ignore, ',')) {
    // Empty names are dropped, so "a,,b" ignores the columns a and b, and an empty text ignores
    // none.
    if (!name.empty()) opt.ignore.push_back(name);
  }
  auto kind = base::ParseSplit(split);
  if (!kind.ok()) return kind.error();
  opt.split = *kind;
  // The split's own stream, apart from the learners' streams the seed also draws.
  constexpr uint64_t kSplitStream = 0x9E3779B97F4A7C15ULL;
  // A tail split gets no seed. For the others a given seed repeats the same split, and as XOR with
  // a constant is one-to-one, different seeds give different split seeds. With no seed, each
  // request draws a new one.
  if (opt.split != base::SplitKind::kTail) {
    opt.split_seed = seed ? *seed ^ kSplitStream : kova::ProcessRandom().Uint64();
  }
  return opt;
}

// Like ReadTimeBudget, sets its output only on success. An empty text succeeds and leaves seed
// without a value, which ParseDataOptions takes as a request for a random split.
bool ReadSeed(const std::string& text, std::optional<uint64_t>& seed, httplib::Response& res,
              const std::string& route) {
  auto parsed = ParseSeed(text);
  if (!parsed.ok()) return Refuse(res, route, parsed.message());
  seed = *parsed;
  return true;
}

namespace {

// Headers that carry credentials; their values never reach the console.
bool IsCredentialHeader(const std::string& name) {
  for (const char* secret :
       {"Authorization", "Cookie", "Proxy-Authorization", kova::kApiTokenHeader}) {
    // HTTP header names ignore case, so "authorization" has to match as well.
    if (kova::EqualFold(name, secret)) return true;
  }
  return false;
}

// Renders the request as one console line. The body is given by its size only, and credential
// headers keep their name but show REDACTED for their value.
std::string DumpRequest(const Request& req) {
  std::ostringstream os;
  os << "&{Method:" << req.method << " URL:" << req.target << " Proto:" << req.version
     << " Header:map[";
  bool first = true;
  for (const auto& [k, v] : req.headers) {
    // These four entries hold connection details and are left out of the header map; the remote
    // address and port are printed at the end from the request's own fields.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    if (!first) os << ' ';
    first = false;
    os << k << ":[" << (IsCredentialHeader(k) ? "REDACTED" : v) << "]";
  }
  os << "] ContentLength:" << req.body.size() << " RemoteAddr:" << req.remote_addr << ":"
     << req.remote_port << " RequestURI:" << req.target << "}";
  std::string s = os.str();
  // Done on the finished text so that it covers every field: a line break in a target or header
  // value would otherwise split the entry in two.
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

// Checks all parameters, trains within the request, and answers with the echoed parameters
// followed by the record or an error text.
void RouteHandlers::training(const Request& req, Response& res) {
  kova::log::Info("training");
  kova::log::Out("HTTP Request:  " + DumpRequest(req) + "\n");

  std::string filename, depvar, remote, credsfile, metric_text, learners, budget_text, seed_text,
      idcolumn, ignore, split;
  int64_t modelruns = 0, classify = 0, deploy = 0;
  if (!Decode(req, res,
              {{"csvfile", &filename},
               {"depvar", &depvar},
               {"modelruns", &modelruns},
               {"classify", &classify},
               {"deploy", &deploy},
               {"kovaremoterootpath", &remote},
               {"credsfile", &credsfile},
               {"metric", &metric_text},
               {"learners", &learners},
               {"timebudget", &budget_text},
               {"seed", &seed_text},
               {"idcolumn", &idcolumn},
               {"ignore", &ignore},
               {"split", &split}})) {
    return;
  }
  // An unknown choice metric, learner group or a bad budget or seed is refused before any work.
  auto metric = ChoiceMetric(metric_text, classify != 0, res, "training");
  if (!metric) return;
  auto groups = LearnerGroupsFor(learners, res, "training");
  if (!groups) return;
  std::optional<base::TimeBudget> budget;
  if (!ReadTimeBudget(budget_text, budget, res, "training")) return;
  std::optional<uint64_t> seed;
  if (!ReadSeed(seed_text, seed, res, "training")) return;
  // Comes after ReadSeed because a split that is not a tail split derives its seed from the
  // request's.
  auto data = ParseDataOptions(idcolumn, ignore, split, seed);
  if (!data.ok()) {
    Refuse(res, "training", data.message());
    return;
  }
  kova::json::Json echo;
  echo["Filename"] = filename;
  echo["Depvar"] = depvar;
  echo["Modelruns"] = modelruns;
  echo["Classify"] = classify;
  echo["Deploy"] = deploy;
  echo["Kovaremotepath"] = remote;
  echo["Credsfile"] = credsfile;
  // The echo ends with a newline and the outcome is appended after it, so the answer is two texts
  // in a row and not one JSON document.
  std::string body = kova::json::Dump(echo, -1, true) + "\n";

  TrainingWatch watch(jobs(), classify != 0 ? "classification" : "training", filename, depvar);
  metrics::Trainings::Scope counted(serving().trainings);
  // The run keeps a pointer to watch, so watch must stay alive until the driver returns. The one
  // seed serves the learners here and, mixed with a constant, the split in data.
  const TrainingRun run{&watch, BudgetOf(budget), seed};
  base::DriverResult r =
      classify != 0 ? dotraininglogistic(filename, depvar, static_cast<int>(modelruns),
                                         static_cast<int>(deploy), remote, credsfile, *metric,
                                         *groups, *data, run)
                    : doallxptraining(filename, depvar, static_cast<int>(modelruns),
                                      static_cast<int>(deploy), remote, credsfile, 0, *metric,
                                      *groups, *data, run);
  // Both closing calls run on success and on failure alike, before the answer is written, so the
  // counter and the watch learn the outcome either way.
  counted.Finish(r.status.ok());
  watch.Finish(r);
  if (r.status.ok()) {
    body += r.json;
  } else {
    // A failed training leaves res.status as it was, unlike a refused parameter, which sets 400;
    // the failure shows in the text after the echo.
    body += "{Error: " + r.status.message() + "}";
  }
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace service
