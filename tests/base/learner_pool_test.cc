// Learners trained at once: the same draws, results and console order as one after
// another, the observer and the time budget on the workers, faults kept as errors.
#include "base/learner_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/observer.h"
#include "common/log.h"
#include "common/random.h"

namespace base {
namespace {

using kova::log::ConsoleRecorder;

// A learner that draws, prints and passes run boundaries like the real ones.
LearnerJob Drawing(const std::string& suffix, int runs) {
  return {suffix, [suffix, runs](const TrainingContext& context) {
            TrainResult r;
            double sum = 0;
            int made = 0;
            for (int k = 1; k <= runs; ++k) {
              if (context.BudgetSpent(k)) break;
              if (context.RunBoundary(k, runs)) return TrainResult::Failed(CancelledError());
              made = k;
              const double v = context.Random().Float64();
              sum += v;
              kova::log::Info(suffix + " run " + std::to_string(k));
              // Reseeding from the learner's streams repeats too.
              kova::Rng local(context.SeedValue());
              sum += local.Float64();
            }
            r.model_key = "m" + suffix;
            r.accuracy = sum;
            r.runs_done = made;
            return r;
          }};
}

struct Outcome {
  std::vector<std::string> keys;
  std::vector<double> accuracies;
  std::vector<std::string> lines;
};

Outcome RunAll(const std::vector<LearnerJob>& jobs, int threads) {
  kova::RandomStreams seeded(7);
  Outcome out;
  ConsoleRecorder recorder;
  TrainLearners(TrainingContext{.random = &seeded}, jobs, threads, [&](size_t i, LearnerDone& d) {
    EXPECT_EQ(i, out.keys.size());
    kova::log::Info("finished " + std::to_string(i));
    out.keys.push_back(d.result.status.ok() ? d.result.model_key : d.result.status.message());
    out.accuracies.push_back(d.result.accuracy);
    EXPECT_GE(d.fit_seconds, 0);
    return true;
  });
  for (const auto& l : recorder.lines()) out.lines.push_back(l.text);
  return out;
}

TEST(LearnerPoolTest, AtOnceGivesWhatInTurnGives) {
  const std::vector<LearnerJob> jobs = {Drawing("_a", 3), Drawing("_b", 40), Drawing("_c", 1),
                                        Drawing("_d", 7)};
  const Outcome in_turn = RunAll(jobs, 1);
  ASSERT_EQ(in_turn.keys.size(), 4u);
  EXPECT_EQ(in_turn.keys[1], "m_b");
  EXPECT_NE(in_turn.accuracies[0], in_turn.accuracies[3]);
  // Each learner's lines stay together, then the driver's line for it, in table order.
  ASSERT_EQ(in_turn.lines.size(), 3u + 40 + 1 + 7 + 4);
  EXPECT_EQ(in_turn.lines[0], "_a run 1");
  EXPECT_EQ(in_turn.lines[3], "finished 0");
  EXPECT_EQ(in_turn.lines[4], "_b run 1");
  EXPECT_EQ(in_turn.lines.back(), "finished 3");
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    const Outcome at_once = RunAll(jobs, threads);
    EXPECT_EQ(at_once.keys, in_turn.keys);
    EXPECT_EQ(at_once.accuracies, in_turn.accuracies);
    EXPECT_EQ(at_once.lines, in_turn.lines);
  }
  // Another seed draws otherwise.
  kova::RandomStreams other_seed(8);
  double other = -1;
  TrainLearners(TrainingContext{.random = &other_seed}, {Drawing("_a", 3)}, 1, [&](size_t, LearnerDone& d) {
    other = d.result.accuracy;
    return true;
  });
  EXPECT_NE(other, in_turn.accuracies[0]);
}

TEST(LearnerPoolTest, AFaultBecomesTheLearnersError) {
  const std::vector<LearnerJob> jobs = {
      Drawing("_a", 2),
      {"_throws", [](const TrainingContext&) -> TrainResult { throw std::runtime_error("out of cheese"); }},
      {"_odd", [](const TrainingContext&) -> TrainResult { throw 42; }},
      Drawing("_d", 2)};
  for (int threads : {1, 2}) {
    const Outcome o = RunAll(jobs, threads);
    ASSERT_EQ(o.keys.size(), 4u);
    EXPECT_EQ(o.keys[0], "m_a");
    EXPECT_EQ(o.keys[1], "Error: the learner stopped: out of cheese");
    EXPECT_EQ(o.keys[2], "Error: the learner stopped on an unknown fault");
    EXPECT_EQ(o.keys[3], "m_d");
  }
}

// Records what the workers report and cancels once asked to.
class Watcher : public TrainingObserver {
 public:
  void LearnerStarted(const std::string& suffix, int index, int count) override {
    std::lock_guard lock(mu_);
    events.push_back("start " + suffix + " " + std::to_string(index) + "/" + std::to_string(count));
    current = suffix;
  }
  void RunStarted(int run, int runs) override {
    std::lock_guard lock(mu_);
    runs_seen.push_back(current + " " + std::to_string(run) + "/" + std::to_string(runs));
  }
  bool CancelRequested() override { return cancel.load(); }
  std::mutex mu_;
  std::vector<std::string> events, runs_seen;
  std::string current;
  std::atomic<bool> cancel{false};
};

TEST(LearnerPoolTest, ObserverSeesLearnersInOrderAndCancelReachesTheWorkers) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    Watcher watcher;
    // The second learner would run for ever: only a cancel ends it.
    const std::vector<LearnerJob> jobs = {Drawing("_a", 2), Drawing("_long", 1 << 30),
                                          Drawing("_c", 2)};
    std::vector<std::string> finished;
    TrainLearners(TrainingContext{.observer = &watcher}, jobs, threads, [&](size_t i, LearnerDone& d) {
      finished.push_back(d.result.status.ok() ? d.result.model_key : d.result.status.message());
      if (i == 0) watcher.cancel.store(true);
      return !watcher.cancel.load();
    });
    EXPECT_EQ(finished, std::vector<std::string>{"m_a"});
    ASSERT_FALSE(watcher.events.empty());
    EXPECT_EQ(watcher.events[0], "start _a 1/3");
    ASSERT_FALSE(watcher.runs_seen.empty());
    // Runs are shown only for the learner announced last.
    for (const auto& r : watcher.runs_seen) {
      EXPECT_TRUE(r.rfind("_a ", 0) == 0 || r.rfind("_long ", 0) == 0) << r;
    }
    // At once, the learner may be past its first run when it is shown: its latest comes first.
    EXPECT_EQ(watcher.runs_seen[0].rfind("_a ", 0), 0u) << watcher.runs_seen[0];
  }
}

