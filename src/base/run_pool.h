// The runs of one learner, made at once on a few threads and handed back as if
// made one after another.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "base/training_context.h"

namespace base {

// Told when a training's slot comes free (ThreadSlots::Watch).
class SlotWatcher {
 public:
  virtual void SlotFreed() = 0;

 protected:
  ~SlotWatcher() = default;
};

// The threads a training may still start beside those already working for it.
// Learners trained at once and the runs of each share one count, so a training
// keeps to its TrainingThreads() whichever way it spreads them.
class ThreadSlots {
 public:
  explicit ThreadSlots(int free) : free_(free) {}
  ThreadSlots(const ThreadSlots&) = delete;
  ThreadSlots& operator=(const ThreadSlots&) = delete;
  // True: one more thread may start; Give() hands the slot back once it ends.
  bool TryTake();
  // Also tells the watchers, so runs waiting for a thread get one at once rather
  // than when a run of theirs ends. The caller holds no lock a watcher takes.
  void Give(int n = 1);
  // A slot taken and not used after all: back without telling anyone.
  void Untake() { free_.fetch_add(1); }
  // Takes one back whether or not it is free: a lent thread returning to work while
  // others use its slot leaves the count below zero until one of them ends.
  void TakeBack() { free_.fetch_sub(1); }
  int Free() const { return free_.load(); }
  // SlotFreed runs on the giving thread until Unwatch, which waits for a call under way.
  void Watch(SlotWatcher* watcher);
  void Unwatch(SlotWatcher* watcher);

 private:
  std::atomic<int> free_;
  std::mutex mu_;  // the watchers
  std::vector<SlotWatcher*> watchers_;
};

struct RunsMade {
  int started = 0;         // runs begun (and finished)
  bool cancelled = false;  // a run boundary said the training was cancelled
};

// Makes runs 1..`runs` of a learner, `run(k, context)` making run k. Before any
// starts, one seed per run is drawn from `context`'s random stream in run order, and
// run k draws from streams of its own seeded with it (its context's Random() and
// SeedValue()): what a run makes does not depend on the threads. So a learner draws
// its runs' settings before calling this. Runs begin in order: run k not once the
// time budget is spent (BudgetSpent(k)) or a run boundary reports a cancel; runs
// under way finish. Up to `threads` runs at once, the calling thread
// making runs too; helper threads only as the training's free slots allow (without
// a training pool around, `threads` - 1 of them). The console lines of each run are
// written in run order on the calling thread. A run's exception is caught on its
// thread; once every run has ended, the first in run order is thrown again here.
// `threads` 1 makes the runs one after another on the calling thread.
using RunMaker = std::function<void(int run, const TrainingContext& context)>;
RunsMade MakeRuns(const TrainingContext& context, int runs, int threads, const RunMaker& run);
// The same with the runs started in the order of `start`, a permutation of 1..runs
// (the costliest first, so that a long run does not end the training alone on one
// thread); anything else, or a time budget in force, keeps run order, so that the
// runs a budget cuts off are always the last ones. Lines and the rethrown exception
// still go by run order.
RunsMade MakeRuns(const TrainingContext& context, int runs, int threads, const RunMaker& run,
                  std::vector<int> start);

}  // namespace base
