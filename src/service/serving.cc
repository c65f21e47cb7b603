/*
 * Collects the figures the service exposes and records finished requests. The constructor hands
 * the registry callbacks that fetch cache and process figures when they are called, so nothing has
 * to push updates. ObserveRequest instead writes straight to a counter and a histogram in that
 * registry.
 */
#include "service/serving.h"

namespace service {
namespace {

constexpr const char* kRequests = "kova_http_requests_total";
constexpr const char* kLatency = "kova_http_request_duration_seconds";

}  // namespace

Serving::Serving() {
  struct CacheFigures {
    const char* prefix;
    std::function<modelcache::CacheStats()> read;
  };
  // These lambdas hold `this`, so they are valid only while the object stays at its address;
  // copying is deleted for the class.
  const CacheFigures caches_read[] = {
      {"kova_model_cache", [this] { return caches.models.stats(); }},
      {"kova_description_cache", [this] { return caches.descriptions.stats(); }},
  };
  for (const auto& c : caches_read) {
    const std::string p = c.prefix;
    // Copied out because the callbacks outlive `caches_read`; capturing `c` by reference would
    // dangle after the constructor returns.
    auto read = c.read;
    registry.AddReader(p + "_hits_total", "Lookups answered from memory.", "counter",
                       [read] { return static_cast<double>(read().hits); });
    registry.AddReader(p + "_misses_total", "Lookups that read the file.", "counter",
                       [read] { return static_cast<double>(read().misses); });
    registry.AddReader(p + "_bytes", "Memory charged to the kept entries.", "gauge",
                       [read] { return static_cast<double>(read().bytes); });
    registry.AddReader(p + "_entries", "Entries kept.", "gauge",
                       [read] { return static_cast<double>(read().entries); });
  }
  registry.AddReader("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                     [] { return metrics::ReadProcessFigures().resident_bytes; });
  registry.AddReader("process_threads", "Threads of the process.", "gauge",
                     [] { return metrics::ReadProcessFigures().threads; });
}

void Serving::ObserveRequest(const std::string& route, int status, double seconds) {
  // The same labels go to both metrics, so each latency series has a matching request count.
  const metrics::Labels labels = {{"route", route}, {"status", std::to_string(status)}};
  registry.GetCounter(kRequests, "HTTP requests by route and status.", labels).Inc();
  registry.GetHistogram(kLatency, "HTTP request latency by route and status.", labels,
                        metrics::LatencyBounds())
      .Observe(seconds);
}

}  // namespace service
