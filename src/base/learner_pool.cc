#include "base/learner_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <memory>
#include <system_error>
#include <thread>

#include "base/driver.h"
#include "base/observer.h"
#include "base/run_pool.h"
#include "common/log.h"
#include "common/random.h"

namespace base {
namespace {

// The training's observer as a worker sees it: cancel questions go straight through,
// run progress only while the calling thread shows this learner, and every call
// into the observer is made one at a time.
class WorkerObserver : public TrainingObserver {
 public:
  WorkerObserver(TrainingObserver* outer, std::mutex& mu, const std::atomic<bool>& stop)
      : outer_(outer), mu_(mu), stop_(stop) {}

  void RunStarted(int run, int runs) override {
    std::lock_guard lock(mu_);
    run_ = run;
    runs_ = runs;
    if (shown_ && outer_ != nullptr) outer_->RunStarted(run, runs);
  }
  bool CancelRequested() override {
    return stop_.load() || (outer_ != nullptr && outer_->CancelRequested());
  }
  // With the lock held: from now on its runs are shown, starting with the latest.
  void ShowLocked() {
    shown_ = true;
    if (run_ > 0 && outer_ != nullptr) outer_->RunStarted(run_, runs_);
  }

 private:
  TrainingObserver* outer_;
  std::mutex& mu_;
  const std::atomic<bool>& stop_;
  bool shown_ = false;
  int run_ = 0, runs_ = 0;
};

LearnerDone Train(const LearnerJob& job, const TrainingContext& context) {
  LearnerDone done;
  const auto start = std::chrono::steady_clock::now();
  try {
    done.result = job.train(context);
  } catch (const std::exception& e) {
    done.result = TrainResult{};
    done.result.status = kova::MakeError(std::string("Error: the learner stopped: ") + e.what());
  } catch (...) {
    done.result = TrainResult{};
    done.result.status = kova::MakeError("Error: the learner stopped on an unknown fault");
  }
  done.fit_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return done;
}

// A learner's part of the training's budget as it starts (none without a budget).
std::optional<TimeBudget> ShareOf(const TimeBudget* budget, size_t learners_left, int threads) {
  if (budget == nullptr) return std::nullopt;
  return budget->ShareFor(learners_left, threads);
}

struct Slot {
  LearnerDone done;
  std::vector<kova::log::ConsoleHold::Held> lines;
  bool ready = false;
};

}  // namespace

int TrainingThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(
      std::min<uint64_t>(PositiveSetting(kTrainingThreadsEnv, cores), 256));
}

namespace {

void TrainInTurn(const TrainingContext& context, const std::vector<LearnerJob>& jobs,
                 const std::vector<uint64_t>& seeds, int threads,
                 const std::function<bool(size_t index, LearnerDone& done)>& finished) {
  // The threads this one leaves over go to the learners' runs.
  ThreadSlots slots(std::max(0, threads - 1));
  TrainingObserver* outer = context.observer;
  const TimeBudget* budget = context.budget;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (outer != nullptr) {
      outer->LearnerStarted(jobs[i].suffix, static_cast<int>(i) + 1, static_cast<int>(jobs.size()));
    }
    LearnerDone done;
    {
      const std::optional<TimeBudget> share = ShareOf(budget, jobs.size() - i, 1);
      kova::RandomStreams random(seeds[i]);
      done = Train(jobs[i], TrainingContext{outer, share ? &*share : nullptr, &slots, &random});
    }
    if (!finished(i, done)) return;
  }
}

}  // namespace

