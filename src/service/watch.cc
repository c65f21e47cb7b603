/*
 * Passes the events of one training on to its job and to a leaderboard collector. Starts of
 * learners and runs go to the job alone, while the training's start and each learner's outcome go
 * to both. Finish is called last, with the driver's result.
 */
#include "service/watch.h"

#include "common/log.h"

namespace service {

TrainingWatch::TrainingWatch(jobs::JobRegistry& registry, const std::string& kind,
                             const std::string& file, const std::string& depvar)
    : job_(registry.Start(kind, file, depvar)) {}

TrainingWatch::TrainingWatch(std::shared_ptr<jobs::Job> job) : job_(std::move(job)) {}

void TrainingWatch::TrainingStarted(const base::Dataset& data, bool classify, int learners) {
  job_->TrainingStarted(data, classify, learners);
  board_.TrainingStarted(data, classify, learners);
}

void TrainingWatch::LearnerStarted(const std::string& suffix, int index, int count) {
  job_->LearnerStarted(suffix, index, count);
}

void TrainingWatch::RunStarted(int run, int runs) { job_->RunStarted(run, runs); }

void TrainingWatch::LearnerFinished(const base::LearnerOutcome& outcome) {
  job_->LearnerFinished(outcome);
  board_.LearnerFinished(outcome);
}

bool TrainingWatch::CancelRequested() { return job_->CancelRequested(); }

void TrainingWatch::Finish(const base::DriverResult& result) {
  if (result.status.ok()) {
    auto board = leaderboard::ToJson(result.algokey, result.model_key, board_.classify(),
                                     board_.Entries(), result.metric, result.learners);
    // A leaderboard that cannot be saved is only logged; the job still finishes with the
    // training's own status.
    if (auto st = leaderboard::Save(result.algokey, board); !st.ok()) {
      kova::log::Warn("leaderboard - " + st.message());
    }
  }
  // Comes after the save, so the leaderboard has been written or given up by the time the job is
  // finished.
  job_->Finish(result.status, result.algokey);
}

}  // namespace service
