/*
 * Computes exp, sigmoid and tanh on eight doubles at a time, aiming at the very bits that std::exp
 * gives. SigmoidLanes8 and TanhLanes8 prepare arguments, pass them to ExpLanes8 and combine the
 * results. ExpLanes8 uses the inlined arithmetic of Lanes only after a comparison with the
 * library, made once per process, has passed; otherwise it calls std::exp for each value. A build
 * without FMA has only the std::exp path. Input and output arrays must not overlap.
 */
#include "neuralnet/exp_lanes.h"

#include <cmath>
#include <cstdint>
#include <bit>

namespace neuralnet {
namespace {

#if defined(__FMA__)
// 2^(k/128) for k = 0..127 as pairs: the low-order correction (tail) and the bits of
// the rounded power with k << 45 taken off, so that adding the shifted exponent gives
// the scale.
constexpr uint64_t kTable[256] = {
    0x0000000000000000ULL, 0x3ff0000000000000ULL, 0x3c9b3b4f1a88bf6eULL, 0x3feff63da9fb3335ULL,
    0xbc7160139cd8dc5dULL, 0x3fefec9a3e778061ULL, 0xbc905e7a108766d1ULL, 0x3fefe315e86e7f85ULL,
    0x3c8cd2523567f613ULL, 0x3fefd9b0d3158574ULL, 0xbc8bce8023f98efaULL, 0x3fefd06b29ddf6deULL,
    0x3c60f74e61e6c861ULL, 0x3fefc74518759bc8ULL, 0x3c90a3e45b33d399ULL, 0x3fefbe3ecac6f383ULL,
    0x3c979aa65d837b6dULL, 0x3fefb5586cf9890fULL, 0x3c8eb51a92fdeffcULL, 0x3fefac922b7247f7ULL,
    0x3c3ebe3d702f9cd1ULL, 0x3fefa3ec32d3d1a2ULL, 0xbc6a033489906e0bULL, 0x3fef9b66affed31bULL,
    0xbc9556522a2fbd0eULL, 0x3fef9301d0125b51ULL, 0xbc5080ef8c4eea55ULL, 0x3fef8abdc06c31ccULL,
    0xbc91c923b9d5f416ULL, 0x3fef829aaea92de0ULL, 0x3c80d3e3e95c55afULL, 0x3fef7a98c8a58e51ULL,
    0xbc801b15eaa59348ULL, 0x3fef72b83c7d517bULL, 0xbc8f1ff055de323dULL, 0x3fef6af9388c8deaULL,
    0x3c8b898c3f1353bfULL, 0x3fef635beb6fcb75ULL, 0xbc96d99c7611eb26ULL, 0x3fef5be084045cd4ULL,
    0x3c9aecf73e3a2f60ULL, 0x3fef54873168b9aaULL, 0xbc8fe782cb86389dULL, 0x3fef4d5022fcd91dULL,
    0x3c8a6f4144a6c38dULL, 0x3fef463b88628cd6ULL, 0x3c807a05b0e4047dULL, 0x3fef3f49917ddc96ULL,
    0x3c968efde3a8a894ULL, 0x3fef387a6e756238ULL, 0x3c875e18f274487dULL, 0x3fef31ce4fb2a63fULL,
    0x3c80472b981fe7f2ULL, 0x3fef2b4565e27cddULL, 0xbc96b87b3f71085eULL, 0x3fef24dfe1f56381ULL,
    0x3c82f7e16d09ab31ULL, 0x3fef1e9df51fdee1ULL, 0xbc3d219b1a6fbffaULL, 0x3fef187fd0dad990ULL,
    0x3c8b3782720c0ab4ULL, 0x3fef1285a6e4030bULL, 0x3c6e149289cecb8fULL, 0x3fef0cafa93e2f56ULL,
    0x3c834d754db0abb6ULL, 0x3fef06fe0a31b715ULL, 0x3c864201e2ac744cULL, 0x3fef0170fc4cd831ULL,
    0x3c8fdd395dd3f84aULL, 0x3feefc08b26416ffULL, 0xbc86a3803b8e5b04ULL, 0x3feef6c55f929ff1ULL,
    0xbc924aedcc4b5068ULL, 0x3feef1a7373aa9cbULL, 0xbc9907f81b512d8eULL, 0x3feeecae6d05d866ULL,
    0xbc71d1e83e9436d2ULL, 0x3feee7db34e59ff7ULL, 0xbc991919b3ce1b15ULL, 0x3feee32dc313a8e5ULL,
    0x3c859f48a72a4c6dULL, 0x3feedea64c123422ULL, 0xbc9312607a28698aULL, 0x3feeda4504ac801cULL,
    0xbc58a78f4817895bULL, 0x3feed60a21f72e2aULL, 0xbc7c2c9b67499a1bULL, 0x3feed1f5d950a897ULL,
    0x3c4363ed60c2ac11ULL, 0x3feece086061892dULL, 0x3c9666093b0664efULL, 0x3feeca41ed1d0057ULL,
    0x3c6ecce1daa10379ULL, 0x3feec6a2b5c13cd0ULL, 0x3c93ff8e3f0f1230ULL, 0x3feec32af0d7d3deULL,
    0x3c7690cebb7aafb0ULL, 0x3feebfdad5362a27ULL, 0x3c931dbdeb54e077ULL, 0x3feebcb299fddd0dULL,
    0xbc8f94340071a38eULL, 0x3feeb9b2769d2ca7ULL, 0xbc87deccdc93a349ULL, 0x3feeb6daa2cf6642ULL,
    0xbc78dec6bd0f385fULL, 0x3feeb42b569d4f82ULL, 0xbc861246ec7b5cf6ULL, 0x3feeb1a4ca5d920fULL,
    0x3c93350518fdd78eULL, 0x3feeaf4736b527daULL, 0x3c7b98b72f8a9b05ULL, 0x3feead12d497c7fdULL,
    0x3c9063e1e21c5409ULL, 0x3feeab07dd485429ULL, 0x3c34c7855019c6eaULL, 0x3feea9268a5946b7ULL,
    0x3c9432e62b64c035ULL, 0x3feea76f15ad2148ULL, 0xbc8ce44a6199769fULL, 0x3feea5e1b976dc09ULL,
    0xbc8c33c53bef4da8ULL, 0x3feea47eb03a5585ULL, 0xbc845378892be9aeULL, 0x3feea34634ccc320ULL,
    0xbc93cedd78565858ULL, 0x3feea23882552225ULL, 0x3c5710aa807e1964ULL, 0x3feea155d44ca973ULL,
    0xbc93b3efbf5e2228ULL, 0x3feea09e667f3bcdULL, 0xbc6a12ad8734b982ULL, 0x3feea012750bdabfULL,
    0xbc6367efb86da9eeULL, 0x3fee9fb23c651a2fULL, 0xbc80dc3d54e08851ULL, 0x3fee9f7df9519484ULL,
    0xbc781f647e5a3ecfULL, 0x3fee9f75e8ec5f74ULL, 0xbc86ee4ac08b7db0ULL, 0x3fee9f9a48a58174ULL,
    0xbc8619321e55e68aULL, 0x3fee9feb564267c9ULL, 0x3c909ccb5e09d4d3ULL, 0x3feea0694fde5d3fULL,
    0xbc7b32dcb94da51dULL, 0x3feea11473eb0187ULL, 0x3c94ecfd5467c06bULL, 0x3feea1ed0130c132ULL,
    0x3c65ebe1abd66c55ULL, 0x3feea2f336cf4e62ULL, 0xbc88a1c52fb3cf42ULL, 0x3feea427543e1a12ULL,
    0xbc9369b6f13b3734ULL, 0x3feea589994cce13ULL, 0xbc805e843a19ff1eULL, 0x3feea71a4623c7adULL,
    0xbc94d450d872576eULL, 0x3feea8d99b4492edULL, 0x3c90ad675b0e8a00ULL, 0x3feeaac7d98a6699ULL,
    0x3c8db72fc1f0eab4ULL, 0x3feeace5422aa0dbULL, 0xbc65b6609cc5e7ffULL, 0x3feeaf3216b5448cULL,
    0x3c7bf68359f35f44ULL, 0x3feeb1ae99157736ULL, 0xbc93091fa71e3d83ULL, 0x3feeb45b0b91ffc6ULL,
    0xbc5da9b88b6c1e29ULL, 0x3feeb737b0cdc5e5ULL, 0xbc6c23f97c90b959ULL, 0x3feeba44cbc8520fULL,
    0xbc92434322f4f9aaULL, 0x3feebd829fde4e50ULL, 0xbc85ca6cd7668e4bULL, 0x3feec0f170ca07baULL,
    0x3c71affc2b91ce27ULL, 0x3feec49182a3f090ULL, 0x3c6dd235e10a73bbULL, 0x3feec86319e32323ULL,
    0xbc87c50422622263ULL, 0x3feecc667b5de565ULL, 0x3c8b1c86e3e231d5ULL, 0x3feed09bec4a2d33ULL,
    0xbc91bbd1d3bcbb15ULL, 0x3feed503b23e255dULL, 0x3c90cc319cee31d2ULL, 0x3feed99e1330b358ULL,
    0x3c8469846e735ab3ULL, 0x3feede6b5579fdbfULL, 0xbc82dfcd978e9db4ULL, 0x3feee36bbfd3f37aULL,
    0x3c8c1a7792cb3387ULL, 0x3feee89f995ad3adULL, 0xbc907b8f4ad1d9faULL, 0x3feeee07298db666ULL,
    0xbc55c3d956dcaebaULL, 0x3feef3a2b84f15fbULL, 0xbc90a40e3da6f640ULL, 0x3feef9728de5593aULL,
    0xbc68d6f438ad9334ULL, 0x3feeff76f2fb5e47ULL, 0xbc91eee26b588a35ULL, 0x3fef05b030a1064aULL,
    0x3c74ffd70a5fddcdULL, 0x3fef0c1e904bc1d2ULL, 0xbc91bdfbfa9298acULL, 0x3fef12c25bd71e09ULL,
    0x3c736eae30af0cb3ULL, 0x3fef199bdd85529cULL, 0x3c8ee3325c9ffd94ULL, 0x3fef20ab5fffd07aULL,
    0x3c84e08fd10959acULL, 0x3fef27f12e57d14bULL, 0x3c63cdaf384e1a67ULL, 0x3fef2f6d9406e7b5ULL,
    0x3c676b2c6c921968ULL, 0x3fef3720dcef9069ULL, 0xbc808a1883ccb5d2ULL, 0x3fef3f0b555dc3faULL,
    0xbc8fad5d3ffffa6fULL, 0x3fef472d4a07897cULL, 0xbc900dae3875a949ULL, 0x3fef4f87080d89f2ULL,
    0x3c74a385a63d07a7ULL, 0x3fef5818dcfba487ULL, 0xbc82919e2040220fULL, 0x3fef60e316c98398ULL,
    0x3c8e5a50d5c192acULL, 0x3fef69e603db3285ULL, 0x3c843a59ac016b4bULL, 0x3fef7321f301b460ULL,
    0xbc82d52107b43e1fULL, 0x3fef7c97337b9b5fULL, 0xbc892ab93b470dc9ULL, 0x3fef864614f5a129ULL,
    0x3c74b604603a88d3ULL, 0x3fef902ee78b3ff6ULL, 0x3c83c5ec519d7271ULL, 0x3fef9a51fbc74c83ULL,
    0xbc8ff7128fd391f0ULL, 0x3fefa4afa2a490daULL, 0xbc8dae98e223747dULL, 0x3fefaf482d8e67f1ULL,
    0x3c8ec3bc41aa2008ULL, 0x3fefba1bee615a27ULL, 0x3c842b94c3a9eb32ULL, 0x3fefc52b376bba97ULL,
    0x3c8a64a931d185eeULL, 0x3fefd0765b6e4540ULL, 0xbc8e37bae43be3edULL, 0x3fefdbfdad9cbe14ULL,
    0x3c77893b4d91cd9dULL, 0x3fefe7c1819e90d8ULL, 0x3c5305c14160cc89ULL, 0x3feff3c22b8f71f1ULL,
};

// With k the nearest integer to x * 128 / ln 2, x equals k * ln 2 / 128 + r and exp(x) equals
// 2^(k/128) * exp(r). The table supplies the power, and r is at most about ln 2 / 256, or 0.0027,
// in size.
constexpr double kInvLn2N = 0x1.71547652b82fep+7;    // 128 / ln 2
// Split in two because subtracting k * ln 2 / 128 cancels the leading digits of x; a single
// rounded constant would leave its error in r.
constexpr double kNegLn2HiN = -0x1.62e42fefa0000p-8;  // -ln 2 / 128, high part
constexpr double kNegLn2LoN = -0x1.cf79abc9e3b3ap-47;  // and low part
// Near 1.5 * 2^52 neighbouring doubles are 1 apart, so adding this rounds to an integer and leaves
// k in the low bits, in two's complement when negative.
constexpr double kShift = 0x1.8p52;                   // rounds to an integer in the low bits
// Coefficients of r^2 to r^5 in exp(r) - 1 - r, close to 1/2, 1/6, 1/24 and 1/120. Changing a
// digit changes result bits, and LanesMatchLibrary may then turn the lanes off.
constexpr double kC2 = 0x1.ffffffffffdbdp-2;
constexpr double kC3 = 0x1.555555555543cp-3;
constexpr double kC4 = 0x1.55555cf172b91p-5;
constexpr double kC5 = 0x1.1111167a4d017p-7;

double Bits(uint64_t u) { return std::bit_cast<double>(u); }
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
#endif

}  // namespace

#if defined(__FMA__)
namespace {

// Every operation as the library rounds it: its fused multiply-adds where it has them
// (this file's build fuses nothing on its own), plain ones elsewhere.
void Lanes(const double* __restrict x, double* __restrict out) noexcept {
  // One body without branches or calls to exp, so that the compiler can run the lanes side by
  // side. For the uncommon arguments it yields values of no use, which the last loop overwrites.
  for (int i = 0; i < 8; ++i) {
    const double xi = x[i];
    // For x = 1 the product is about 184.66, so k is 185, kd is 185.0 and r comes out near
    // -0.0018.
    const double z = std::fma(xi, kInvLn2N, kShift);
    const uint64_t ki = Bits(z);
    const double kd = z - kShift;
    double r = std::fma(kd, kNegLn2HiN, xi);
    r = std::fma(kd, kNegLn2LoN, r);
    // The low seven bits of k choose the pair: 185 % 128 is 57, so idx is 114. A negative k works
    // too: -1 gives 127, and the shifted part below lowers the exponent by one, for 2^(127/128 -
    // 1).
    const uint64_t idx = 2 * (ki % 128);
    const double tail = Bits(kTable[idx]);
    // Shifting by 45 puts k / 128 at bit 52, where the exponent starts, and the fraction of k
    // below it, which the table entry has already taken off. The unsigned sum wraps on purpose for
    // negative k.
    const double scale = Bits(kTable[idx + 1] + (ki << 45));
    const double r2 = r * r;
    // Sums r + tail, the r^2 and r^3 terms, then the r^4 and r^5 terms. The grouping decides how
    // each step rounds, so rearranging it, even to an equal formula, can change the last bit.
    double tmp = std::fma(std::fma(r, kC3, kC2), r2, r + tail);
    tmp = std::fma(r2 * r2, std::fma(r, kC5, kC4), tmp);
    // The leading 1 of exp(r) stays out of tmp and enters as the added scale, which keeps the low
    // bits of tmp until this single rounding.
    out[i] = std::fma(scale, tmp, scale);
  }
  // |x| below 2^-54 or from 512 on, infinities and NaN: the library's other paths.
  auto uncommon = [x](int i) { return ((Bits(x[i]) >> 52) & 0x7ff) - 0x3c9 >= 0x3f; };
  // The test above works on the exponent field without the sign. For x = 1 it is 0x3ff - 0x3c9 =
  // 0x36, below 0x3f and so common. For x = 0 the unsigned difference wraps to a huge number and
  // the value goes to std::exp.
  unsigned any = 0;
  for (int i = 0; i < 8; ++i) any |= uncommon(i) ? 1u : 0u;
  if (any == 0) return;
  // Reads x again after out has been written, so calling this in place would feed results back in
  // as arguments.
  for (int i = 0; i < 8; ++i)
    if (uncommon(i)) out[i] = std::exp(x[i]);
}

// The library computes exp this way only on a processor with both FMA and AVX2, and
// its tunables can turn them off: the lanes are used only when the processor has both
// and they give the library's bits on 32,768 values where sigmoid arguments fall
// (about one value in 2,000 rounds differently on the library's other path).
bool LanesMatchLibrary() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("fma") || !__builtin_cpu_supports("avx2")) return false;
  // A fixed start value, so that each run tests the same arguments.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  double x[8], out[8];
  for (int k = 0; k < 4096; ++k) {
    for (double& v : x) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top 53 bits times 2^-53 give a fraction in [0, 1), which is spread over -45 to 45; a
      // fraction of 0.5 gives 0.
      v = -45.0 + 90.0 * static_cast<double>(state >> 11) * 0x1p-53;
    }
    // Results are compared as bits, not within a tolerance: one differing lane rejects the fast
    // path for the whole process.
    Lanes(x, out);
    for (int i = 0; i < 8; ++i)
      if (Bits(out[i]) != Bits(std::exp(x[i]))) return false;
  }
  return true;
}

}  // namespace
#endif

