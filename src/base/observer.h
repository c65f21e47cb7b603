// What a training tells whoever watches it (progress pages, the leaderboard) and
// the one question it asks back: should it stop at the next run boundary.
#pragma once

#include <string>
#include <vector>

#include "base/dataset.h"
#include "common/result.h"

namespace base {

// One learner's part in a training.
struct LearnerOutcome {
  std::string suffix;              // "_jsongp", "_jsonlgt", ...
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

// The observer of the training on the calling thread while the scope lives.
// A thread slot rather than a parameter: the run loops sit deep inside every
// learner, and a training runs wholly on the thread of its request.
class ObserverScope {
 public:
  explicit ObserverScope(TrainingObserver* observer);
  ~ObserverScope();
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  TrainingObserver* previous_;
};

TrainingObserver* CurrentObserver();  // nullptr when nobody watches

// A learner calls this before each run (1-based). True: stop now, the training
// was cancelled; the learner then answers CancelledError() and seals nothing.
bool RunBoundary(int run, int runs);

// True when the watcher asked the training to stop.
bool CancelRequested();

// The error a cancelled training answers.
kova::Error CancelledError();
bool IsCancelled(const kova::Status& status);

}  // namespace base
