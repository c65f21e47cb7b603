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

thread_local RandomScope* tl_scope = nullptr;
thread_local SharedRng* tl_rng = nullptr;
thread_local Rng* tl_seeds = nullptr;

// Keeps the reseeding stream apart from the draws seeded alike.
constexpr uint64_t kSeedStream = 0x9E3779B97F4A7C15ULL;

}  // namespace

SharedRng& ProcessRandom() {
  static SharedRng rng;
  return rng;
}

SharedRng& GlobalRandom() { return tl_rng != nullptr ? *tl_rng : ProcessRandom(); }

RandomScope::RandomScope(uint64_t seed) : seeds_(static_cast<int64_t>(seed ^ kSeedStream)), outer_(tl_scope) {
  rng_.Seed(static_cast<int64_t>(seed));
  tl_scope = this;
  tl_rng = &rng_;
  tl_seeds = &seeds_;
}

RandomScope::~RandomScope() {
  tl_scope = outer_;
  tl_rng = outer_ != nullptr ? &outer_->rng_ : nullptr;
  tl_seeds = outer_ != nullptr ? &outer_->seeds_ : nullptr;
}

int64_t SeedValue() {
  return tl_seeds != nullptr ? static_cast<int64_t>(tl_seeds->Uint64() >> 1) : NowNanos();
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kova
