/*
 * Runs queued callables on threads that are started on demand. Submit appends to a first-in,
 * first-out queue and may start a thread, Work takes tasks out one at a time, and the destructor
 * raises the stop flag and joins. One mutex guards the queue, thread list, idle count and stop
 * flag; tasks run with it released.
 */
#include "httpfront/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/log.h"

namespace httpfront {

WorkerPool::WorkerPool(size_t max_threads, int nice)
    : max_threads_(std::max<size_t>(1, max_threads)), nice_(nice) {
  threads_.reserve(max_threads_);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  // Queued tasks already have a claim on the idle threads: with one idle and one queued, 1 <= 1
  // starts another thread, while one idle and an empty queue reuses it.
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      // A process or container thread limit: the threads we have will catch up,
      // unless there are none.
      kova::log::Warn(std::string("server - cannot start a worker thread: ") + e.what());
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  cv_.notify_one();
  return true;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(mu_);
  return threads_.size() - idle_;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Work() {
  if (nice_ != 0) {
    // Per thread on Linux; errors only mean the default priority.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice_);
  }
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    // An empty queue here means stop_ was set, so a stopping pool drains its queue before threads
    // exit.
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      kova::log::Err(std::string("server - ") + e.what());
    } catch (...) {
      kova::log::Err("server - unknown error");
    }
    lock.lock();
  }
}

}  // namespace httpfront
