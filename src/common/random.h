// Pseudo-random sources: a plain generator per owner, and the one process-wide source.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace kova {

// What algorithms draw from; pass one in so tests can fix the seed.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Seed(int64_t seed) = 0;
  virtual uint64_t Uint64() = 0;
  // Uniform in [0, 1).
  virtual double Float64() = 0;
  // Standard normal.
  virtual double NormFloat64() = 0;

  // Uniform integer in [0, n); n must be positive.
  int64_t Intn(int64_t n);
  // Random permutation of 0..n-1.
  std::vector<int> Perm(int n);
};

class Rng final : public RandomSource {
 public:
  explicit Rng(int64_t seed = 1) { Seed(seed); }
  void Seed(int64_t seed) override {
    eng_.seed(static_cast<uint64_t>(seed));
    normal_.reset();
  }
  uint64_t Uint64() override { return eng_(); }
  double Float64() override { return static_cast<double>(eng_() >> 11) * 0x1.0p-53; }
  double NormFloat64() override { return normal_(eng_); }
  std::mt19937_64& engine() { return eng_; }

 private:
  std::mt19937_64 eng_;
  std::normal_distribution<double> normal_;
};

// The process-wide source: shared by all tasks, safe from several at once.
class SharedRng final : public RandomSource {
 public:
  void Seed(int64_t seed) override {
    std::lock_guard lock(mu_);
    rng_.Seed(seed);
  }
  uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return rng_.Uint64();
  }
  double Float64() override {
    std::lock_guard lock(mu_);
    return rng_.Float64();
  }
  double NormFloat64() override {
    std::lock_guard lock(mu_);
    return rng_.NormFloat64();
  }
  // Moves on as `n` calls of Uint64 or Float64 would.
  void Discard(uint64_t n) {
    std::lock_guard lock(mu_);
    rng_.engine().discard(n);
  }

 private:
  std::mutex mu_;
  Rng rng_{1};
};

// The process-wide source, for what no training owns (temporary names, unseeded
// trainings' first draws).
SharedRng& ProcessRandom();

// The random streams of one training, learner or run: what it draws, and a second
// stream for the seeds it gives generators of its own. Each learner and each run
// gets streams of its own seeded in order before any starts, so learners that run at
// once draw exactly what they would one after another, and a fixed seed repeats a
// whole training.
class RandomStreams {
 public:
  explicit RandomStreams(uint64_t seed);
  RandomStreams(const RandomStreams&) = delete;
  RandomStreams& operator=(const RandomStreams&) = delete;

  SharedRng& draws() { return rng_; }
  // A value to (re)seed a generator with.
  int64_t NextSeed() { return static_cast<int64_t>(seeds_.Uint64() >> 1); }

 private:
  SharedRng rng_;
  Rng seeds_;
};

// Nanoseconds since 1970 from the real clock.
int64_t NowNanos();

}  // namespace kova
