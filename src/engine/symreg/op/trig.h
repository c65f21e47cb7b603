// Sine and cosine over a run of rows in a form the compiler vectorises; shared by the
// program engine and the formula engine.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace op::trig {

// Sine and cosine that vectorise: one odd polynomial of degree 17 on [-pi/2, pi/2]
// (about 1.5 ulp), after a Cody-Waite reduction x = k * pi/2 + r in three 33-bit parts
// (exact products for every k reached below kTrigFastMax). Sine takes k even, cosine k
// odd, so both need the same polynomial: sin x = (-1)^(k/2) sin r and
// cos x = (-1)^((k+1)/2) sin r. Larger arguments take the library functions.
constexpr double kTrigFastMax = 1e5;
constexpr double kOneOverPi = 3.18309886183790671538e-01;
constexpr double kShifter = 0x1.8p52;
constexpr double kPio2_1 = 1.57079632673412561417e+00;
constexpr double kPio2_2 = 6.07710050630396597660e-11;
constexpr double kPio2_3 = 2.02226624871116645580e-21;
constexpr double kP1 = -1.66666666666666657e-01;
constexpr double kP2 = 8.33333333333319097e-03;
constexpr double kP3 = -1.98412698412082748e-04;
constexpr double kP4 = 2.75573192109988107e-06;
constexpr double kP5 = -2.50521068616318039e-08;
constexpr double kP6 = 1.60589392005254428e-10;
constexpr double kP7 = -7.64297946654387246e-13;
constexpr double kP8 = 2.72105785536039000e-15;

// kCosine false gives sine, true gives cosine.
template <bool kCosine>
inline void KTrig(double* out, const double* a, size_t n) {
  // NaN stays NaN on the fast path; infinities take the slow one (both give NaN).
  int64_t big = 0;
  for (size_t i = 0; i < n; ++i) big += std::fabs(a[i]) > kTrigFastMax ? 1 : 0;
  if (big != 0) {
    for (size_t i = 0; i < n; ++i) out[i] = kCosine ? std::cos(a[i]) : std::sin(a[i]);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    double x = a[i];
    // m = nearest whole number to x/pi (to x/pi + 1/2 for cosine); its low bit is the sign.
    double md = (kCosine ? x * kOneOverPi + 0.5 : x * kOneOverPi) + kShifter;
    uint64_t sign = std::bit_cast<uint64_t>(md) << 63;
    md -= kShifter;
    double k = kCosine ? 2 * md - 1 : 2 * md;
    double r = ((x - k * kPio2_1) - k * kPio2_2) - k * kPio2_3;
    double z = r * r;
    double p = kP7 + z * kP8;
    p = kP6 + z * p;
    p = kP5 + z * p;
    p = kP4 + z * p;
    p = kP3 + z * p;
    p = kP2 + z * p;
    p = kP1 + z * p;
    double s = r + (r * z) * p;
    out[i] = std::bit_cast<double>(std::bit_cast<uint64_t>(s) ^ sign);
  }
}

}  // namespace op::trig
