// A fixed set of worker threads that lives for a whole search.
//
// Work is submitted in groups; a thread waiting for its group helps by running queued
// tasks, so groups may nest (a population task that evaluates its chunks in parallel)
// without deadlock. Exceptions thrown by a task are rethrown by Wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace evolve {

class ThreadPool {
 public:
  // `threads` workers besides the callers; 0 means (processors - 1).
  explicit ThreadPool(size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Processors this pool uses: its workers plus the waiting caller.
  size_t Parallelism() const { return workers_.size() + 1; }

  // A set of tasks to wait for together.
  class Group {
   public:
    explicit Group(ThreadPool& pool) : pool_(pool) {}
    ~Group();
    void Run(std::function<void()> task);
    // Runs queued tasks until every task of this group has ended; rethrows the
    // first exception of the group.
    void Wait();

   private:
    friend class ThreadPool;
    ThreadPool& pool_;
    std::atomic<size_t> pending_{0};
    std::exception_ptr error_;
  };

  // Runs fn(0) .. fn(n-1) as tasks and waits for all of them.
  void ParallelFor(size_t n, const std::function<void(size_t)>& fn);
  // Splits [0, n) into one contiguous share per processor and runs fn(share, begin, end)
  // for each (share < Parallelism()), waiting for all; for items too cheap to hand out
  // one by one.
  void ParallelShares(size_t n, const std::function<void(size_t, size_t, size_t)>& fn);

 private:
  struct Task {
    Group* group;
    std::function<void()> fn;
  };
  void Worker();
  void RunTask(Task& t);

  std::mutex mu_;
  std::condition_variable cv_;       // workers: queue not empty or stop
  std::condition_variable done_cv_;  // waiters: some group finished a task
  std::deque<Task> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// Processors the process may use (at least 1).
size_t NumProcessors();

}  // namespace evolve