bool ExpLanesInUse() noexcept {
#if defined(__FMA__)
  // A function-local static: the first call runs the comparison, calls from other threads wait for
  // it, and later ones just read the answer.
  static const bool in_use = LanesMatchLibrary();
  return in_use;
#else
  return false;
#endif
}

void ExpLanes8(const double* __restrict x, double* __restrict out) noexcept {
#if defined(__FMA__)
  if (ExpLanesInUse()) return Lanes(x, out);
#endif
  // Slower, but it needs no check, since these are the library's own results.
  for (int i = 0; i < 8; ++i) out[i] = std::exp(x[i]);
}

void SigmoidLanes8(const double* __restrict sum, double* __restrict out) noexcept {
  // ActivationF's bounds skip the exponential (an argument of 0 stands in); the
  // division runs in every lane and the bounds pick, so that the lanes stay lanes.
  double arg[8], e[8];
  // Keeps saturated lanes from asking for a huge exponential: for a sum of -800, exp(800) would
  // overflow. A NaN fails both comparisons and passes through to the result.
  for (int r = 0; r < 8; ++r) arg[r] = sum[r] >= 40 || sum[r] <= -710 ? 0.0 : -sum[r];
  ExpLanes8(arg, e);
  for (int r = 0; r < 8; ++r) {
    // A sum of 50 has argument 0, so e is 1 and v is 0.5; the next line drops that and gives 1.0.
    // A sum of 0 gets the same 0.5 and keeps it.
    const double v = 1.0 / (1.0 + e[r]);
    out[r] = sum[r] >= 40 ? 1.0 : (sum[r] <= -710 ? 0.0 : v);
  }
}

// Uses tanh(s) = (1 - exp(-2s)) / (1 + exp(-2s)), which needs one exponential per lane. For s = 0,
// e is 1 and the result 0; for s = 1, e is about 0.1353 and the result about 0.7616.
void TanhLanes8(const double* __restrict sum, double* __restrict out) noexcept {
  double arg[8], e[8];
  for (int r = 0; r < 8; ++r) arg[r] = -2 * sum[r];
  ExpLanes8(arg, e);
  for (int r = 0; r < 8; ++r) out[r] = (1 - e[r]) / (1 + e[r]);
}

}  // namespace neuralnet
