#include "common/random.h"

#include <chrono>

namespace kova {

int64_t RandomSource::Intn(int64_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the draw unbiased.
  uint64_t un = static_cast<uint64_t>(n);
  uint64_t v;
  // The limit UINT64_MAX - UINT64_MAX % un lies above UINT64_MAX - un: below that no
  // draw needs the division that computes it.
  do {
    v = Uint64();
  } while (v > UINT64_MAX - un && v >= UINT64_MAX - UINT64_MAX % un);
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

namespace {

// Keeps the reseeding stream apart from the draws seeded alike.
constexpr uint64_t kSeedStream = 0x9E3779B97F4A7C15ULL;

}  // namespace

SharedRng& ProcessRandom() {
  static SharedRng rng;
  return rng;
}

RandomStreams::RandomStreams(uint64_t seed) : seeds_(static_cast<int64_t>(seed ^ kSeedStream)) {
  rng_.Seed(static_cast<int64_t>(seed));
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kova
