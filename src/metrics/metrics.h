// Counters, gauges and histograms by name and labels, written in the Prometheus
// text exposition format (version 0.0.4). Updating a metric takes no lock; only
// finding one by name does, so hot paths keep the reference they got.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class Histogram {
 public:
  // `bounds`: upper bounds of the buckets, increasing; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, then +Inf
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_bits_{0};  // a double, added by compare-and-swap
};

// Request latencies from 100 microseconds to five minutes, in seconds.
std::vector<double> LatencyBounds();

class Registry {
 public:
  Counter& GetCounter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& GetGauge(const std::string& name, const std::string& help, const Labels& labels = {});
  Histogram& GetHistogram(const std::string& name, const std::string& help, const Labels& labels,
                          const std::vector<double>& bounds);
  // A value read when the metrics are written (sizes kept elsewhere, process figures).
  // `type` is "counter" or "gauge".
  void AddReader(const std::string& name, const std::string& help, const std::string& type,
                 std::function<double()> read, const Labels& labels = {});

  // Every family: "# HELP", "# TYPE", then its samples, in name order.
  std::string Render() const;

 private:
  struct Family {
    std::string help;
    std::string type;
    std::map<std::string, std::unique_ptr<Counter>> counters;  // by rendered labels
    std::map<std::string, std::unique_ptr<Gauge>> gauges;
    std::map<std::string, std::unique_ptr<Histogram>> histograms;
    std::map<std::string, std::function<double()>> readers;
  };
  Family& FamilyOf(const std::string& name, const std::string& help, const std::string& type);

  mutable std::mutex mu_;
  std::map<std::string, Family> families_;
};

// `{a="x",b="y"}` with the values escaped; empty for no labels.
std::string RenderLabels(const Labels& labels);

// Resident memory in bytes and the thread count of this process (0 when unknown).
struct ProcessFigures {
  double resident_bytes = 0;
  double threads = 0;
};
ProcessFigures ReadProcessFigures();

// The training figures the drivers and job runners report.
class Trainings {
 public:
  explicit Trainings(Registry& r);
  // Counts one training as running until Finish (or destruction, as failed).
  class Scope {
   public:
    explicit Scope(Trainings& t) : t_(&t) { t_->running_.Add(1); }
    ~Scope() { Finish(false); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    void Finish(bool ok) {
      if (t_ == nullptr) return;
      t_->running_.Add(-1);
      (ok ? t_->finished_ : t_->failed_).Inc();
      t_ = nullptr;
    }

   private:
    Trainings* t_;
  };

 private:
  Gauge& running_;
  Counter& finished_;
  Counter& failed_;
};

}  // namespace metrics
