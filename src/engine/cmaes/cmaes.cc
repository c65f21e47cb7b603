#include "engine/cmaes/cmaes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace cmaes {
namespace {

constexpr unsigned __int128 Make128(uint64_t hi, uint64_t lo) {
  return (static_cast<unsigned __int128>(hi) << 64) | lo;
}

constexpr unsigned __int128 kMultiplier = Make128(0x2360ED051FC65DA4ULL, 0x4385DF649FCCF645ULL);
constexpr unsigned __int128 kIncrement = Make128(0x5851F42D4C957F2DULL, 0x14057B7EF767814FULL);
// Two steps at once: s'' = M²·s + (M + 1)·I.
constexpr unsigned __int128 kMultiplier2 = kMultiplier * kMultiplier;
constexpr unsigned __int128 kIncrement2 = kIncrement * (kMultiplier + 1);

// 128-bit state, xor-shift-low then random rotation of the folded word.
uint64_t Output(unsigned __int128 state) {
  const uint64_t folded = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
  const unsigned rot = static_cast<unsigned>(state >> 122);
  return (folded >> rot) | (folded << ((64 - rot) & 63));
}

double Unit(uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

// u·u + v·v as the polar method's test had it (the first product fused where the
// compiler contracts).
double SumOfSquares(double u, double v) {
#if defined(__FMA__) && defined(__OPTIMIZE__)
  return std::fma(u, u, v * v);
#else
  return u * u + v * v;
#endif
}

double Finite(double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; }

// A pair of the polar method: u, v uniform in the unit disc (centre left out);
// answers s = u² + v².
double PolarPair(Pcg& rng, double& u, double& v) {
  double s;
  do {
    u = 2 * rng.Float64() - 1;
    v = 2 * rng.Float64() - 1;
    s = SumOfSquares(u, v);
  } while (s >= 1 || s == 0);
  return s;
}

// Spread of a set of values; equal values (infinities included) spread 0.
double Spread(double lo, double hi) { return lo == hi ? 0.0 : hi - lo; }

// Four doubles side by side; the compiler maps them onto whatever vectors the target has.
// The helpers below never cross a call boundary, so the ABI note for targets without AVX
// does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double V4 __attribute__((vector_size(32)));

inline V4 Load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// a·b + c rounded once where the compiler contracts the scalar code this replaces
// (optimising, for a target with fused multiply-adds); written out, since it leaves a
// chain of sums in one register unfused when tuning for some processors.
inline V4 MulAdd(V4 a, V4 b, V4 c) {
#if defined(__FMA__) && defined(__OPTIMIZE__)
  return _mm256_fmadd_pd(a, b, c);
#else
  return a * b + c;
#endif
}

inline V4 MulSub(V4 a, V4 b, V4 c) {
#if defined(__FMA__) && defined(__OPTIMIZE__)
  return _mm256_fmsub_pd(a, b, c);
#else
  return a * b - c;
#endif
}

inline V4 Splat(double x) { return V4{x, x, x, x}; }

inline V4 Sqrt4(V4 x) {
#if defined(__AVX__)
  return _mm256_sqrt_pd(x);
#else
  for (int l = 0; l < 4; ++l) x[l] = std::sqrt(x[l]);
  return x;
#endif
}

// Lower-triangular factor stored column by column (ld() apart): the rank-one updates
// walk columns, so they are contiguous and the inner loops vectorise. The entries above
// the diagonal stay zero and are never read.
class Factor {
 public:
  explicit Factor(int n) : n_(n), ld_(static_cast<size_t>(n) + 3), a_(ld_ * n, 0.0) {}
  double& at(int i, int j) { return a_[static_cast<size_t>(j) * ld_ + i]; }
  double at(int i, int j) const { return a_[static_cast<size_t>(j) * ld_ + i]; }
  double* col(int j) { return a_.data() + static_cast<size_t>(j) * ld_; }
  const double* col(int j) const { return a_.data() + static_cast<size_t>(j) * ld_; }
  // Column stride: three rows past n, so a column's rows below any k go in whole
  // vectors of 4. What lands in those rows is never read.
  size_t ld() const { return ld_; }

  // Y = A Z for a whole generation; zt and yt hold sample k of coordinate j at
  // [j * ld + k], ld a multiple of 4. Every y sums its terms in column order starting
  // from zero, as a product with one sample does, but a row of A is read once for up
  // to 16 samples and the sums stay in registers.
  void Apply(const double* zt, double* yt, size_t ld) const {
    const size_t nv = ld / 4;
    for (size_t v0 = 0; v0 < nv; v0 += 4) {
      const double* z = zt + 4 * v0;
      double* y = yt + 4 * v0;
      switch (std::min<size_t>(4, nv - v0)) {
        case 4: ApplyBlock<4>(z, y, ld); break;
        case 3: ApplyBlock<3>(z, y, ld); break;
        case 2: ApplyBlock<2>(z, y, ld); break;
        default: ApplyBlock<1>(z, y, ld); break;
      }
    }
  }

  // A ← s·A', A'A'ᵀ = AAᵀ + Σ_u v_u·v_uᵀ, the updates applied in turn as rank-one
  // Cholesky updates (vs holds nu vectors, ld() apart, already scaled, used as scratch).
  // Column k after update u depends only on column k after update u-1 and on v_u as
  // updates u left it after column k-1, so the pairs (u, k) with u + k = t are
  // independent: they run as one wave, their diagonal steps side by side. Every entry
  // sees the same operations in the same order as one update after another.
  // Also leaves the squared row norms of the result in rn and answers whether every
  // entry is finite.
  bool ScaleAndUpdate(double scale, double* vs, int nu, std::vector<double>& rn) {
    for (int j = 0; j < n_; ++j) {
      double* c = col(j);
      for (int i = j; i < n_; ++i) c[i] *= scale;
    }
    stopped_.assign(static_cast<size_t>(nu), 0);
    const int width = std::min(nu, n_);
    wave_.assign(static_cast<size_t>((width + 3) / 4 * 4) * 5, 0.0);
    double* lk = wave_.data();
    const size_t stride = wave_.size() / 5;
    double* vk = lk + stride;
    double* ci = vk + stride;
    double* sv = ci + stride;
    double* cc = sv + stride;
    rn.assign(static_cast<size_t>(n_), 0.0);
    bool finite = true;
    for (int t = 0; t < n_ + nu - 1; ++t) {
      const int u0 = std::max(0, t - n_ + 1), u1 = std::min(nu - 1, t);
      const int pairs = u1 - u0 + 1;
      for (int p = 0; p < pairs; ++p) {
        const int u = u0 + p, k = t - u;
        lk[p] = at(k, k);
        vk[p] = vs[static_cast<size_t>(u) * ld_ + k];
      }
      for (int p = 0; p < pairs; p += 4) {
        const V4 l = Load4(lk + p), v = Load4(vk + p);
        const V4 r = Sqrt4(MulAdd(l, l, v * v));
        Store4(ci + p, l / r);  // 1 / c
        Store4(sv + p, v / l);
        Store4(cc + p, r / l);
        Store4(lk + p, r);
      }
      for (int p = 0; p < pairs; ++p) {
        const int u = u0 + p, k = t - u;
        if (stopped_[u]) continue;
        double* c = col(k);
        // A zero diagonal ends this update here; the caller stops on the degenerate factor.
        if (c[k] == 0) {
          stopped_[u] = 1;
          continue;
        }
        double* vv = vs + static_cast<size_t>(u) * ld_;
        const V4 s = Splat(sv[p]), cik = Splat(ci[p]), cck = Splat(cc[p]);
        c[k] = lk[p];
        for (int i = k + 1; i < n_; i += 4) {
          const V4 v = Load4(vv + i);
          const V4 lik = MulAdd(s, v, Load4(c + i)) * cik;
          Store4(c + i, lik);
          Store4(vv + i, MulSub(cck, v, s * lik));
        }
      }
      // Column t - nu + 1 is final now.
      if (const int j = t - nu + 1; j >= 0) {
        const double* c = col(j);
        for (int i = j; i < n_; ++i) {
          rn[i] += c[i] * c[i];
          finite = finite && std::isfinite(c[i]);
        }
      }
    }
    return finite;
  }

  // Squared ratio of the largest to the smallest diagonal entry: a cheap bound
  // that grows with the condition number of AAᵀ.
  double DiagonalCondition() const {
    double lo = std::numeric_limits<double>::infinity(), hi = 0;
    for (int i = 0; i < n_; ++i) {
      const double d = std::fabs(at(i, i));
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    return lo > 0 ? (hi / lo) * (hi / lo) : std::numeric_limits<double>::infinity();
  }

 private:
  // Rows in pairs against NV vectors of 4 samples: 2·NV running sums.
  template <int NV>
  void ApplyBlock(const double* zt, double* yt, size_t ld) const {
    int i = 0;
    for (; i + 1 < n_; i += 2) {
      V4 s0[NV], s1[NV];
      for (int v = 0; v < NV; ++v) s0[v] = s1[v] = V4{0, 0, 0, 0};
      const double* row = a_.data() + i;  // row[j * ld_] = A(i, j), row[j * ld_ + 1] = A(i+1, j)
      for (int j = 0; j <= i; ++j) {
        const double* a = row + static_cast<size_t>(j) * ld_;
        const V4 a0 = V4{a[0], a[0], a[0], a[0]}, a1 = V4{a[1], a[1], a[1], a[1]};
        const double* z = zt + j * ld;
        for (int v = 0; v < NV; ++v) {
          const V4 zv = Load4(z + 4 * v);
          s0[v] = MulAdd(a0, zv, s0[v]);
          s1[v] = MulAdd(a1, zv, s1[v]);
        }
      }
      const double d = at(i + 1, i + 1);
      const V4 a1 = V4{d, d, d, d};
      const double* z = zt + (i + 1) * ld;
      for (int v = 0; v < NV; ++v) {
        s1[v] = MulAdd(a1, Load4(z + 4 * v), s1[v]);
        Store4(yt + i * ld + 4 * v, s0[v]);
        Store4(yt + (i + 1) * ld + 4 * v, s1[v]);
      }
    }
    if (i < n_) {
      V4 s0[NV];
      for (int v = 0; v < NV; ++v) s0[v] = V4{0, 0, 0, 0};
      for (int j = 0; j <= i; ++j) {
        const double d = at(i, j);
        const V4 a0 = V4{d, d, d, d};
        const double* z = zt + j * ld;
        for (int v = 0; v < NV; ++v) s0[v] = MulAdd(a0, Load4(z + 4 * v), s0[v]);
      }
      for (int v = 0; v < NV; ++v) Store4(yt + i * ld + 4 * v, s0[v]);
    }
  }

  int n_;
  size_t ld_;
  std::vector<double> a_;
  std::vector<char> stopped_;  // per update of a ScaleAndUpdate call
  std::vector<double> wave_;   // one wave's diagonal steps
};

}  // namespace

Pcg::Pcg(uint64_t hi, uint64_t lo) : state_(0) {
  state_ = state_ * kMultiplier + kIncrement;
  state_ += Make128(hi, lo);
  state_ = state_ * kMultiplier + kIncrement;
}

uint64_t Pcg::Uint64() {
  state_ = state_ * kMultiplier + kIncrement;
  return Output(state_);
}

double Pcg::Float64() { return Unit(Uint64()); }

double Pcg::NormFloat64() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Polar method: two normals per accepted pair.
  double u, v;
  const double s = PolarPair(*this, u, v);
  const double m = std::sqrt(-2 * std::log(s) / s);
  spare_ = v * m;
  has_spare_ = true;
  return u * m;
}

void Pcg::NormFloat64s(double* out, size_t count) {
  size_t i = 0;
  if (count > 0 && has_spare_) {
    has_spare_ = false;
    out[i++] = spare_;
  }
  // A round draws a few more tries than the pairs it wants, as two interleaved
  // chains of the generator (each two steps at a time), keeps the accepted ones
  // without branching, and leaves the state after the last try it used; then the
  // scalings, which do not depend on one another, four at a time.
  constexpr size_t kWant = 16, kTries = 28;
  double us[kTries], vs[kTries], ss[kTries], ls[kTries + 3];
  unsigned __int128 after[kTries];
  size_t tried[kTries];
  while (count - i >= 2) {
    const size_t want = std::min(kWant, (count - i) / 2);
    const size_t tries = std::min(kTries, want + want / 2 + 4);
    unsigned __int128 a = state_ * kMultiplier + kIncrement;  // each try's first draw
    unsigned __int128 b = a * kMultiplier + kIncrement;       // and its second
    size_t got = 0;
    for (size_t q = 0; q < tries; ++q) {
      const double u = 2 * Unit(Output(a)) - 1;
      const double v = 2 * Unit(Output(b)) - 1;
      const double s = SumOfSquares(u, v);
      after[q] = b;
      us[got] = u;
      vs[got] = v;
      ss[got] = s;
      tried[got] = q;
      got += (s < 1 && s != 0) ? 1 : 0;
      a = a * kMultiplier2 + kIncrement2;
      b = b * kMultiplier2 + kIncrement2;
    }
    // Short of pairs, every try was needed: the ones after the last accepted were
    // rejected on the way to the next.
    const size_t use = std::min(want, got);
    state_ = got >= want ? after[tried[want - 1]] : after[tries - 1];
    for (size_t p = 0; p < use; ++p) ls[p] = std::log(ss[p]);
    for (size_t p = use; p % 4 != 0; ++p) ss[p] = ls[p] = 1;  // lanes past the pairs
    for (size_t p = 0; p < use; p += 4) {
      const V4 m = Sqrt4(Splat(-2) * Load4(ls + p) / Load4(ss + p));
      for (size_t l = 0; l < 4 && p + l < use; ++l) {
        out[i++] = us[p + l] * m[l];
        out[i++] = vs[p + l] * m[l];
      }
    }
  }
  if (i < count) out[i] = NormFloat64();  // keeps the pair's other value as the spare
}

std::string StopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::kMaxIterations: return "max iterations";
    case StopReason::kMaxEvaluations: return "max evaluations";
    case StopReason::kTolFun: return "function tolerance";
    case StopReason::kTolX: return "step tolerance";
    case StopReason::kStopFitness: return "target value";
    case StopReason::kStalled: return "no progress";
    case StopReason::kStopped: return "stopped";
    case StopReason::kNumerical: return "numerical breakdown";
  }
  return "unknown";
}