TEST(LearnerPoolTest, TimeBudgetReachesTheWorkers) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const TimeBudget budget = TimeBudget::From(10, [&now] { return now; });
  EXPECT_FALSE(TrainingContext{}.BudgetSpent(2));  // no budget
  const TrainingContext budgeted{.budget = &budget};
  struct Case {
    int seconds_on;  // clock moved on before the training
    int want_runs;
  };
  for (const Case c : {Case{0, 5}, Case{10, 1}}) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
          std::chrono::seconds(c.seconds_on);
    for (int threads : {1, 2}) {
      std::vector<int> runs;
      TrainLearners(budgeted, {Drawing("_a", 5), Drawing("_b", 5)}, threads, [&](size_t, LearnerDone& d) {
        runs.push_back(d.result.runs_done);
        return true;
      });
      EXPECT_EQ(runs, (std::vector<int>{c.want_runs, c.want_runs})) << threads;
    }
  }
  EXPECT_EQ(BudgetRunsLine(&budget, "_a", 1, 5), "_a made 1 of 5 runs in the time budget");
}

// A learner starting with others still to start gets an even part of what is left:
// five learners on two threads under 10 s, each starting when the one before it in
// the table does (the clock does not move), and what is left over after a spent budget.
TEST(LearnerPoolTest, EachLearnerGetsAShareOfWhatIsLeft) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const TimeBudget budget = TimeBudget::From(10, [&now] { return now; });
  struct Case {
    size_t left;
    int threads;
    double want_seconds;
  };
  const Case cases[] = {
      {5, 2, 4}, {4, 2, 5}, {3, 2, 20.0 / 3}, {2, 2, 10}, {1, 2, 10},
      {5, 1, 2}, {2, 1, 5}, {1, 1, 10}, {3, 8, 10}, {4, 0, 2.5},
  };
  for (const Case& c : cases) {
    const TimeBudget share = budget.ShareFor(c.left, c.threads);
    const double seconds = std::chrono::duration<double>(share.deadline - now).count();
    EXPECT_NEAR(seconds, c.want_seconds, 1e-6) << c.left << " left on " << c.threads;
    EXPECT_LE(share.deadline, budget.deadline);
  }
  // Part way through, the share is of what is left; once spent, it stays spent.
  now += std::chrono::seconds(6);
  EXPECT_NEAR(std::chrono::duration<double>(budget.ShareFor(4, 2).deadline - now).count(), 2, 1e-6);
  now += std::chrono::seconds(5);
  EXPECT_TRUE(budget.ShareFor(4, 2).Spent());
}

