// What one learner or run of a training works with, handed down explicitly: the
// training's observer (progress, cancel), its time budget, the threads it may still
// start and the random streams of this learner or run.
#pragma once

#include <cstdint>

#include "base/observer.h"
#include "common/random.h"

namespace base {

class ThreadSlots;

struct TrainingContext {
  TrainingObserver* observer = nullptr;  // nobody watches
  const TimeBudget* budget = nullptr;    // no time budget
  ThreadSlots* slots = nullptr;          // no training pool around
  kova::RandomStreams* random = nullptr; // the process-wide source, seeds from the clock

  kova::SharedRng& Random() const { return random != nullptr ? random->draws() : kova::ProcessRandom(); }
  int64_t SeedValue() const { return random != nullptr ? random->NextSeed() : kova::NowNanos(); }

  // A learner calls this before each run (1-based). True: stop now, the training
  // was cancelled; the learner then answers CancelledError() and seals nothing.
  bool RunBoundary(int run, int runs) const;
  // Before each run, ahead of RunBoundary. True: the time budget is spent and `run`
  // is not the first; the learner starts no more runs and seals the best it made.
  bool BudgetSpent(int run) const;
  // The same for learners whose runs are made of `per_run` sub-models numbered from
  // 1: only the first sub-model of a run may stop it.
  bool BudgetSpent(int sub_model, int per_run) const;
  // True once the time budget is spent, whatever the run: a long run checks it
  // between its steps (generations, rounds, epochs) and ends with its best so far.
  bool BudgetOver() const { return budget != nullptr && budget->Spent(); }
  bool CancelRequested() const { return observer != nullptr && observer->CancelRequested(); }
  // True when the training has a thread to spare right now (or no pool is around):
  // work that can split itself over threads, a search's evaluations, then does.
  bool ThreadToSpare() const;
};

}  // namespace base
