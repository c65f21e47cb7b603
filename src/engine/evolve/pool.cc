/*
 * Runs tasks on a fixed set of threads that take them from one shared queue in first-in order. A
 * thread that waits for a group runs queued tasks itself meanwhile, so loops nested inside tasks
 * still make progress. One mutex guards the queue, the stop flag and the storing of errors;
 * workers and waiters sleep on separate condition variables.
 */
#include "engine/evolve/pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace evolve {

size_t NumProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ThreadPool::ThreadPool(size_t threads) {
  // One less than the processors, as the waiting thread runs tasks too; with no workers, Run
  // executes each task at once.
  if (threads == 0) threads = NumProcessors() - 1;
  workers_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Worker(); });
  } catch (const std::system_error&) {
    // Under a thread limit: work with the threads we got (the callers help anyway).
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::RunTask(Task& t) {
  try {
    t.fn();
  } catch (...) {
    std::lock_guard lock(mu_);
    if (!t.group->error_) t.group->error_ = std::current_exception();
  }
  {
    // Decrement under the lock so a waiter cannot miss the wake-up.
    std::lock_guard lock(mu_);
    t.group->pending_.fetch_sub(1);
  }
  done_cv_.notify_all();
}

void ThreadPool::Worker() {
  while (true) {
    Task t;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stopping alone does not end a worker: queued tasks are finished first.
      if (queue_.empty()) return;
      t = std::move(queue_.front());
      queue_.pop_front();
    }
    RunTask(t);
  }
}

ThreadPool::Group::~Group() {
  // Tasks refer to this group: never leave while some are still queued or running.
  try {
    Wait();
  } catch (...) {
  }
}

void ThreadPool::Group::Run(std::function<void()> task) {
  // Counted before queuing, so Wait cannot see zero while the task is still queued.
  pending_.fetch_add(1);
  if (pool_.workers_.empty()) {
    Task t{this, std::move(task)};
    pool_.RunTask(t);
    return;
  }
  {
    std::lock_guard lock(pool_.mu_);
    pool_.queue_.push_back(Task{this, std::move(task)});
  }
  pool_.cv_.notify_one();
  pool_.done_cv_.notify_all();  // waiters of other groups may help too
}

void ThreadPool::Group::Wait() {
  while (true) {
    Task t;
    {
      std::unique_lock lock(pool_.mu_);
      pool_.done_cv_.wait(lock, [this] { return pending_.load() == 0 || !pool_.queue_.empty(); });
      if (pending_.load() == 0) break;
      t = std::move(pool_.queue_.front());
      pool_.queue_.pop_front();
    }
    pool_.RunTask(t);
  }
  if (error_) {
    auto e = error_;
    // Cleared first so that the Wait in the destructor does not throw it again.
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

void ThreadPool::ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  Group g(*this);
  for (size_t i = 0; i < n; ++i) g.Run([&fn, i] { fn(i); });
  g.Wait();
}

void ThreadPool::ParallelShares(size_t n,
                                const std::function<void(size_t, size_t, size_t)>& fn) {
  if (n == 0) return;
  // Ten items with Parallelism() 4 give chunks of 3 and four shares, the last being [9, 10); five
  // items give only three shares.
  const size_t chunk = (n + Parallelism() - 1) / Parallelism();
  const size_t shares = (n + chunk - 1) / chunk;
  ParallelFor(shares, [&](size_t c) { fn(c, c * chunk, std::min(n, (c + 1) * chunk)); });
}

}  // namespace evolve
