// A bounded set of worker threads, started only when work is waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace httpfront {

class WorkerPool {
 public:
  // At most `max_threads` (at least 1) threads; none are started up front. Each
  // thread raises its nice value by `nice` (threads it starts inherit it).
  explicit WorkerPool(size_t max_threads, int nice = 0);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, starting a thread for it when none is free and the bound allows.
  // False when the pool has no thread at all and the system refuses to start one:
  // then nothing will ever run the task and the caller must answer for it.
  [[nodiscard]] bool Submit(std::function<void()> task);

  size_t threads() const;
  size_t busy() const;  // threads running a task now
  size_t queued() const;  // tasks waiting for a thread

 private:
  void Work();

  const size_t max_threads_;
  const int nice_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace httpfront
