// What the serving routes share beyond the handlers: the model and description
// caches, and the figures "/metrics" shows.
#pragma once

#include <string>

#include "metrics/metrics.h"
#include "modelcache/modelcache.h"

namespace service {

class Serving {
 public:
  Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  modelcache::Caches caches;
  metrics::Registry registry;
  metrics::Trainings trainings{registry};

  // Counts one request of `route` by its final status and records its latency.
  void ObserveRequest(const std::string& route, int status, double seconds);
};

}  // namespace service
