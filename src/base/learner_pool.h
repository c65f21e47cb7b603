// The learners of one training, trained at once on a few threads and handed back
// in table order as if they had run one after another.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/learner.h"
#include "base/observer.h"
#include "base/training_context.h"

namespace base {

// Setting: how many learners of one training train at once (default: the machine's
// cores; 1 trains them one after another on the request's thread).
inline constexpr const char* kTrainingThreadsEnv = "KOVA_TRAINING_THREADS";
int TrainingThreads();

struct LearnerJob {
  std::string suffix;  // shown to the observer
  std::function<TrainResult(const TrainingContext& context)> train;
};

struct LearnerDone {
  TrainResult result;
  double fit_seconds = 0;
};

// Trains every job, each with random streams of its own seeded from `context`'s in
// job order before any starts (so the draws do not depend on `threads`), on up to
// `threads` threads that share `context`'s observer and time budget; each job sees its share of the budget as it starts (TimeBudget::ShareFor
// with the jobs yet to start), and whenever a job ends those still running get their
// share of what is left again (only ever a later deadline). In job order the calling
// thread announces job i to the observer (LearnerStarted), waits for it, writes the
// console lines it printed and hands it to `finished`; false from `finished` ends the
// training: jobs not yet begun are skipped and those under way stop at their next run
// boundary. Returns once no job
// runs any more; nothing thrown by a job leaves its thread (it becomes its error).
// The jobs see the threads they leave over (fewer jobs than threads, workers out of
// jobs; `threads` - 1 in turn) as free ThreadSlots for their own runs (MakeRuns),
// so a training keeps to `threads` threads in all.
void TrainLearners(const TrainingContext& context, const std::vector<LearnerJob>& jobs, int threads,
                   const std::function<bool(size_t index, LearnerDone& done)>& finished);

// The log line naming the runs a learner made under a time budget ("<suffix> made 3
// of 10 runs in the time budget"); empty without one.
std::string BudgetRunsLine(const TimeBudget* budget, const std::string& suffix, int made, int asked);

// What a driver does with each trained learner before judging it: logs the runs it
// made under `context`'s time budget (through `log_line`) and tells its observer the
// outcome with the test-row predictions `predict` makes of its sealed model. Returns
// those predictions for the choice to reuse (empty when nobody watched or it failed).
std::vector<double> ReportLearner(const TrainingContext& context, const std::string& suffix,
                                  const TrainResult& result, int modelruns, double fit_seconds,
                                  const std::function<void(const std::string&)>& log_line,
                                  const std::function<std::vector<double>()>& predict);

}  // namespace base
