#include "engine/cmaes/cmaes.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

namespace cmaes {
namespace {

constexpr unsigned __int128 Make128(uint64_t hi, uint64_t lo) {
  return (static_cast<unsigned __int128>(hi) << 64) | lo;
}

constexpr unsigned __int128 kMultiplier = Make128(0x2360ED051FC65DA4ULL, 0x4385DF649FCCF645ULL);
constexpr unsigned __int128 kIncrement = Make128(0x5851F42D4C957F2DULL, 0x14057B7EF767814FULL);

double Finite(double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; }

// Spread of a set of values; equal values (infinities included) spread 0.
double Spread(double lo, double hi) { return lo == hi ? 0.0 : hi - lo; }

// Lower-triangular factor stored column by column, n x n: the rank-one update walks
// columns, so they are contiguous and the inner loops vectorise.
class Factor {
 public:
  explicit Factor(int n) : n_(n), a_(static_cast<size_t>(n) * n, 0.0) {}
  double& at(int i, int j) { return a_[static_cast<size_t>(j) * n_ + i]; }
  double at(int i, int j) const { return a_[static_cast<size_t>(j) * n_ + i]; }
  double* col(int j) { return a_.data() + static_cast<size_t>(j) * n_; }
  const double* col(int j) const { return a_.data() + static_cast<size_t>(j) * n_; }

  // y = A z
  void Apply(const std::vector<double>& z, std::vector<double>& y) const {
    std::fill(y.begin(), y.end(), 0.0);
    double* out = y.data();
    for (int j = 0; j < n_; ++j) {
      const double zj = z[j];
      const double* c = col(j);
      for (int i = j; i < n_; ++i) out[i] += c[i] * zj;
    }
  }

  void Scale(double s) {
    for (double& v : a_) v *= s;
  }

  // A ← A' with A'A'ᵀ = AAᵀ + beta·v·vᵀ (beta > 0); v is used as scratch.
  void RankOneUpdate(std::vector<double> v, double beta) {
    const double sb = std::sqrt(beta);
    for (double& x : v) x *= sb;
    double* vv = v.data();
    for (int k = 0; k < n_; ++k) {
      double* c = col(k);
      const double lkk = c[k];
      if (lkk == 0) return;  // degenerate factor: leave it, the caller stops
      const double r = std::sqrt(lkk * lkk + vv[k] * vv[k]);
      const double ci = lkk / r;  // 1 / c
      const double s = vv[k] / lkk;
      const double cc = r / lkk;
      c[k] = r;
      for (int i = k + 1; i < n_; ++i) {
        const double lik = (c[i] + s * vv[i]) * ci;
        c[i] = lik;
        vv[i] = cc * vv[i] - s * lik;
      }
    }
  }

  // Squared standard deviation of every coordinate under AAᵀ.
  void RowNorms2(std::vector<double>& out) const {
    out.assign(static_cast<size_t>(n_), 0.0);
    for (int j = 0; j < n_; ++j) {
      const double* c = col(j);
      for (int i = j; i < n_; ++i) out[i] += c[i] * c[i];
    }
  }

  bool AllFinite() const {
    return std::all_of(a_.begin(), a_.end(), [](double v) { return std::isfinite(v); });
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
  int n_;
  std::vector<double> a_;
};

}  // namespace

Pcg::Pcg(uint64_t hi, uint64_t lo) : state_(0) {
  state_ = state_ * kMultiplier + kIncrement;
  state_ += Make128(hi, lo);
  state_ = state_ * kMultiplier + kIncrement;
}

uint64_t Pcg::Uint64() {
  state_ = state_ * kMultiplier + kIncrement;
  // 128-bit state, xor-shift-low then random rotation of the folded word.
  const uint64_t folded = static_cast<uint64_t>(state_ >> 64) ^ static_cast<uint64_t>(state_);
  const unsigned rot = static_cast<unsigned>(state_ >> 122);
  return (folded >> rot) | (folded << ((64 - rot) & 63));
}

double Pcg::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

double Pcg::NormFloat64() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Polar method: two normals per accepted pair.
  double u, v, s;
  do {
    u = 2 * Float64() - 1;
    v = 2 * Float64() - 1;
    s = u * u + v * v;
  } while (s >= 1 || s == 0);
  const double m = std::sqrt(-2 * std::log(s) / s);
  spare_ = v * m;
  has_spare_ = true;
  return u * m;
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
  std::vector<std::vector<double>> z(lambda, std::vector<double>(n));
  std::vector<std::vector<double>> y(lambda, std::vector<double>(n));
  xs.assign(lambda, std::vector<double>(n));
  fit.assign(lambda, 0.0);
  std::vector<double> yw(n), zw(n);
  std::vector<int> order(lambda);
  std::deque<double> history;
  std::deque<double> best_history;  // best value found, one per generation
  std::vector<double> row_norms2;

  for (int64_t iter = 1;; ++iter) {
    for (int k = 0; k < lambda; ++k) {
      for (int i = 0; i < n; ++i) z[k][i] = rng.NormFloat64();
      a.Apply(z[k], y[k]);
      for (int i = 0; i < n; ++i) xs[k][i] = m[i] + sigma * y[k][i];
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
    std::stable_sort(order.begin(), order.end(), [&](int p, int q) { return fit[p] < fit[q]; });

    std::fill(yw.begin(), yw.end(), 0.0);
    std::fill(zw.begin(), zw.end(), 0.0);
    for (int r = 0; r < mu; ++r) {
      const int k = order[r];
      for (int i = 0; i < n; ++i) {
        yw[i] += w[r] * y[k][i];
        zw[i] += w[r] * z[k][i];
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
    a.Scale(std::sqrt(keep));
    a.RankOneUpdate(pc, c1);
    for (int r = 0; r < mu; ++r) a.RankOneUpdate(y[order[r]], cmu * w[r]);

    sigma *= std::exp(std::min(1.0, (cs / ds) * (psn / chin - 1)));

    // Stopping rules.
    if (out.f <= settings.stop_fitness) {
      out.reason = StopReason::kStopFitness;
      break;
    }
    if (!std::isfinite(sigma) || sigma <= 0 || !a.AllFinite() || a.DiagonalCondition() > 1e14) {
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
    a.RowNorms2(row_norms2);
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
