#include "common/random.h"

#include <chrono>

namespace kova {

int64_t RandomSource::Intn(int64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the draw unbiased.
  uint64_t un = static_cast<uint64_t>(n);
  uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return static_cast<int64_t>(v % un);
}

std::vector<int> RandomSource::Perm(int n) {
  std::vector<int> p(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) {
    int j = static_cast<int>(Intn(i + 1));
    p[i] = p[j];
    p[j] = i;
  }
  return p;
}

SharedRng& GlobalRandom() {
  static SharedRng rng;
  return rng;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kova
