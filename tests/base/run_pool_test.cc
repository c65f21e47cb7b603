// A learner's runs made at once: the same draws and console order as one after
// another, no more threads than the training has, the budget, cancel and faults.
#include "base/run_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/learner_pool.h"
#include "base/observer.h"
#include "common/log.h"
#include "common/random.h"

namespace base {
namespace {

// How many runs are under way, and the most there ever were.
struct Crowd {
  std::atomic<int> now{0}, most{0};
  void Enter() {
    const int n = now.fetch_add(1) + 1;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() { now.fetch_sub(1); }
};

// A run that draws from its stream, works a little and prints a line.
double Draw(const std::string& name, int k, Crowd* crowd, const TrainingContext& context) {
  if (crowd) crowd->Enter();
  double sum = 0;
  for (int i = 0; i < 20000; ++i) sum += context.Random().Float64();
  kova::Rng local(context.SeedValue());
  sum += local.Float64();
  kova::log::Info(name + " run " + std::to_string(k));
  if (crowd) crowd->Leave();
  return sum;
}

struct Made {
  RunsMade runs;
  std::vector<double> sums;
  std::vector<std::string> lines;
};

// `context`: the learner's observer, budget and slots; its streams are seeded here.
Made Make(int runs, int threads, Crowd* crowd = nullptr, TrainingContext context = {}) {
  Made out;
  out.sums.assign(static_cast<size_t>(runs), -1);
  kova::log::ConsoleRecorder recorder;
  {
    kova::RandomStreams seeded(99);
    context.random = &seeded;
    out.runs = MakeRuns(context, runs, threads, [&](int k, const TrainingContext& run) {
      out.sums[k - 1] = Draw("_r", k, crowd, run);
    });
  }
  for (const auto& l : recorder.lines()) out.lines.push_back(l.text);
  return out;
}

// The same with a start order; `begun` gets the runs as they begin.
Made MakeInOrder(int runs, int threads, const std::vector<int>& start, std::vector<int>* begun,
                 TrainingContext context = {}) {
  Made out;
  out.sums.assign(static_cast<size_t>(runs), -1);
  std::mutex mu;
  kova::log::ConsoleRecorder recorder;
  {
    kova::RandomStreams seeded(99);
    context.random = &seeded;
    out.runs = MakeRuns(
        context, runs, threads,
        [&](int k, const TrainingContext& run) {
          {
            std::lock_guard lock(mu);
            begun->push_back(k);
          }
          out.sums[k - 1] = Draw("_r", k, nullptr, run);
        },
        start);
  }
  for (const auto& l : recorder.lines()) out.lines.push_back(l.text);
  return out;
}

TEST(RunPoolTest, AtOnceGivesWhatInTurnGives) {
  const Made in_turn = Make(9, 1);
  EXPECT_EQ(in_turn.runs.started, 9);
  EXPECT_FALSE(in_turn.runs.cancelled);
  ASSERT_EQ(in_turn.lines.size(), 9u);
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(in_turn.lines[k - 1], "_r run " + std::to_string(k));
  EXPECT_EQ(std::set<double>(in_turn.sums.begin(), in_turn.sums.end()).size(), 9u);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    Crowd crowd;
    const Made at_once = Make(9, threads, &crowd);
    EXPECT_EQ(at_once.runs.started, 9);
    EXPECT_EQ(at_once.sums, in_turn.sums);
    EXPECT_EQ(at_once.lines, in_turn.lines);
    EXPECT_LE(crowd.most.load(), threads);
  }
}

// Learners trained at once whose runs are made at once: the same as all in turn,
// and never more runs under way than the training has threads.
TEST(RunPoolTest, RunsShareTheTrainingsThreads) {
  Crowd crowd;
  auto learner = [&crowd](const std::string& name, int runs) {
    return LearnerJob{name, [&crowd, name, runs](const TrainingContext& context) {
                        std::vector<double> sums(static_cast<size_t>(runs));
                        const RunsMade made =
                            MakeRuns(context, runs, 64, [&](int k, const TrainingContext& run) {
                              sums[k - 1] = Draw(name, k, &crowd, run);
                            });
                        TrainResult r;
                        r.model_key = name;
                        r.runs_done = made.started;
                        for (double s : sums) r.accuracy += s;
                        return r;
                      }};
  };
  const std::vector<LearnerJob> jobs = {learner("_a", 2), learner("_b", 7), learner("_c", 5)};
  auto train = [&](int threads) {
    std::vector<double> accuracies;
    std::vector<std::string> lines;
    kova::RandomStreams seeded(5);
    kova::log::ConsoleRecorder recorder;
    TrainLearners(TrainingContext{.random = &seeded}, jobs, threads, [&](size_t, LearnerDone& d) {
      EXPECT_TRUE(d.result.status.ok());
      accuracies.push_back(d.result.accuracy);
      return true;
    });
    for (const auto& l : recorder.lines()) lines.push_back(l.text);
    return std::make_pair(accuracies, lines);
  };
  const auto in_turn = train(1);
  EXPECT_EQ(crowd.most.load(), 1);
  ASSERT_EQ(in_turn.second.size(), 2u + 7 + 5);
  EXPECT_EQ(in_turn.second[2], "_b run 1");
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    crowd.most.store(0);
    EXPECT_EQ(train(threads), in_turn);
    EXPECT_LE(crowd.most.load(), threads);
  }
}

TEST(RunPoolTest, NoFreeSlotKeepsTheRunsOnTheCallingThread) {
  ThreadSlots none(0);
  std::set<std::thread::id> where;
  std::mutex mu;
  const RunsMade made = MakeRuns(TrainingContext{.slots = &none}, 4, 8, [&](int, const TrainingContext&) {
    std::lock_guard lock(mu);
    where.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(made.started, 4);
  EXPECT_EQ(where, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(none.Free(), 0);
}

// A search splits its evaluations only while the training has a thread to spare.
// Runs waiting for a thread start as soon as the training frees one, not when a run
// of theirs ends: run 1 holds until run 2 has begun on the slot given meanwhile.
TEST(RunPoolTest, AFreedSlotStartsAWaitingRunAtOnce) {
  ThreadSlots slots(0);
  std::atomic<bool> second_started{false};
  bool waited_out = false;
  std::thread giver;
  const RunsMade made = MakeRuns(TrainingContext{.slots = &slots}, 3, 2, [&](int k, const TrainingContext&) {
    if (k == 1) {
      giver = std::thread([&] { slots.Give(); });
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!second_started.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
      waited_out = !second_started.load();
    } else if (k == 2) {
      second_started = true;
    }
  });
  giver.join();
  EXPECT_EQ(made.started, 3);
  EXPECT_FALSE(waited_out);
  EXPECT_EQ(slots.Free(), 1);  // the helper gave its slot back
}

TEST(RunPoolTest, ThreadToSpareFollowsTheTrainingsSlots) {
  EXPECT_TRUE(TrainingContext{}.ThreadToSpare());  // no training around
  {
    ThreadSlots none(0);
    EXPECT_FALSE(TrainingContext{.slots = &none}.ThreadToSpare());
    ThreadSlots one(1);
    EXPECT_TRUE(TrainingContext{.slots = &one}.ThreadToSpare());
  }
  // Two runs side by side on two threads (outside a training, MakeRuns' own slots):
  // each sees none to spare while the other runs; one run alone sees the other's
  // thread come free.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, looked = 0;
  std::vector<int> seen(3, -1);
  const RunsMade made = MakeRuns({}, 2, 2, [&](int k, const TrainingContext& run) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    const bool both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 2; });
    seen[static_cast<size_t>(k)] = both ? run.ThreadToSpare() : -2;
    // Neither leaves before both have looked.
    ++looked;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return looked == 2; });
  });
  EXPECT_EQ(made.started, 2);
  EXPECT_EQ(seen[1], 0);
  EXPECT_EQ(seen[2], 0);
  std::atomic<bool> alone{false};
  MakeRuns({}, 2, 2, [&](int k, const TrainingContext& run) {
    if (k == 1) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 3; });
      // The helper ends after run 2 and hands its thread back.
      for (int i = 0; i < 1000 && !run.ThreadToSpare(); ++i) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lock.lock();
      }
      alone = run.ThreadToSpare();
    } else {
      std::lock_guard lock(mu);
      ++inside;
      cv.notify_all();
    }
  });
  EXPECT_TRUE(alone.load());
}

