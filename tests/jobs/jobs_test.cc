// Job progress, estimates, cancel requests and the recent-jobs window.
#include "jobs/jobs.h"

#include "base/training_context.h"

#include <gtest/gtest.h>

namespace {

// The lambda from fn() holds a pointer to this object and reads now at each call, so a test moves
// time by assigning now. The clock must therefore outlive the registry, which is why tests declare
// it first.
struct FakeClock {
  double now = 100;
  jobs::Clock fn() {
    return [this] { return now; };
  }
};

TEST(JobsTest, ProgressCountsFinishedRunsOnly) {
  struct Case {
    int learner, learners, run, runs;
    double want;
  };
  // The current run is not counted as finished: learner 1 of 4 in run 6 of 10 has 5 runs behind
  // it, so (0 + 5/10) / 4 = 0.125. Run 3 of 2 stands for a learner with both runs done, giving
  // exactly 1, and zero runs must not divide by zero.
  const Case cases[] = {
      {0, 5, 0, 0, 0},     {1, 4, 1, 10, 0},      {1, 4, 6, 10, 0.125},
      {3, 4, 1, 2, 0.5},   {4, 4, 3, 2, 1},       {2, 2, 0, 0, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(jobs::Progress(c.learner, c.learners, c.run, c.runs), c.want)
        << c.learner << "/" << c.learners << " " << c.run << "/" << c.runs;
  }
}

TEST(JobsTest, EstimateFollowsProgressAndStopsOnFinish) {
  FakeClock clock;
  jobs::JobRegistry reg(clock.fn());
  auto job = reg.Start("training", "a.csv", "y");
  EXPECT_EQ(job->View().remaining_s, -1);  // nothing known yet
  job->LearnerStarted("_jsonlgr", 1, 2);
  job->RunStarted(1, 4);
  clock.now += 10;
  job->RunStarted(3, 4);  // half of the first learner: a quarter done in 10 s
  auto v = job->View();
  EXPECT_DOUBLE_EQ(v.elapsed_s, 10);
  // A quarter took 10 s, so the other three quarters are expected to take 10 * 0.75 / 0.25 = 30 s.
  EXPECT_DOUBLE_EQ(v.remaining_s, 30);
  EXPECT_EQ(v.learner, "_jsonlgr");
  job->Finish(kova::Status::Ok(), "a_json");
  // Time goes on after Finish to show that the elapsed time is frozen at 10 s and not read from
  // the clock again.
  clock.now += 50;
  v = job->View();
  EXPECT_EQ(v.state, jobs::State::kDone);
  EXPECT_DOUBLE_EQ(v.elapsed_s, 10);
  EXPECT_EQ(v.remaining_s, 0);
  EXPECT_EQ(v.algokey, "a_json");
}

TEST(JobsTest, CancelFlagsRunningJobsOnly) {
  FakeClock clock;
  jobs::JobRegistry reg(clock.fn());
  auto a = reg.Start("training", "a.csv", "y");
  auto b = reg.Start("classification", "b.csv", "y");
  EXPECT_FALSE(a->CancelRequested());
  ASSERT_TRUE(reg.Cancel(a->id()).ok());
  EXPECT_TRUE(a->CancelRequested());
  EXPECT_FALSE(b->CancelRequested());
  // Cancel only raised the flag; the state becomes cancelled when the job's own work ends with
  // CancelledError.
  a->Finish(base::CancelledError(), "");
  EXPECT_EQ(a->View().state, jobs::State::kCancelled);
  EXPECT_FALSE(reg.Cancel(a->id()).ok());  // already over
  EXPECT_FALSE(reg.Cancel(99).ok());       // unknown
  b->Finish(kova::MakeError("No data"), "");
  EXPECT_EQ(b->View().state, jobs::State::kFailed);
  EXPECT_EQ(b->View().error, "No data");
  auto list = reg.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b->id());  // newest first
  auto j = reg.ToJson();
  EXPECT_EQ(j["Jobs"][1]["State"], "cancelled");
}

TEST(JobsTest, AJobCancelledBeforeItStartsShowsCancelledAtOnce) {
  FakeClock clock;
  jobs::JobRegistry reg(clock.fn());
  auto waiting = reg.Start("training", "a.csv", "y");  // behind another training of a.csv
  auto started = reg.Start("training", "b.csv", "y");
  // TrainingStarted is what separates the two jobs: without that call a cancel ends the job at
  // once, because no run boundary is near to notice the flag.
  started->TrainingStarted(base::Dataset{}, false, 5);
  clock.now += 3;
  ASSERT_TRUE(reg.Cancel(waiting->id()).ok());
  ASSERT_TRUE(reg.Cancel(started->id()).ok());
  clock.now += 60;  // the other training of a.csv ends only now
  EXPECT_EQ(waiting->View().state, jobs::State::kCancelled);
  // Elapsed time stops at the cancel, 3 s in, although the clock has moved 60 s further.
  EXPECT_DOUBLE_EQ(waiting->View().elapsed_s, 3);
  EXPECT_FALSE(reg.Cancel(waiting->id()).ok());
  // A started one stops at its next run boundary, and says so then.
  EXPECT_EQ(started->View().state, jobs::State::kRunning);
  EXPECT_TRUE(started->View().cancel_requested);
  // The late Finish of a job already shown as cancelled must leave that state alone.
  waiting->Finish(base::CancelledError(), "");
  EXPECT_EQ(waiting->View().state, jobs::State::kCancelled);
}

TEST(JobsTest, KeepsRunningJobsAndTheNewestFinished) {
  FakeClock clock;
  jobs::JobRegistry reg(clock.fn(), 2);
  auto running = reg.Start("training", "r.csv", "y");
  // Ids count up from 1, so the running job is 1 and these are 2 to 6. The limit of 2 applies to
  // finished jobs only: 6 and 5 stay, and job 1 stays despite being the oldest.
  for (int i = 0; i < 5; ++i) reg.Start("training", "f.csv", "y")->Finish(kova::Status::Ok(), "k");
  auto list = reg.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().id, running->id());
  EXPECT_EQ(list[0].id, 6);
  EXPECT_EQ(list[1].id, 5);
}

TEST(JobsTest, RunBoundaryAsksTheTrainingsObserver) {
  FakeClock clock;
  jobs::JobRegistry reg(clock.fn());
  auto job = reg.Start("training", "a.csv", "y");
  EXPECT_FALSE(base::TrainingContext{}.RunBoundary(1, 3));  // nobody watching
  const base::TrainingContext watched{.observer = job.get()};
  // One call does two things: it reports the run to the observer and returns whether a cancel was
  // requested.
  EXPECT_FALSE(watched.RunBoundary(2, 3));
  EXPECT_EQ(job->View().run, 2);
  job->RequestCancel();
  EXPECT_TRUE(watched.RunBoundary(3, 3));
  EXPECT_TRUE(watched.CancelRequested());
  EXPECT_FALSE(base::TrainingContext{}.CancelRequested());
  EXPECT_TRUE(base::IsCancelled(base::CancelledError()));
  EXPECT_FALSE(base::IsCancelled(kova::MakeError("other")));
}

}  // namespace
