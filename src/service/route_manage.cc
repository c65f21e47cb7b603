// Model management routes: list, describe and deploy stored models.
#include "service/counter_store.h"
#include "service/query.h"

namespace service {

void CounterStore::algoinfo(const Request& req, Response& res) {
  setCors(res);
  res.set_content("{Error: model management is not available yet}", "text/plain");
}

void CounterStore::movetodeploy(const Request& req, Response& res) {
  setCors(res);
  res.set_content("{Error: model management is not available yet}", "text/plain");
}

void CounterStore::getalgokeys(const Request& req, Response& res) {
  setCors(res);
  res.set_content("{Error: model management is not available yet}", "text/plain");
}

}  // namespace service
