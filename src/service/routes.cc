#include <functional>

#include "service/counter_store.h"

namespace service {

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
  };
  for (const auto& [path, fn] : table) {
    // Exact paths only: escape the regex so "." and friends match themselves.
    std::string pattern;
    for (const char* p = path; *p; ++p) {
      if (std::string("\\^$.|?*+()[]{}").find(*p) != std::string::npos) pattern += '\\';
      pattern += *p;
    }
    auto h = [&store, fn = fn](const Request& req, Response& res) { (store.*fn)(req, res); };
    server.Get(pattern, h);
    server.Post(pattern, h);
    server.Put(pattern, h);
    server.Delete(pattern, h);
    server.Options(pattern, h);
    server.Patch(pattern, h);
  }
}

}  // namespace service
