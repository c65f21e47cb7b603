// The route handlers: one object whose operations answer the routes; it owns what
// they share (the serving caches and the jobs).
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/serving.h"
#include "common/json.h"
#include "jobs/jobs.h"
#include "modelcache/identity.h"

namespace service {

// Fixed texts of the routes.
inline constexpr const char* kRouteTraining = "/training";
inline constexpr const char* kRouteSarvopredict = "/sarvopredict";
inline constexpr const char* kRouteAlgoinfo = "/algoinfo";
inline constexpr const char* kRouteMovetodeploy = "/movetodeploy";
inline constexpr const char* kRouteGetalgokeys = "/getalgokeys";
inline constexpr const char* kRouteOrveltraining = "/orveltraining";
inline constexpr const char* kRouteKovaoptimize = "/kovaoptimize";
inline constexpr const char* kRouteAnomalyTrain = "/orvelanomalytrainkova";
inline constexpr const char* kRouteAnomalyPredict = "/orvelanomalypredictkova";
// Additions: many rows per request, liveness and the metrics.
inline constexpr const char* kRouteSarvopredictBatch = "/sarvopredictbatch";
inline constexpr const char* kRouteHealth = "/health";
inline constexpr const char* kRouteMetrics = "/metrics";
// Operator console additions.
inline constexpr const char* kRouteJobs = "/jobs";
inline constexpr const char* kRouteJobsCancel = "/jobs/cancel";
inline constexpr const char* kRouteLeaderboard = "/leaderboard";
inline constexpr const char* kRouteModels = "/models";
inline constexpr const char* kRouteExplain = "/explain";
inline constexpr const char* kRouteConsoleTrain = "/console/train";
inline constexpr const char* kRouteConsoleDeploy = "/console/deploy";
// State-changing console calls must carry this header: a cross-site page cannot
// set it without a preflight this service never grants.
inline constexpr const char* kConsoleHeader = "X-Kova-Console";

using Request = httplib::Request;
using Response = httplib::Response;

class RouteHandlers {
 public:
  RouteHandlers() : serving_(std::make_unique<Serving>()) {}

  jobs::JobRegistry& jobs() { return jobs_; }

  void training(const Request& req, Response& res);
  void sarvopredict(const Request& req, Response& res);
  void algoinfo(const Request& req, Response& res);
  void movetodeploy(const Request& req, Response& res);
  void getalgokeys(const Request& req, Response& res);
  void orveltraining(const Request& req, Response& res);
  void kovaoptimizer(const Request& req, Response& res);
  void orvelanomalytrainkova(const Request& req, Response& res);
  void orvelanomalypredictkova(const Request& req, Response& res);
  void sarvopredictbatch(const Request& req, Response& res);
  void health(const Request& req, Response& res);
  void metrics(const Request& req, Response& res);

  Serving& serving() { return *serving_; }
  void jobslist(const Request& req, Response& res);
  void jobscancel(const Request& req, Response& res);
  void leaderboardget(const Request& req, Response& res);
  void modelslist(const Request& req, Response& res);
  void explainget(const Request& req, Response& res);
  void consoletrain(const Request& req, Response& res);
  void consoledeploy(const Request& req, Response& res);

  // The JSON API ("/api/v1/..."); ApiRoutes lists them with their paths.
  void ApiOpenApi(const Request& req, Response& res);
  void ApiModels(const Request& req, Response& res);
  void ApiModel(const Request& req, Response& res);
  void ApiModelDelete(const Request& req, Response& res);
  void ApiModelExport(const Request& req, Response& res);
  void ApiModelVersions(const Request& req, Response& res);
  void ApiModelPromote(const Request& req, Response& res);
  void ApiPredict(const Request& req, Response& res);
  void ApiTrainingStart(const Request& req, Response& res);
  void ApiTraining(const Request& req, Response& res);
  void ApiTrainingCancel(const Request& req, Response& res);
  void ApiTrainingEvents(const Request& req, Response& res);

  // Runs a task on the long-work threads; false when none can take it. Without
  // one, trainings of the JSON API answer 503.
  using LongRunner = std::function<bool(std::function<void()>)>;
  void set_long_runner(LongRunner runner) { long_runner_ = std::move(runner); }

 private:
  void AnswerBatch(const Request& req, Response& res);
  bool TrainingRuns(const std::string& name);

  std::unique_ptr<Serving> serving_;
  // Explanations by model, with the files they were made from.
  struct ExplanationSource {
    std::string record;
    std::optional<modelcache::FileIdentity> model, test_rows;
    bool operator==(const ExplanationSource&) const = default;
  };
  static constexpr size_t kKeptExplanations = 256;
  std::mutex explanations_mu_;
  std::map<std::string, std::pair<ExplanationSource, std::string>> explanations_;
  jobs::JobRegistry jobs_;  // running and recent trainings
  LongRunner long_runner_;
  std::mutex api_mu_;
  // Models the JSON API is training now, with their jobs: a job cancelled before it
  // started shows cancelled at once and no longer holds its name.
  std::vector<std::pair<std::string, std::shared_ptr<jobs::Job>>> api_training_;
  bool NameBusyLocked(const std::string& name) const;
  void ReleaseNameLocked(const std::shared_ptr<jobs::Job>& job);
  std::map<int64_t, std::string> api_names_;  // the model name of each JSON API training
  std::map<int64_t, int> api_versions_;       // the version a finished one committed
  // What GET /api/v1/trainings/{id} answers for the job.
  kova::json::Json ApiTrainingState(const jobs::JobView& v);
};

// One route of the JSON API: method, path ("{name}" one path segment), handler and
// whether it changes stored state (trainings, deletions) as opposed to reading or
// computing only.
struct ApiRoute {
  const char* method;
  const char* path;
  void (RouteHandlers::*handler)(const Request&, Response&);
  bool changes_state;
};
const std::vector<ApiRoute>& ApiRoutes();

// The regular expression a route path is registered with.
std::string ApiPattern(const std::string& path);

// Whether `method` on `path` is a JSON API route that changes state.
bool ApiChangesState(const std::string& method, const std::string& path);

// Registers ApiRoutes on the server, each timed and counted for "/metrics".
void RegisterApiRoutes(httplib::Server& server, RouteHandlers& store);

// For the server's error handler: an "/api/v1/" answer the library made itself (no
// route, body too large) gets the API's JSON error body. False for other paths.
bool AnswerApiError(const Request& req, Response& res);

// The OpenAPI 3 document of the JSON API, compiled in.
const char* OpenApiDocument();

// The model record "/algoinfo" answers for `algokey`, its error texts and log
// lines included; the optimiser reads records through it too.
std::string AlgoinfoRecord(const std::string& algokey, int usedeploy);

// Routes whose work may take minutes (trainings, optimisations, deployments, reads
// of Kafka topics): they run on workers of their own so quick requests never wait.
bool IsLongRoute(const std::string& path);

// Registers the routes on the server, any method, exact paths, each timed and
// counted for "/metrics".
// Registers the nine routes on the server, any method, exact paths, then the
// console's routes (reads on GET, changes on POST only).
void RegisterRoutes(httplib::Server& server, RouteHandlers& store);

}  // namespace service
