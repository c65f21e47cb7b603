// Running and recent trainings, their progress and the requests to stop them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/observer.h"
#include "common/json.h"
#include "common/result.h"

namespace jobs {

enum class State { kRunning, kDone, kFailed, kCancelled };
const char* StateName(State s);

// Seconds on a steady clock; tests pass their own.
using Clock = std::function<double()>;
double SteadySeconds();

// What the jobs page shows of one training.
struct JobView {
  int64_t id = 0;
  std::string kind;    // "training", "classification", "orveltraining", ...
  std::string file;
  std::string depvar;
  State state = State::kRunning;
  bool cancel_requested = false;
  std::string started;  // wall-clock time, RFC 3339
  std::string learner;  // suffix of the learner at work
  int learner_index = 0, learner_count = 0;
  int run = 0, runs = 0;
  double elapsed_s = 0;
  double remaining_s = -1;  // unknown until the first run has finished
  std::string algokey;      // when done
  std::string error;        // when failed or cancelled
};

// One training as it runs: the driver reports to it, the cancel route flags it.
class Job : public base::TrainingObserver {
 public:
  Job(int64_t id, std::string kind, std::string file, std::string depvar, Clock clock);

  void TrainingStarted(const base::Dataset& data, bool classify, int learners) override;
  void LearnerStarted(const std::string& suffix, int index, int count) override;
  void RunStarted(int run, int runs) override;
  void LearnerFinished(const base::LearnerOutcome& outcome) override;
  bool CancelRequested() override { return cancel_.load(); }

  // Flags the job; one that has not started yet (it waits for a thread or for
  // another training of its key) stops before its first learner, so it shows as
  // cancelled at once.
  void RequestCancel();
  void Finish(const kova::Status& status, const std::string& algokey);
  int64_t id() const { return id_; }
  JobView View() const;

 private:
  mutable std::mutex mu_;
  const int64_t id_;
  const Clock clock_;
  const double start_;
  double finished_at_ = -1;
  bool started_ = false;
  std::atomic<bool> cancel_{false};
  JobView view_;
};

// Fraction of a training done: learners finished plus the share of the current
// one's runs, each learner counting the same.
double Progress(int learner_index, int learner_count, int run, int runs);

class JobRegistry {
 public:
  explicit JobRegistry(Clock clock = SteadySeconds, size_t keep_finished = 20);

  std::shared_ptr<Job> Start(const std::string& kind, const std::string& file,
                             const std::string& depvar);
  // Flags a running job; it stops at its next run boundary.
  kova::Status Cancel(int64_t id);
  std::vector<JobView> List() const;  // newest first
  kova::json::Json ToJson() const;

 private:
  mutable std::mutex mu_;
  Clock clock_;
  size_t keep_finished_;
  int64_t next_id_ = 1;
  void Prune() const;  // with mu_ held
  mutable std::deque<std::shared_ptr<Job>> jobs_;  // oldest first
};

kova::json::Json ToJson(const JobView& v);

}  // namespace jobs
