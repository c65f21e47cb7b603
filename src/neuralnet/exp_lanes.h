// The exponential of several values at once, bit for bit what std::exp gives, and the
// activations made of it.
#pragma once

namespace neuralnet {

// out[i] = std::exp(x[i]) for i < 8. The C library's algorithm (a 128-entry table of
// powers of two and a degree-5 polynomial, with its fused multiply-adds) run in
// vector lanes; values outside its common range (|x| below 2^-54 or from 512 on,
// infinities, NaN) go through std::exp itself. Where the library takes another path
// (no fused multiply-add in the build, a processor without FMA and AVX2, or lanes
// that do not give its bits) every lane goes through std::exp.
void ExpLanes8(const double* x, double* out) noexcept;
// True when ExpLanes8 computes in lanes (checked once per process).
bool ExpLanesInUse() noexcept;

// The sigmoid and tanh activations of eight sums through ExpLanes8, each value what
// ActivationF gives for its sum.
void SigmoidLanes8(const double* sum, double* out) noexcept;
void TanhLanes8(const double* sum, double* out) noexcept;

}  // namespace neuralnet