int DefaultPopulation(int n) {
  return 4 + static_cast<int>(std::floor(3 * std::log(static_cast<double>(std::max(n, 1)))));
}

kova::Result<Outcome> Minimize(const Objective& f, const std::vector<double>& x0,
                               const Settings& settings, Pcg& rng) {
  BatchObjective batch = [&f](const std::vector<std::vector<double>>& xs,
                              std::vector<double>& fs) {
    for (size_t k = 0; k < xs.size(); ++k) fs[k] = f(xs[k]);
  };
  return Minimize(batch, x0, settings, rng);
}

kova::Result<Outcome> Minimize(const BatchObjective& f, const std::vector<double>& x0,
                               const Settings& settings, Pcg& rng) {
  const int n = static_cast<int>(x0.size());
  if (n == 0) return kova::MakeError("cmaes: empty start point");
  for (double v : x0) {
    if (!std::isfinite(v)) return kova::MakeError("cmaes: start point is not finite");
  }
  const int lambda = settings.population > 0 ? settings.population : DefaultPopulation(n);
  if (lambda < 2) return kova::MakeError("cmaes: population must be at least 2");
  if (!(settings.initial_step > 0) || !std::isfinite(settings.initial_step)) {
    return kova::MakeError("cmaes: initial step must be positive");
  }

  // Strategy parameters (the usual defaults for weighted recombination).
  const int mu = lambda / 2;
  std::vector<double> w(mu);
  for (int i = 0; i < mu; ++i) w[i] = std::log(mu + 0.5) - std::log(i + 1.0);
  const double wsum = std::accumulate(w.begin(), w.end(), 0.0);
  double w2 = 0;
  for (double& v : w) {
    v /= wsum;
    w2 += v * v;
  }
  const double mueff = 1.0 / w2;
  const double dn = n;
  const double cs = (mueff + 2) / (dn + mueff + 5);
  const double ds = 1 + 2 * std::max(0.0, std::sqrt((mueff - 1) / (dn + 1)) - 1) + cs;
  const double cc = (4 + mueff / dn) / (dn + 4 + 2 * mueff / dn);
  const double c1 = 2 / ((dn + 1.3) * (dn + 1.3) + mueff);
  const double cmu =
      std::min(1 - c1, 2 * (mueff - 2 + 1 / mueff) / ((dn + 2) * (dn + 2) + mueff));
  const double chin = std::sqrt(dn) * (1 - 1 / (4 * dn) + 1 / (21 * dn * dn));
  const int64_t max_iter =
      settings.max_iterations > 0
          ? settings.max_iterations
          : 100 + static_cast<int64_t>(150 * (dn + 3) * (dn + 3) / std::sqrt(double(lambda)));
  const size_t hist_len = 10 + static_cast<size_t>(std::ceil(30 * dn / lambda));

  std::vector<std::vector<double>> xs(1, x0);
  std::vector<double> fit(1);
  f(xs, fit);
  Outcome out;
  out.x = x0;
  out.f = Finite(fit[0]);
  out.evaluations = 1;
  if (out.f <= settings.stop_fitness) {
    out.reason = StopReason::kStopFitness;
    return out;
  }

  std::vector<double> m = x0;
  double sigma = settings.initial_step;
  Factor a(n);
  for (int i = 0; i < n; ++i) a.at(i, i) = std::max(std::fabs(x0[i]), settings.min_scale);
  double scale0 = 0;
  for (int i = 0; i < n; ++i) scale0 = std::max(scale0, a.at(i, i));
  const double xtol = settings.tol_x * settings.initial_step * scale0;

  std::vector<double> ps(n, 0.0), pc(n, 0.0);
  // A generation's draws and their images through A, sample k of coordinate i at
  // [i * ld + k]; the lanes past lambda stay zero.
  const size_t ld = (static_cast<size_t>(lambda) + 3) / 4 * 4;
  std::vector<double> zt(static_cast<size_t>(n) * ld, 0.0), yt(zt.size(), 0.0);
  std::vector<double> draws(static_cast<size_t>(lambda) * n);  // in the order they are drawn
  // The rank-one updates' vectors: pc, then the mu best steps.
  std::vector<double> vs(static_cast<size_t>(mu + 1) * a.ld(), 0.0);
  xs.assign(lambda, std::vector<double>(n));
  fit.assign(lambda, 0.0);
  std::vector<double> yw(n), zw(n);
  std::vector<int> order(lambda);
  std::deque<double> history;
  std::deque<double> best_history;  // best value found, one per generation
  std::vector<double> row_norms2;

  for (int64_t iter = 1;; ++iter) {
    rng.NormFloat64s(draws.data(), draws.size());
    for (int k = 0; k < lambda; ++k) {
      for (int i = 0; i < n; ++i) zt[i * ld + k] = draws[static_cast<size_t>(k) * n + i];
    }
    a.Apply(zt.data(), yt.data(), ld);
    for (int k = 0; k < lambda; ++k) {
      for (int i = 0; i < n; ++i) xs[k][i] = m[i] + sigma * yt[i * ld + k];
    }
    f(xs, fit);
    for (int k = 0; k < lambda; ++k) {
      fit[k] = Finite(fit[k]);
      ++out.evaluations;
      if (fit[k] < out.f) {
        out.f = fit[k];
        out.x = xs[k];
      }
    }
    out.iterations = iter;
    std::iota(order.begin(), order.end(), 0);
    // Insertion sort: stable, so the order std::stable_sort gives, without its buffer.
    for (int k = 1; k < lambda; ++k) {
      const int key = order[k];
      int j = k;
      for (; j > 0 && fit[key] < fit[order[j - 1]]; --j) order[j] = order[j - 1];
      order[j] = key;
    }

    std::fill(yw.begin(), yw.end(), 0.0);
    std::fill(zw.begin(), zw.end(), 0.0);
    for (int r = 0; r < mu; ++r) {
      const int k = order[r];
      for (int i = 0; i < n; ++i) {
        yw[i] += w[r] * yt[i * ld + k];
        zw[i] += w[r] * zt[i * ld + k];
      }
    }
    for (int i = 0; i < n; ++i) m[i] += sigma * yw[i];

    // Since the samples were drawn through A, A⁻¹·yw is zw exactly.
    double psn = 0;
    const double kps = std::sqrt(cs * (2 - cs) * mueff);
    for (int i = 0; i < n; ++i) {
      ps[i] = (1 - cs) * ps[i] + kps * zw[i];
      psn += ps[i] * ps[i];
    }
    psn = std::sqrt(psn);
    const double hsig_bound = std::sqrt(1 - std::pow(1 - cs, 2.0 * iter)) *
                              (1.4 + 2 / (dn + 1)) * chin;
    const bool hsig = psn < hsig_bound;
    const double kpc = hsig ? std::sqrt(cc * (2 - cc) * mueff) : 0.0;
    for (int i = 0; i < n; ++i) pc[i] = (1 - cc) * pc[i] + kpc * yw[i];

    const double keep = 1 - c1 - cmu + (hsig ? 0.0 : c1 * cc * (2 - cc));
    const double sc1 = std::sqrt(c1);
    for (int i = 0; i < n; ++i) vs[i] = pc[i] * sc1;
    for (int r = 0; r < mu; ++r) {
      const double sb = std::sqrt(cmu * w[r]);
      double* v = vs.data() + static_cast<size_t>(r + 1) * a.ld();
      for (int i = 0; i < n; ++i) v[i] = yt[i * ld + order[r]] * sb;
    }
    for (int r = 0; r <= mu; ++r) {  // rows past n: zero, so the updates leave them finite
      std::fill_n(vs.begin() + static_cast<long>(r * a.ld() + n), a.ld() - n, 0.0);
    }
    const bool finite = a.ScaleAndUpdate(std::sqrt(keep), vs.data(), mu + 1, row_norms2);

    sigma *= std::exp(std::min(1.0, (cs / ds) * (psn / chin - 1)));

    // Stopping rules.
    if (out.f <= settings.stop_fitness) {
      out.reason = StopReason::kStopFitness;
      break;
    }
    if (!std::isfinite(sigma) || sigma <= 0 || !finite || a.DiagonalCondition() > 1e14) {
      out.reason = StopReason::kNumerical;
      break;
    }
    history.push_back(fit[order[0]]);
    if (history.size() > hist_len) history.pop_front();
    if (history.size() >= hist_len) {
      const auto [hlo, hhi] = std::minmax_element(history.begin(), history.end());
      const double gen_spread = Spread(fit[order[0]], fit[order[lambda - 1]]);
      if (Spread(*hlo, *hhi) <= settings.tol_fun && gen_spread <= settings.tol_fun) {
        out.reason = StopReason::kTolFun;
        break;
      }
    }
    if (settings.tol_stall > 0) {
      best_history.push_back(out.f);
      if (best_history.size() > hist_len) best_history.pop_front();
      if (best_history.size() >= hist_len &&
          best_history.front() - out.f <= settings.tol_stall * std::fabs(best_history.front())) {
        out.reason = StopReason::kStalled;
        break;
      }
    }
    bool small = true;
    for (int i = 0; i < n && small; ++i) {
      small = sigma * std::sqrt(row_norms2[i]) < xtol && sigma * std::fabs(pc[i]) < xtol;
    }
    if (small) {
      out.reason = StopReason::kTolX;
      break;
    }
    if (settings.max_evaluations > 0 && out.evaluations >= settings.max_evaluations) {
      out.reason = StopReason::kMaxEvaluations;
      break;
    }
    if (settings.stop && settings.stop()) {
      out.reason = StopReason::kStopped;
      break;
    }
    if (iter >= max_iter) {
      out.reason = StopReason::kMaxIterations;
      break;
    }
  }
  return out;
}

}  // namespace cmaes
