// The route handlers: operations of one handler object that holds nothing they use.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "service/serving.h"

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

using Request = httplib::Request;
using Response = httplib::Response;

class CounterStore {
 public:
  CounterStore() : counters_{{"i", 0}, {"j", 0}}, serving_(std::make_unique<Serving>()) {}

  // Where the service listens; the optimiser calls its own "/algoinfo" there.
  void SetListenAddress(std::string host, int port) {
    host_ = std::move(host);
    port_ = port;
  }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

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

 private:
  std::map<std::string, int> counters_;  // never read or changed by a route
  std::unique_ptr<Serving> serving_;
  std::string host_ = "localhost";
  int port_ = 8000;
};

// Routes whose work may take minutes (trainings, optimisations, deployments, reads
// of Kafka topics): they run on workers of their own so quick requests never wait.
bool IsLongRoute(const std::string& path);

// Registers the routes on the server, any method, exact paths, each timed and
// counted for "/metrics".
void RegisterRoutes(httplib::Server& server, CounterStore& store);

}  // namespace service
