// Watches one training for the jobs list and the leaderboard; the route hands it
// to the training it starts.
#pragma once

#include <memory>
#include <string>

#include "base/driver.h"
#include "base/observer.h"
#include "jobs/jobs.h"
#include "leaderboard/leaderboard.h"

namespace service {

class TrainingWatch : public base::TrainingObserver {
 public:
  TrainingWatch(jobs::JobRegistry& registry, const std::string& kind, const std::string& file,
                const std::string& depvar);
  // For a job registered earlier on another thread.
  explicit TrainingWatch(std::shared_ptr<jobs::Job> job);

  void TrainingStarted(const base::Dataset& data, bool classify, int learners) override;
  void LearnerStarted(const std::string& suffix, int index, int count) override;
  void RunStarted(int run, int runs) override;
  void LearnerFinished(const base::LearnerOutcome& outcome) override;
  bool CancelRequested() override;

  // A committed training keeps its leaderboard; every training leaves the running list.
  void Finish(const base::DriverResult& result);
  int64_t job_id() const { return job_->id(); }

 private:
  std::shared_ptr<jobs::Job> job_;
  leaderboard::Collector board_;
};

}  // namespace service
