// The input optimiser route.
#include "service/counter_store.h"
#include "service/query.h"

namespace service {

void CounterStore::kovaoptimizer(const Request& req, Response& res) {
  setCors(res);
  res.set_content("{\"ERROR\":\"the optimiser is not available yet\"}", "application/json");
}

}  // namespace service
