#include "base/run_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include "base/observer.h"
#include "common/log.h"
#include "common/random.h"

namespace base {
namespace {

struct Made {
  std::vector<kova::log::ConsoleHold::Held> lines;
  std::exception_ptr fault;
  bool done = false;
};

// One call of MakeRuns with helper threads: runs are claimed in order under one
// lock, made wherever a thread is free, and written out by the calling thread.
class Pool final : public SlotWatcher {
 public:
  // `context`: the learner's, with `slots` as the slots its runs share.
  Pool(const TrainingContext& context, int runs, int threads, const RunMaker& run,
       std::vector<uint64_t> seeds, std::vector<int> order, ThreadSlots& slots)
      : context_(context), runs_(runs), threads_(threads), run_(run), seeds_(std::move(seeds)),
        order_(std::move(order)), slots_(slots), made_(static_cast<size_t>(runs)) {}

  ~Pool() {
    std::vector<std::thread> helpers;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      helpers.swap(helpers_);
    }
    for (auto& t : helpers) t.join();
  }

  // A slot came free while runs wait for threads: start a helper now.
  void SlotFreed() override { Grow(); }

  RunsMade Make() {
    {
      struct Watching {
        ThreadSlots& slots;
        SlotWatcher* me;
        ~Watching() { slots.Unwatch(me); }
      } watching{slots_, this};
      slots_.Watch(this);
      for (;;) {
        WriteDone();
        Grow();
        const int k = Claim();
        if (k == 0) break;
        MakeOne(k);
      }
    }
    std::unique_lock lock(mu_);
    const int started = started_;
    // Out of runs, this thread only waits for the helpers' last ones: the training
    // may use it meanwhile (a run's search spreads its evaluations over it, another
    // learner's runs start on it).
    const bool lent = finished_ < started;
    if (lent) {
      lock.unlock();
      slots_.Give();
      lock.lock();
    }
    for (int seen = finished_; finished_ < started; seen = finished_) {
      done_.wait(lock, [&] { return finished_ > seen; });
      lock.unlock();
      WriteDone();
      lock.lock();
    }
    lock.unlock();
    if (lent) slots_.TakeBack();
    // Started out of run order, a run that never started may sit before ones that did.
    for (; written_ < runs_; ++written_) kova::log::Release(made_[static_cast<size_t>(written_)].lines);
    for (const Made& made : made_)
      if (made.fault) std::rethrow_exception(made.fault);
    return RunsMade{started, cancelled_};
  }

 private:
  // The next run to start, 0 when no run may start any more. The budget and the
  // progress count runs as they start.
  int Claim() {
    std::lock_guard lock(mu_);
    if (stop_ || next_ > runs_) return 0;
    if (context_.BudgetSpent(next_)) {
      stop_ = true;
      return 0;
    }
    if (context_.RunBoundary(next_, runs_)) {
      cancelled_ = stop_ = true;
      return 0;
    }
    started_ = next_++;
    return order_[static_cast<size_t>(started_ - 1)];
  }

  void MakeOne(int k) {
    Made out;
    {
      kova::RandomStreams random(seeds_[static_cast<size_t>(k - 1)]);
      TrainingContext run_context = context_;
      run_context.random = &random;
      kova::log::ConsoleHold hold;
      try {
        run_(k, run_context);
      } catch (...) {
        out.fault = std::current_exception();
      }
      out.lines = hold.Take();
    }
    std::lock_guard lock(mu_);
    if (out.fault) stop_ = true;
    out.done = true;
    made_[static_cast<size_t>(k - 1)] = std::move(out);
    ++finished_;
    done_.notify_all();
  }

  // Starts helpers while runs wait for them and the training has threads to spare.
  void Grow() {
    std::lock_guard lock(mu_);
    while (!stop_ && static_cast<int>(helpers_.size()) + 1 < threads_ &&
           next_ + waiting_ <= runs_ && slots_.TryTake()) {
      try {
        helpers_.emplace_back([this] { Help(); });
      } catch (const std::system_error&) {
        slots_.Untake();
        return;  // those there are make every run
      }
      ++waiting_;
    }
  }

  void Help() {
    {
      std::lock_guard lock(mu_);
      --waiting_;
    }
    for (;;) {
      Grow();
      const int k = Claim();
      if (k == 0) break;
      MakeOne(k);
    }
    slots_.Give();
  }

  // On the calling thread: the lines of the runs done so far, in run order.
  void WriteDone() {
    for (;;) {
      std::vector<kova::log::ConsoleHold::Held> lines;
      {
        std::lock_guard lock(mu_);
        if (written_ >= runs_ || !made_[static_cast<size_t>(written_)].done) return;
        lines = std::move(made_[static_cast<size_t>(written_)].lines);
        ++written_;
      }
      kova::log::Release(lines);
    }
  }

  const TrainingContext context_;
  const int runs_, threads_;
  const RunMaker& run_;
  const std::vector<uint64_t> seeds_;
  const std::vector<int> order_;  // run numbers in the order they start
  ThreadSlots& slots_;

  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Made> made_;
  std::vector<std::thread> helpers_;
  int next_ = 1, started_ = 0, finished_ = 0, written_ = 0, waiting_ = 0;
  bool stop_ = false, cancelled_ = false;
};

}  // namespace

void ThreadSlots::Give(int n) {
  free_.fetch_add(n);
  std::lock_guard lock(mu_);
  for (SlotWatcher* watcher : watchers_) watcher->SlotFreed();
}

void ThreadSlots::Watch(SlotWatcher* watcher) {
  std::lock_guard lock(mu_);
  watchers_.push_back(watcher);
}

void ThreadSlots::Unwatch(SlotWatcher* watcher) {
  std::lock_guard lock(mu_);
  watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
}

bool ThreadSlots::TryTake() {
  int free = free_.load();
  while (free > 0) {
    if (free_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

bool TrainingContext::ThreadToSpare() const { return slots == nullptr || slots->Free() > 0; }

RunsMade MakeRuns(const TrainingContext& context, int runs, int threads, const RunMaker& run) {
  return MakeRuns(context, runs, threads, run, {});
}

RunsMade MakeRuns(const TrainingContext& context, int runs, int threads, const RunMaker& run,
                  std::vector<int> start) {
  std::vector<uint64_t> seeds;
  for (int k = 0; k < runs; ++k) seeds.push_back(context.Random().Uint64());
  if (threads > 1 && runs > 1) {
    std::vector<int> order(static_cast<size_t>(runs));
    std::iota(order.begin(), order.end(), 1);
    std::vector<int> sorted = start;
    std::sort(sorted.begin(), sorted.end());
    if (context.budget == nullptr && sorted == order) order = std::move(start);
    ThreadSlots own(threads - 1);
    TrainingContext pooled = context;
    if (pooled.slots == nullptr) pooled.slots = &own;
    return Pool(pooled, runs, threads, run, std::move(seeds), std::move(order), *pooled.slots).Make();
  }
  RunsMade made;
  for (int k = 1; k <= runs; ++k) {
    if (context.BudgetSpent(k)) break;
    if (context.RunBoundary(k, runs)) {
      made.cancelled = true;
      break;
    }
    made.started = k;
    kova::RandomStreams random(seeds[static_cast<size_t>(k - 1)]);
    TrainingContext run_context = context;
    run_context.random = &random;
    run(k, run_context);
  }
  return made;
}

}  // namespace base
