// What a training tells whoever watches it (progress pages, the leaderboard) and
// the one question it asks back: should it stop at the next run boundary.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "common/result.h"

namespace base {

// One learner's part in a training.
struct LearnerOutcome {
  std::string suffix;              // the learner's model key suffix
  std::string model_key;           // empty when it failed
  kova::Status status;             // why it failed
  double accuracy = -1;            // the score the driver chooses by
  int runs = 0;                    // runs made
  double fit_seconds = 0;
  std::vector<double> predictions; // on the test rows, in order; empty when it failed
};

class TrainingObserver {
 public:
  virtual ~TrainingObserver() = default;
  // `classify`: the classification driver. Test rows are data.XTest / data.YTest.
  virtual void TrainingStarted(const Dataset& /*data*/, bool /*classify*/, int /*learners*/) {}
  virtual void LearnerStarted(const std::string& /*suffix*/, int /*index*/, int /*count*/) {}
  virtual void RunStarted(int /*run*/, int /*runs*/) {}
  virtual void LearnerFinished(const LearnerOutcome& /*outcome*/) {}
  virtual bool CancelRequested() { return false; }
};

// The time a training may spend. Once it has passed, learners start no new run but
// seal the best of the runs they made; every learner makes its first run.
struct TimeBudget {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  std::chrono::steady_clock::time_point deadline;
  Clock clock;  // tests pass their own
  // A learner's share may be given a later deadline while it runs (steady_clock ticks
  // since its epoch), when learners beside it end early and leave it their time.
  const std::atomic<std::chrono::steady_clock::rep>* later = nullptr;

  // `seconds` from now on `clock`.
  static TimeBudget From(double seconds, Clock clock = std::chrono::steady_clock::now);
  bool Spent() const {
    const auto now = clock();
    if (now < deadline) return false;
    return later == nullptr ||
           now >= std::chrono::steady_clock::time_point(
                      std::chrono::steady_clock::duration(later->load(std::memory_order_relaxed)));
  }
  // The part of what is left that one learner starting now may spend, when
  // `learners_left` learners (this one among them) have yet to start on `threads`
  // threads: an even share, so the last learners in the table are not left with
  // nothing; what a learner leaves unspent goes to those after it.
  TimeBudget ShareFor(size_t learners_left, int threads) const;
};

// Runs begun by `sub_models` sub-models.
int RunsOf(size_t sub_models, int per_run);

// The error a cancelled training answers.
kova::Error CancelledError();
bool IsCancelled(const kova::Status& status);

}  // namespace base