TEST(RunPoolTest, SpentBudgetStartsOnlyTheFirstRun) {
  auto now = std::chrono::steady_clock::time_point{};
  const TimeBudget budget = TimeBudget::From(1, [&now] { return now; });
  const TrainingContext budgeted{.budget = &budget};
  struct Case {
    int seconds_on;
    int want_runs;
  };
  for (const Case c : {Case{0, 6}, Case{1, 1}}) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(c.seconds_on);
    for (int threads : {1, 2}) {
      const Made m = Make(6, threads, nullptr, budgeted);
      EXPECT_EQ(m.runs.started, c.want_runs) << threads;
      EXPECT_EQ(m.lines.size(), static_cast<size_t>(c.want_runs)) << threads;
    }
  }
  // Runs on every thread see the training's budget.
  now = std::chrono::steady_clock::time_point{};
  std::atomic<int> seen{0};
  EXPECT_EQ(MakeRuns(budgeted, 5, 3, [&](int, const TrainingContext& run) {
              seen.fetch_add(run.budget == &budget);
            }).started,
            5);
  EXPECT_EQ(seen.load(), 5);
}

// Cancels once the second run has been shown.
class CancelAfterTwo : public TrainingObserver {
 public:
  void RunStarted(int run, int runs) override {
    std::lock_guard lock(mu_);
    seen.push_back(std::to_string(run) + "/" + std::to_string(runs));
  }
  bool CancelRequested() override {
    std::lock_guard lock(mu_);
    return seen.size() >= 2;
  }
  std::mutex mu_;
  std::vector<std::string> seen;
};

