// Streaming anomaly detection routes.
#include "service/counter_store.h"
#include "service/query.h"

namespace service {

void CounterStore::orvelanomalytrainkova(const Request& req, Response& res) {
  setCors(res);
  res.set_content("{\"ERROR\":\"anomaly training is not available yet\"}", "application/json");
}

void CounterStore::orvelanomalypredictkova(const Request& req, Response& res) {
  setCors(res);
  res.set_content("{\"ERROR\":\"anomaly scoring is not available yet\"}", "application/json");
}

}  // namespace service
