// Subscription to the process's interrupt signal (SIGINT) for the length of a read.
#pragma once

#include <cstdint>

namespace stream {

// While at least one subscription is alive, SIGINT no longer ends the process:
// it is noted and every live subscription sees it. The previous disposition is
// restored when the last subscription ends.
class InterruptSubscription {
 public:
  InterruptSubscription();
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

  // True once SIGINT arrived after this subscription began.
  bool Fired() const;

  // How many subscriptions are alive (for tests that must signal during a read).
  static int Active();

 private:
  uint64_t start_;
};

}  // namespace stream
