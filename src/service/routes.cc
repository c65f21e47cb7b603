#include <chrono>
#include <functional>

#include "service/counter_store.h"
#include "service/query.h"

namespace service {
namespace {

// A browser's preflight only asks which cross-origin requests are allowed: it gets
// the headers and no work is done.
bool AnswerPreflight(const Request& req, Response& res) {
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
  if (req.is_multipart_form_data()) {
    // No route reads multipart fields; drain them.
    content_reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, size_t) { return true; });
  } else {
    content_reader(append);
  }
  return copy;
}

}  // namespace

void RegisterRoutes(httplib::Server& server, CounterStore& store) {
  using Handler = void (CounterStore::*)(const Request&, Response&);
  const std::pair<const char*, Handler> table[] = {
      {kRouteTraining, &CounterStore::training},
      {kRouteSarvopredict, &CounterStore::sarvopredict},
      {kRouteAlgoinfo, &CounterStore::algoinfo},
      {kRouteMovetodeploy, &CounterStore::movetodeploy},
      {kRouteGetalgokeys, &CounterStore::getalgokeys},
      {kRouteOrveltraining, &CounterStore::orveltraining},
      {kRouteKovaoptimize, &CounterStore::kovaoptimizer},
      {kRouteAnomalyTrain, &CounterStore::orvelanomalytrainkova},
      {kRouteAnomalyPredict, &CounterStore::orvelanomalypredictkova},
      {kRouteSarvopredictBatch, &CounterStore::sarvopredictbatch},
      {kRouteHealth, &CounterStore::health},
      {kRouteMetrics, &CounterStore::metrics},
  };
  for (const auto& [path, fn] : table) {
    // Exact paths only: escape the regex so "." and friends match themselves.
    std::string pattern;
    for (const char* p = path; *p; ++p) {
      if (std::string("\\^$.|?*+()[]{}").find(*p) != std::string::npos) pattern += '\\';
      pattern += *p;
    }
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
}

bool IsLongRoute(const std::string& path) {
  for (const char* route : {kRouteTraining, kRouteOrveltraining, kRouteKovaoptimize,
                            kRouteMovetodeploy, kRouteAnomalyTrain, kRouteAnomalyPredict}) {
    if (path == route) return true;
  }
  return false;
}

}  // namespace service
