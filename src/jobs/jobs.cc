/*
 * Tracks trainings from start to finish for display and cancellation. JobRegistry creates a Job
 * and shares ownership with the caller; observer callbacks update the job's view, Finish settles
 * its state, and View takes a copy with the times worked out, which ToJson turns into JSON. The
 * registry locks its own mutex first and then a job's, and a job never calls back into the
 * registry, so that order must stay.
 */
#include "jobs/jobs.h"

#include <algorithm>

namespace jobs {

const char* StateName(State s) {
  switch (s) {
    case State::kRunning: return "running";
    case State::kDone: return "done";
    case State::kFailed: return "failed";
    case State::kCancelled: return "cancelled";
  }
  return "unknown";
}

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Indexes and runs count from 1. Learner 2 of 4 in run 3 of 5 gives within = 2/5 = 0.4 and (1 +
// 0.4) / 4 = 0.35. Before the first learner starts the result is 0.
double Progress(int learner_index, int learner_count, int run, int runs) {
  if (learner_count <= 0 || learner_index <= 0) return 0;
  // The run under way is not finished yet: only the runs before it count.
  double within = runs > 0 ? std::clamp(static_cast<double>(run - 1) / runs, 0.0, 1.0) : 0;
  return std::clamp((learner_index - 1 + within) / learner_count, 0.0, 1.0);
}

// start_ calls clock_, so clock_ must stay declared before start_ in the class: members are
// initialised in declaration order.
Job::Job(int64_t id, std::string kind, std::string file, std::string depvar, Clock clock)
    : id_(id), clock_(std::move(clock)), start_(clock_()) {
  view_.id = id;
  view_.kind = std::move(kind);
  view_.file = std::move(file);
  view_.depvar = std::move(depvar);
  view_.started = kova::FormatRfc3339Nano(std::chrono::system_clock::now());
}

void Job::TrainingStarted(const base::Dataset&, bool, int learners) {
  std::lock_guard<std::mutex> lock(mu_);
  started_ = true;
  view_.learner_count = learners;
}

void Job::RequestCancel() {
  cancel_.store(true);
  std::lock_guard<std::mutex> lock(mu_);
  // After TrainingStarted only the flag is set here, and the state stays running until Finish is
  // called.
  if (!started_ && view_.state == State::kRunning) {
    view_.state = State::kCancelled;
    view_.error = base::CancelledError().message;
    finished_at_ = clock_();
  }
}

void Job::LearnerStarted(const std::string& suffix, int index, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.learner = suffix;
  view_.learner_index = index;
  view_.learner_count = count;
  // Zeroing the runs keeps the previous learner's run count out of the new learner's progress.
  view_.run = 0;
  view_.runs = 0;
}

void Job::RunStarted(int run, int runs) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.run = run;
  view_.runs = runs;
}

void Job::LearnerFinished(const base::LearnerOutcome&) {
  std::lock_guard<std::mutex> lock(mu_);
  view_.run = view_.runs;
}

void Job::Finish(const kova::Status& status, const std::string& algokey) {
  std::lock_guard<std::mutex> lock(mu_);
  finished_at_ = clock_();
  if (status.ok()) {
    view_.state = State::kDone;
    view_.algokey = algokey;
  } else {
    view_.state = base::IsCancelled(status) ? State::kCancelled : State::kFailed;
    view_.error = status.message();
  }
}

JobView Job::View() const {
  std::lock_guard<std::mutex> lock(mu_);
  JobView v = view_;
  v.cancel_requested = cancel_.load();
  // A negative finished_at_ means still running; once it is set, the elapsed time stands still.
  const double now = finished_at_ >= 0 ? finished_at_ : clock_();
  v.elapsed_s = std::max(0.0, now - start_);
  if (v.state != State::kRunning) {
    v.remaining_s = 0;
  } else {
    const double done = Progress(v.learner_index, v.learner_count, v.run, v.runs);
    // Assumes a steady pace: 70 s elapsed at 0.35 done leaves 70 * 0.65 / 0.35 = 130 s. With
    // nothing done there is no rate to project, hence -1.
    v.remaining_s = done > 0 ? v.elapsed_s * (1 - done) / done : -1;
  }
  return v;
}

JobRegistry::JobRegistry(Clock clock, size_t keep_finished)
    : clock_(std::move(clock)), keep_finished_(keep_finished) {}

std::shared_ptr<Job> JobRegistry::Start(const std::string& kind, const std::string& file,
                                        const std::string& depvar) {
  std::lock_guard<std::mutex> lock(mu_);
  auto job = std::make_shared<Job>(next_id_++, kind, file, depvar, clock_);
  jobs_.push_back(job);
  Prune();
  return job;
}

void JobRegistry::Prune() const {
  // Forget the oldest finished jobs beyond the ones kept; running ones always stay.
  size_t finished = 0;
  // Jobs finish without telling the registry, so they are counted afresh. With 20 kept and 22
  // finished, the two nearest the front go; a caller still holding the shared_ptr keeps its job
  // alive.
  for (const auto& j : jobs_) finished += j->View().state != State::kRunning ? 1 : 0;
  for (auto it = jobs_.begin(); it != jobs_.end() && finished > keep_finished_;) {
    if ((*it)->View().state != State::kRunning) {
      it = jobs_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

kova::Status JobRegistry::Cancel(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& j : jobs_) {
    if (j->id() != id) continue;
    if (j->View().state != State::kRunning) {
      return kova::MakeError("job " + std::to_string(id) + " has already finished");
    }
    j->RequestCancel();
    return kova::Status::Ok();
  }
  return kova::MakeError("no job " + std::to_string(id));
}

std::vector<JobView> JobRegistry::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  Prune();
  std::vector<JobView> out;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) out.push_back((*it)->View());
  return out;
}

kova::json::Json ToJson(const JobView& v) {
  kova::json::Json j;
  j["Id"] = v.id;
  j["Kind"] = v.kind;
  j["File"] = v.file;
  j["Depvar"] = v.depvar;
  j["State"] = StateName(v.state);
  j["CancelRequested"] = v.cancel_requested;
  j["Started"] = v.started;
  j["Learner"] = v.learner;
  j["LearnerIndex"] = v.learner_index;
  j["LearnerCount"] = v.learner_count;
  j["Run"] = v.run;
  j["Runs"] = v.runs;
  // Progress leaves out the current run, so a single learner at run 5 of 5 gives 0.8; a done job
  // is therefore reported as 1.0 directly.
  j["Progress"] = v.state == State::kDone
                      ? 1.0
                      : Progress(v.learner_index, v.learner_count, v.run, v.runs);
  j["ElapsedSeconds"] = v.elapsed_s;
  j["RemainingSeconds"] = v.remaining_s;
  j["Algokey"] = v.algokey;
  j["Error"] = v.error;
  return j;
}

kova::json::Json JobRegistry::ToJson() const {
  kova::json::Json arr = kova::json::Json::array();
  for (const auto& v : List()) arr.push_back(jobs::ToJson(v));
  kova::json::Json j;
  j["Jobs"] = arr;
  return j;
}

}  // namespace jobs