TEST(RunPoolTest, CancelStopsNewRuns) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    CancelAfterTwo watcher;
    const Made m = Make(6, threads, nullptr, TrainingContext{.observer = &watcher});
    EXPECT_TRUE(m.runs.cancelled);
    EXPECT_EQ(m.runs.started, 2);
    EXPECT_EQ(watcher.seen, (std::vector<std::string>{"1/6", "2/6"}));
    EXPECT_EQ(m.lines, (std::vector<std::string>{"_r run 1", "_r run 2"}));
  }
}

TEST(RunPoolTest, AFaultComesBackOnTheCallingThread) {
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> lines;
    kova::log::ConsoleRecorder recorder;
    try {
      MakeRuns({}, 6, threads, [&](int k, const TrainingContext&) {
        kova::log::Info("run " + std::to_string(k));
        if (k == 3) throw std::runtime_error("out of cheese");
        if (k == 5) throw 5;
      });
      ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "out of cheese");
    }
    for (const auto& l : recorder.lines()) lines.push_back(l.text);
    // Runs begun beside the failed one still finish, and write in run order.
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "run " + std::to_string(i + 1));
  }
}

// Runs started costliest first: the same runs, draws and lines as in run order.
TEST(RunPoolTest, AStartOrderChangesOnlyWhichRunsBeginFirst) {
  const Made in_turn = Make(7, 1);
  const std::vector<int> backwards{7, 6, 5, 4, 3, 2, 1};
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    std::vector<int> begun;
    const Made m = MakeInOrder(7, threads, backwards, &begun);
    EXPECT_EQ(m.runs.started, 7);
    EXPECT_EQ(m.sums, in_turn.sums);
    EXPECT_EQ(m.lines, in_turn.lines);
    EXPECT_EQ(std::set<int>(begun.begin(), begun.end()).size(), 7u);
  }
  {
    // With no thread to spare the calling thread makes them all, in the order given.
    ThreadSlots none(0);
    std::vector<int> begun;
    const Made m = MakeInOrder(7, 2, backwards, &begun, TrainingContext{.slots = &none});
    EXPECT_EQ(begun, backwards);
    EXPECT_EQ(m.sums, in_turn.sums);
    EXPECT_EQ(m.lines, in_turn.lines);
  }
  // Not a permutation of the runs: run order.
  for (const std::vector<int>& odd : {std::vector<int>{7, 7, 5, 4, 3, 2, 1}, std::vector<int>{3, 2, 1}}) {
    ThreadSlots none(0);
    std::vector<int> begun;
    const Made m = MakeInOrder(7, 2, odd, &begun, TrainingContext{.slots = &none});
    EXPECT_EQ(m.lines, in_turn.lines);
    EXPECT_EQ(begun, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  }
  // Under a time budget the runs it cuts off must be the last ones: run order.
  auto now = std::chrono::steady_clock::time_point{};
  const TimeBudget budget = TimeBudget::From(1, [&now] { return now; });
  now += std::chrono::seconds(5);
  std::vector<int> begun;
  const Made m = MakeInOrder(7, 2, backwards, &begun, TrainingContext{.budget = &budget});
  EXPECT_EQ(m.runs.started, 1);
  EXPECT_EQ(begun, std::vector<int>{1});
  EXPECT_EQ(m.lines, std::vector<std::string>{"_r run 1"});
}

// A fault stops new runs; runs that never began may come before ones that did, and
// the lines of those made still come in run order, the first fault in run order back
// (run 6, begun first, fails after run 4 has failed beside it).
TEST(RunPoolTest, AFaultInARunStartedOutOfOrder) {
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> lines;
    kova::log::ConsoleRecorder recorder;
    std::atomic<bool> four_began{false};
    try {
      MakeRuns(
          {}, 6, threads,
          [&](int k, const TrainingContext&) {
            kova::log::Info("run " + std::to_string(k));
            if (k == 4) {
              four_began = true;
              throw std::runtime_error("out of cheese");
            }
            if (k == 6) {
              // Still under way when run 4, begun beside it, fails.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
              while (!four_began && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              throw 6;
            }
          },
          {6, 4, 5, 3, 2, 1});
      ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "out of cheese");
    }
    for (const auto& l : recorder.lines()) lines.push_back(l.text);
    // Runs claimed before the fault was seen still ran (how many depends on the threads).
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "run 4"), lines.end());
    EXPECT_EQ(lines.back(), "run 6");
  }
}

}  // namespace
}  // namespace base
