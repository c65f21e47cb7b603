// "/sarvopredict": one prediction from a stored model.
#include "service/counter_store.h"
#include "service/query.h"

namespace service {

void CounterStore::sarvopredict(const Request& req, Response& res) {
  setCors(res);
}

}  // namespace service
