#include "neuralnet/exp_lanes.h"

#include "neuralnet/neural.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

// Every lane must give std::exp's bits: training with the lanes has to make the very
// weights it made with std::exp.
void ExpectSameBits(const std::vector<double>& xs) {
  for (size_t at = 0; at + 8 <= xs.size(); at += 8) {
    double out[8];
    neuralnet::ExpLanes8(xs.data() + at, out);
    for (int i = 0; i < 8; ++i) {
      const double want = std::exp(xs[at + i]);
      ASSERT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(want))
          << "exp(" << std::hexfloat << xs[at + i] << ")";
    }
  }
}

TEST(ExpLanesTest, GivesStdExpBitForBit) {
#if defined(__FMA__)
  // The build machines have FMA and AVX2, so the lanes must be in use, not std::exp.
  if (__builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2") &&
      std::getenv("GLIBC_TUNABLES") == nullptr) {
    EXPECT_TRUE(neuralnet::ExpLanesInUse());
  }
#endif
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The library's other paths, lane by lane among common values.
  ExpectSameBits({0.0, -0.0, 0x1p-55, -0x1p-54, 0x1p-54, 511.9, 512.0, -512.0,
                  709.78, 709.79, -745.1, -745.2, 1000.0, -1000.0, inf, -inf,
                  nan, -nan, 1.0, -1.0, 0.5, -40.0, 40.0, 1e-300});
  std::mt19937_64 gen(7);
  std::vector<double> xs;
  // Where a sigmoid or tanh unit's arguments fall, and the whole finite range.
  for (auto [lo, hi] : {std::pair{-40.0, 40.0}, {-1.0, 1.0}, {-745.5, 710.0}, {-1e-6, 1e-6}}) {
    std::uniform_real_distribution<double> u(lo, hi);
    for (int i = 0; i < 200000; ++i) xs.push_back(u(gen));
  }
  // Both sides of every table entry's boundaries, from one ulp to far.
  for (int k = -2048; k <= 2048; ++k) {
    const double edge = (k + 0.5) * std::log(2.0) / 128;
    for (double step : {0.0, 0x1p-52, 0x1p-40, 0x1p-20})
      for (double s : {edge - step, edge + step}) xs.push_back(s);
  }
  while (xs.size() % 8 != 0) xs.push_back(0.25);
  ExpectSameBits(xs);
}

// The activations made of the lanes against ActivationF, at and around its bounds.
TEST(ExpLanesTest, ActivationsGiveActivationFBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sums{40.0, std::nextafter(40.0, 0.0), -710.0, std::nextafter(-710.0, 0.0),
                           -709.9, -600.0, 0.0, -0.0, nan, 1e300, -1e300, 355.0, -355.0, 0x1p-60};
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-60, 60);
  for (int i = 0; i < 100000; ++i) sums.push_back(u(gen));
  while (sums.size() % 8 != 0) sums.push_back(1.0);
  for (size_t at = 0; at < sums.size(); at += 8) {
    double sig[8], tanh[8];
    neuralnet::SigmoidLanes8(sums.data() + at, sig);
    neuralnet::TanhLanes8(sums.data() + at, tanh);
    for (int i = 0; i < 8; ++i) {
      const double s = sums[at + i];
      ASSERT_EQ(std::bit_cast<uint64_t>(sig[i]),
                std::bit_cast<uint64_t>(neuralnet::ActivationF(neuralnet::ActivationSigmoid, s)))
          << std::hexfloat << s;
      ASSERT_EQ(std::bit_cast<uint64_t>(tanh[i]),
                std::bit_cast<uint64_t>(neuralnet::ActivationF(neuralnet::ActivationTanh, s)))
          << std::hexfloat << s;
    }
  }
}

}  // namespace
