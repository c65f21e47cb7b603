/*
 * Keeps counters, gauges, histograms and values read on demand, and renders them in the Prometheus
 * text format. The registry groups them into families by name and, within a family, by the
 * rendered label text; a getter creates an entry on first use and returns the same object later.
 * Getters and Render take the registry lock, while histogram updates use atomics alone. Process
 * figures are read from the Linux status file.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace metrics {
namespace {

std::string Number(double v) {
  // The exposition format spells these values NaN, +Inf and -Inf, whereas to_chars would write nan
  // and inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string EscapeHelp(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Unlike help text, a label value stands between double quotes, so a quote inside it is escaped as
// well.
std::string EscapeLabel(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Labels with one more pair ("le" of a bucket).
std::string WithLabel(const std::string& rendered, const std::string& name, const std::string& value) {
  std::string pair = name + "=\"" + EscapeLabel(value) + "\"";
  if (rendered.empty()) return "{" + pair + "}";
  // The closing brace is cut off and added again after the new pair: {a="1"} with le 0.5 becomes
  // {a="1",le="0.5"}.
  return rendered.substr(0, rendered.size() - 1) + "," + pair + "}";
}

}  // namespace

// The result doubles as the lookup key within a family and the pairs are not sorted, so callers
// must list the same labels in the same order to reach the same entry.
std::string RenderLabels(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ",";
    out += labels[i].first + "=\"" + EscapeLabel(labels[i].second) + "\"";
  }
  return out + "}";
}

// One bucket more than there are bounds, the last for values above them all. It is sized from
// bounds_ and not from the moved parameter, so bounds_ must be declared before buckets_ in the
// class.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::Observe(double v) {
  // Bounds must ascend, and a value equal to a bound falls into that bound's bucket: with {1, 5},
  // 1 goes to bucket 0, 3 to bucket 1 and 9 to bucket 2.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is a double kept as its bit pattern in an integer atomic. If another thread changes it
  // first, the failed exchange reloads old_bits and the addition is repeated, so no value is lost.
  uint64_t old_bits = sum_bits_.load(std::memory_order_relaxed);
  while (true) {
    double old_sum;
    std::memcpy(&old_sum, &old_bits, sizeof old_sum);
    double new_sum = old_sum + v;
    uint64_t new_bits;
    std::memcpy(&new_bits, &new_sum, sizeof new_bits);
    if (sum_bits_.compare_exchange_weak(old_bits, new_bits, std::memory_order_relaxed)) break;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  // Buckets store separate counts and are summed here: {2, 1, 4} reads as {2, 3, 7}. The sum is
  // loaded on its own, so during concurrent updates it can differ from the buckets by values in
  // flight.
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The +Inf bucket is the count, so a scrape never shows them apart.
  s.count = running;
  uint64_t bits = sum_bits_.load(std::memory_order_relaxed);
  std::memcpy(&s.sum, &bits, sizeof s.sum);
  return s;
}

std::vector<double> LatencyBounds() {
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
          0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60,   300};
}

// Callers hold mu_. The first call for a name fixes its help and type; later ones do not change
// them.
Registry::Family& Registry::FamilyOf(const std::string& name, const std::string& help,
                                     const std::string& type) {
  auto [it, fresh] = families_.try_emplace(name);
  if (fresh) {
    it->second.help = help;
    it->second.type = type;
  }
  return it->second;
}

Counter& Registry::GetCounter(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mu_);
  auto& slot = FamilyOf(name, help, "counter").counters[RenderLabels(labels)];
  // The entry is held by pointer, so the returned reference stays valid when the map grows and can
  // be used without the lock.
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

Gauge& Registry::GetGauge(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mu_);
  auto& slot = FamilyOf(name, help, "gauge").gauges[RenderLabels(labels)];
  if (!slot) slot = std::make_unique<Gauge>();
  return *slot;
}

Histogram& Registry::GetHistogram(const std::string& name, const std::string& help,
                                  const Labels& labels, const std::vector<double>& bounds) {
  std::lock_guard lock(mu_);
  auto& slot = FamilyOf(name, help, "histogram").histograms[RenderLabels(labels)];
  // The bounds count only at creation; a later call with other bounds gets the existing histogram.
  if (!slot) slot = std::make_unique<Histogram>(bounds);
  return *slot;
}

void Registry::AddReader(const std::string& name, const std::string& help, const std::string& type,
                         std::function<double()> read, const Labels& labels) {
  std::lock_guard lock(mu_);
  // A second reader with the same name and labels replaces the first. Render calls it with mu_
  // held, so it should be quick and must not call back into the registry.
  FamilyOf(name, help, type).readers[RenderLabels(labels)] = std::move(read);
}

std::string Registry::Render() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + " " + EscapeHelp(f.help) + "\n";
    out += "# TYPE " + name + " " + f.type + "\n";
    for (const auto& [labels, c] : f.counters) out += name + labels + " " + Number(c->Value()) + "\n";
    for (const auto& [labels, g] : f.gauges) out += name + labels + " " + Number(g->Value()) + "\n";
    for (const auto& [labels, read] : f.readers) out += name + labels + " " + Number(read()) + "\n";
    for (const auto& [labels, h] : f.histograms) {
      Histogram::Snapshot s = h->Read();
      for (size_t i = 0; i < s.bounds.size(); ++i) {
        out += name + "_bucket" + WithLabel(labels, "le", Number(s.bounds[i])) + " " +
               Number(static_cast<double>(s.cumulative[i])) + "\n";
      }
      out += name + "_bucket" + WithLabel(labels, "le", "+Inf") + " " +
             Number(static_cast<double>(s.count)) + "\n";
      out += name + "_sum" + labels + " " + Number(s.sum) + "\n";
      out += name + "_count" + labels + " " + Number(static_cast<double>(s.count)) + "\n";
    }
  }
  return out;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures p;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this figure in kB, so 2048 becomes 2097152 bytes. The offsets 6 and 8 skip
    // the prefixes, and atof skips the blanks after them. If the file cannot be opened, the
    // figures keep their initial values.
    if (line.rfind("VmRSS:", 0) == 0) p.resident_bytes = std::atof(line.c_str() + 6) * 1024;
    else if (line.rfind("Threads:", 0) == 0) p.threads = std::atof(line.c_str() + 8);
  }
  return p;
}

// Requesting the three metrics here registers them at once, so they are rendered even before the
// first training.
Trainings::Trainings(Registry& r)
    : running_(r.GetGauge("kova_trainings_running", "Trainings in progress.")),
      finished_(r.GetCounter("kova_trainings_finished_total", "Trainings that produced a model.")),
      failed_(r.GetCounter("kova_trainings_failed_total", "Trainings that ended with an error.")) {}

}  // namespace metrics
