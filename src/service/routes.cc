/*
 * Binds the service's URL paths to RouteHandlers methods on an httplib server and tells which
 * paths count as long. A request to a path of the main table passes the preflight test, then runs
 * its handler, and its route, status and elapsed time go to the store's serving object; bodies are
 * collected first for the methods that carry one. The other paths skip that timing and answer a
 * single method, GET or POST. The lambdas keep a reference to the store, so it must outlive the
 * server.
 */
#include <chrono>
#include <functional>

#include "common/json.h"
#include "console/assets.h"
#include "service/route_handlers.h"
#include "service/query.h"

namespace service {
namespace {

// A browser's preflight only asks which cross-origin requests are allowed: it gets
// the headers and no work is done.
bool AnswerPreflight(const Request& req, Response& res) {
  // An OPTIONS request without Access-Control-Request-Method is no preflight: false sends it on to
  // the route's handler like the other methods.
  if (req.method != "OPTIONS" || !req.has_header("Access-Control-Request-Method")) return false;
  setCors(res);
  res.status = 204;
  return true;
}

// Reads the body ourselves: the HTTP library caps form-encoded bodies it reads at
// 8 KB, which a model with many inputs exceeds. The server's payload limit still holds.
Request WithBody(const Request& req, const httplib::ContentReader& content_reader) {
  Request copy = req;
  auto append = [&copy](const char* data, size_t n) {
    copy.body.append(data, n);
    return true;
  };
  // httplib delivers multipart bodies through the two-callback form of the reader and other bodies
  // through the one-callback form, so the branch must match the request. Returning true from a
  // callback means keep reading.
  if (req.is_multipart_form_data()) {
    // No route reads multipart fields; drain them.
    content_reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, size_t) { return true; });
  } else {
    content_reader(append);
  }
  return copy;
}

// Exact paths only: escape the regex so "." and friends match themselves.
std::string ExactPattern(const char* path) {
  std::string pattern;
  for (const char* p = path; *p; ++p) {
    // Puts a backslash before each character that has a meaning in a regex: "/a.b" becomes "/a\.b"
    // and no longer matches "/axb". httplib matches the pattern against the whole path, so no
    // anchors are added.
    if (std::string("\\^$.|?*+()[]{}").find(*p) != std::string::npos) pattern += '\\';
    pattern += *p;
  }
  return pattern;
}

}  // namespace

void RegisterRoutes(httplib::Server& server, RouteHandlers& store) {
  using Handler = void (RouteHandlers::*)(const Request&, Response&);
  const std::pair<const char*, Handler> table[] = {
      {kRouteTraining, &RouteHandlers::training},
      {kRouteSarvopredict, &RouteHandlers::sarvopredict},
      {kRouteAlgoinfo, &RouteHandlers::algoinfo},
      {kRouteMovetodeploy, &RouteHandlers::movetodeploy},
      {kRouteGetalgokeys, &RouteHandlers::getalgokeys},
      {kRouteOrveltraining, &RouteHandlers::orveltraining},
      {kRouteKovaoptimize, &RouteHandlers::kovaoptimizer},
      {kRouteAnomalyTrain, &RouteHandlers::orvelanomalytrainkova},
      {kRouteAnomalyPredict, &RouteHandlers::orvelanomalypredictkova},
      {kRouteSarvopredictBatch, &RouteHandlers::sarvopredictbatch},
      {kRouteHealth, &RouteHandlers::health},
      {kRouteMetrics, &RouteHandlers::metrics},
  };
  for (const auto& [path, fn] : table) {
    const std::string pattern = ExactPattern(path);
    // The lambda stays in the server after this loop has ended, so it owns a copy of the member
    // pointer and of the path; the store alone is held by reference.
    auto h = [&store, fn = fn, route = std::string(path)](const Request& req, Response& res) {
      const auto start = std::chrono::steady_clock::now();
      if (!AnswerPreflight(req, res)) (store.*fn)(req, res);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // A handler that set no status answers 200.
      store.serving().ObserveRequest(route, res.status == -1 ? 200 : res.status, took.count());
    };
    auto with_body = [h](const Request& req, Response& res,
                         const httplib::ContentReader& content_reader) {
      h(WithBody(req, content_reader), res);
    };
    server.Get(pattern, h);
    server.Post(pattern, with_body);
    server.Put(pattern, with_body);
    server.Delete(pattern, with_body);
    server.Options(pattern, h);
    server.Patch(pattern, with_body);
  }
  const std::pair<const char*, Handler> reads[] = {
      {kRouteJobs, &RouteHandlers::jobslist},
      {kRouteLeaderboard, &RouteHandlers::leaderboardget},
      {kRouteModels, &RouteHandlers::modelslist},
      {kRouteExplain, &RouteHandlers::explainget},
  };
  for (const auto& [path, fn] : reads) {
    server.Get(ExactPattern(path),
               [&store, fn = fn](const Request& req, Response& res) { (store.*fn)(req, res); });
  }
  auto page = [](const Request& req, Response& res) {
    console::Asset a;
    if (!console::FindAsset(req.path, &a)) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(a.body, a.content_type);
  };
  server.Get("/", page);
  for (const auto& f : console::EmbeddedFiles()) server.Get(ExactPattern(f.path), page);
  const std::pair<const char*, Handler> changes[] = {
      {kRouteJobsCancel, &RouteHandlers::jobscancel},
      {kRouteConsoleTrain, &RouteHandlers::consoletrain},
      {kRouteConsoleDeploy, &RouteHandlers::consoledeploy},
  };
  for (const auto& [path, fn] : changes) {
    server.Post(ExactPattern(path), [&store, fn = fn](const Request& req, Response& res) {
      // Tests that the header is present, not what it holds. An HTML form cannot add a header of
      // its own, so a plain form post from another site ends here with 403 before the handler
      // runs.
      if (!req.has_header(kConsoleHeader)) {
        res.status = 403;
        res.set_content(kova::json::ErrorObject(std::string("missing header ") + kConsoleHeader),
                        "application/json");
        return;
      }
      (store.*fn)(req, res);
    });
  }
}

// Compares the complete path, so one that merely begins with a listed route gives false. Main
// passes this function to the front, and a new slow route has to be added here as well as to the
// table above.
bool IsLongRoute(const std::string& path) {
  for (const char* route : {kRouteTraining, kRouteOrveltraining, kRouteKovaoptimize,
                            kRouteMovetodeploy, kRouteAnomalyTrain, kRouteAnomalyPredict}) {
    if (path == route) return true;
  }
  return false;
}

}  // namespace service
