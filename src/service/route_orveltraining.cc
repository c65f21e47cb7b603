// Streaming training route.
#include "service/counter_store.h"
#include "service/query.h"

namespace service {

void CounterStore::orveltraining(const Request& req, Response& res) {
  setCors(res);
  res.set_content("{\"ERROR\":\"streaming training is not available yet\"}", "application/json");
}

}  // namespace service