// Each learner trains under its share as it starts, in turn and at once.
TEST(LearnerPoolTest, LearnersTrainUnderTheirShare) {
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const TimeBudget budget = TimeBudget::From(9, [now] { return now; });
  struct Case {
    int threads;
    std::vector<double> want_seconds;
  };
  for (const Case& c : {Case{1, {3, 4.5, 9}}, Case{2, {6, 9, 9}}}) {
    std::vector<double> seen(3, -1);
    std::vector<LearnerJob> jobs;
    for (size_t i = 0; i < 3; ++i) {
      jobs.push_back({"_" + std::to_string(i), [&seen, i, now](const TrainingContext& context) {
                        const TimeBudget* b = context.budget;
                        if (b != nullptr) seen[i] = std::chrono::duration<double>(b->deadline - now).count();
                        TrainResult r;
                        r.model_key = "m";
                        return r;
                      }});
    }
    TrainLearners(TrainingContext{.budget = &budget}, jobs, c.threads,
                  [](size_t, LearnerDone&) { return true; });
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(seen[i], c.want_seconds[i], 1e-6) << c.threads << " " << i;
  }
}

// Learners that end early leave their time to the ones still running: on two threads
// under 9 s, the first of three learners starts with 6 s (two thirds), and once the
// other two have ended it may go on to the training's own deadline, not past it.
TEST(LearnerPoolTest, ALearnerStillRunningGetsTheTimeOthersLeave) {
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::atomic<int> seconds{0};  // the clock, moved by the first learner
  const TimeBudget budget =
      TimeBudget::From(9, [&] { return start + std::chrono::seconds(seconds.load()); });
  std::atomic<bool> looked{false};
  std::atomic<int> others_done{0};
  bool spent_at_7_alone = false, spent_at_7_after = true, spent_at_9 = false;
  auto quick = [&](const TrainingContext&) {
    while (!looked.load()) std::this_thread::yield();
    ++others_done;
    TrainResult r;
    r.model_key = "m";
    return r;
  };
  std::vector<LearnerJob> jobs = {
      {"_slow",
       [&](const TrainingContext& context) {
         const TimeBudget* b = context.budget;
         seconds = 7;
         spent_at_7_alone = b->Spent();  // past its own 6 s while the others run
         looked = true;
         const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (others_done.load() < 2 && std::chrono::steady_clock::now() < give_up)
           std::this_thread::yield();
         // The others' time comes back once one of them has ended (two learners left on
         // two threads: each may have all of what is left).
         while (b->Spent() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
         spent_at_7_after = b->Spent();
         seconds = 9;
         spent_at_9 = b->Spent();
         TrainResult r;
         r.model_key = "m";
         return r;
       }},
      {"_b", quick},
      {"_c", quick}};
  TrainLearners(TrainingContext{.budget = &budget}, jobs, 2, [](size_t, LearnerDone&) { return true; });
  EXPECT_TRUE(spent_at_7_alone);
  EXPECT_FALSE(spent_at_7_after);
  EXPECT_TRUE(spent_at_9);
}

TEST(LearnerPoolTest, BudgetCountsWholeRuns) {
  auto now = std::chrono::steady_clock::time_point{};
  const TimeBudget budget = TimeBudget::From(2.5, [&now] { return now; });
  EXPECT_EQ(BudgetRunsLine(nullptr, "_a", 1, 5), "");
  const TrainingContext c{.budget = &budget};
  EXPECT_FALSE(c.BudgetSpent(1));
  EXPECT_FALSE(c.BudgetSpent(2));
  now += std::chrono::milliseconds(2500);
  EXPECT_FALSE(c.BudgetSpent(1));  // the first run always happens
  EXPECT_TRUE(c.BudgetSpent(2));
  // Runs of ten sub-models stop only where a run begins.
  EXPECT_FALSE(c.BudgetSpent(1, 10));
  EXPECT_FALSE(c.BudgetSpent(10, 10));
  EXPECT_TRUE(c.BudgetSpent(11, 10));
  EXPECT_FALSE(c.BudgetSpent(12, 10));
  EXPECT_EQ(RunsOf(10, 10), 1);
  EXPECT_EQ(RunsOf(11, 10), 2);
  EXPECT_EQ(RunsOf(0, 10), 0);
}

TEST(LearnerPoolTest, TrainingThreadsSetting) {
  ::setenv(kTrainingThreadsEnv, "3", 1);
  EXPECT_EQ(TrainingThreads(), 3);
  ::setenv(kTrainingThreadsEnv, "zero", 1);
  EXPECT_GE(TrainingThreads(), 1);
  ::unsetenv(kTrainingThreadsEnv);
  EXPECT_GE(TrainingThreads(), 1);
}

}  // namespace
}  // namespace base