void TrainLearners(const TrainingContext& context, const std::vector<LearnerJob>& jobs, int threads,
                   const std::function<bool(size_t index, LearnerDone& done)>& finished) {
  const size_t n = jobs.size();
  std::vector<uint64_t> seeds;
  for (size_t i = 0; i < n; ++i) seeds.push_back(context.Random().Uint64());
  if (threads <= 1 || n <= 1) return TrainInTurn(context, jobs, seeds, threads, finished);

  TrainingObserver* outer = context.observer;
  const TimeBudget* budget = context.budget;
  std::mutex mu;  // the observer's calls and the slots
  std::condition_variable ready;
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  std::vector<Slot> slots(n);
  // Each learner's later deadline, which are under way and how many have ended (the
  // last two under `mu`): when one ends, those still running get their share of what is
  // left as if they started now, so the time a quick learner leaves is not lost to the
  // slow ones beside it. Learners not ended count whether or not a worker took them yet.
  std::vector<std::atomic<std::chrono::steady_clock::rep>> later(n);
  std::vector<bool> running(n, false);
  size_t ended = 0;
  auto give_back = [&] {
    if (budget == nullptr) return;
    const TimeBudget share = budget->ShareFor(n - ended, threads);
    const auto ticks = share.deadline.time_since_epoch().count();
    for (size_t j = 0; j < n; ++j)
      if (running[j] && later[j].load() < ticks) later[j].store(ticks);
  };
  // Threads no learner needs, and those of workers out of learners, go to runs.
  ThreadSlots spare(0);
  std::vector<std::unique_ptr<WorkerObserver>> seen;
  for (size_t i = 0; i < n; ++i) seen.push_back(std::make_unique<WorkerObserver>(outer, mu, stop));

  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      Slot out;
      if (!stop.load()) {
        std::optional<TimeBudget> share = ShareOf(budget, n - i, threads);
        if (share) {
          share->later = &later[i];
          std::lock_guard lock(mu);
          running[i] = true;
        }
        kova::RandomStreams random(seeds[i]);
        kova::log::ConsoleHold hold;
        out.done = Train(jobs[i], TrainingContext{seen[i].get(), share ? &*share : nullptr, &spare, &random});
        out.lines = hold.Take();
      }
      std::lock_guard lock(mu);
      ++ended;
      if (running[i]) {
        running[i] = false;
        give_back();
      }
      out.ready = true;
      slots[i] = std::move(out);
      ready.notify_all();
    }
    spare.Give();
  };
  // Every way out of here stops the jobs under way and waits for them.
  struct Workers {
    std::vector<std::thread> threads;
    std::atomic<bool>& stop;
    ~Workers() {
      stop.store(true);
      for (auto& t : threads) t.join();
    }
  } workers{{}, stop};
  const size_t wanted = std::min<size_t>(static_cast<size_t>(threads), n);
  for (size_t w = 0; w < wanted; ++w) {
    try {
      workers.threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked: those that started take every job
    }
  }
  if (workers.threads.empty()) return TrainInTurn(context, jobs, seeds, threads, finished);
  spare.Give(threads - static_cast<int>(workers.threads.size()));

  for (size_t i = 0; i < n; ++i) {
    std::unique_lock lock(mu);
    if (outer != nullptr) outer->LearnerStarted(jobs[i].suffix, static_cast<int>(i) + 1, static_cast<int>(n));
    seen[i]->ShowLocked();
    ready.wait(lock, [&] { return slots[i].ready; });
    Slot slot = std::move(slots[i]);
    lock.unlock();
    kova::log::Release(slot.lines);
    if (!finished(i, slot.done)) return;
  }
}

std::string BudgetRunsLine(const TimeBudget* budget, const std::string& suffix, int made, int asked) {
  if (budget == nullptr) return "";
  return suffix + " made " + std::to_string(made) + " of " + std::to_string(asked) +
         " runs in the time budget";
}

std::vector<double> ReportLearner(const TrainingContext& context, const std::string& suffix,
                                  const TrainResult& result, int modelruns, double fit_seconds,
                                  const std::function<void(const std::string&)>& log_line,
                                  const std::function<std::vector<double>()>& predict) {
  const int runs = result.runs_done > 0 ? result.runs_done : modelruns;
  if (const std::string line = BudgetRunsLine(context.budget, suffix, runs, modelruns); !line.empty()) {
    log_line(line);
  }
  TrainingObserver* watcher = context.observer;
  if (watcher == nullptr) return {};
  LearnerOutcome seen{suffix, result.model_key, result.status, result.accuracy, runs, fit_seconds, {}};
  if (result.status.ok()) seen.predictions = predict();
  watcher->LearnerFinished(seen);
  return seen.predictions;
}

}  // namespace base
