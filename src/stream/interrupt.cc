/*
 * Counts SIGINT in a process-wide counter while subscriptions are alive. Each subscription
 * compares the counter with its value at construction, and a count under a mutex decides when the
 * handler is installed and removed.
 */
#include "stream/interrupt.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace stream {
namespace {

// The process's signal disposition is process-wide by nature; these hold the
// count of interrupts seen and who is listening.
std::atomic<uint64_t> g_interrupts{0};

struct Registry {
  std::mutex mu;
  int active = 0;
  struct sigaction previous {};
};

Registry& Reg() {
  static Registry r;
  return r;
}

// A signal handler must not take a lock, so it does no more than raise an atomic counter.
extern "C" void OnInterrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

InterruptSubscription::InterruptSubscription() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  start_ = g_interrupts.load();
  // Only the first subscription saves the previous handler; a second one would save OnInterrupt
  // itself.
  if (r.active++ == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &r.previous);
  }
}

InterruptSubscription::~InterruptSubscription() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  if (--r.active == 0) sigaction(SIGINT, &r.previous, nullptr);
}

bool InterruptSubscription::Fired() const { return g_interrupts.load() != start_; }

int InterruptSubscription::Active() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  return r.active;
}

}  // namespace stream
