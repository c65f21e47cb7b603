/*
 * Checks the minimiser against a plain version of its arithmetic and against functions with known
 * minima. ReferenceMinimize runs the whole algorithm step by step; the table test starts it and
 * cmaes::Minimize from equal seeds and compares the outcomes bit for bit, then the next draw of
 * both generators. The order of draws, sums, updates and stop checks in the reference is therefore
 * part of what is tested. The other tests cover failing objective values, early stops, refused
 * input and the random generator, including its batch form.
 */
#include "engine/cmaes/cmaes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <set>
#include <string>

namespace {

double Sphere(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += (v - 1.5) * (v - 1.5);
  return s;
}

// The minimum is 0 where all coordinates are 1. With a single coordinate the loop does not run and
// the function is 0 everywhere.
double Rosenbrock(const std::vector<double>& x) {
  double s = 0;
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    const double b = 1 - x[i];
    s += 100 * a * a + b * b;
  }
  return s;
}

// The minimiser's arithmetic as first written (full factor, one sample and one
// rank-one update at a time): the faster kernels must give exactly its outcome.
cmaes::Outcome ReferenceMinimize(const cmaes::Objective& f, const std::vector<double>& x0,
                                 const cmaes::Settings& settings, cmaes::Pcg& rng) {
  const int n = static_cast<int>(x0.size());
  std::vector<double> a(static_cast<size_t>(n) * n, 0.0);  // column-major lower factor
  auto col = [&](int j) { return a.data() + static_cast<size_t>(j) * n; };
  // Changes the factor A so that A*A^T gains beta*v*v^T, one column at a time. v is taken by value
  // because the loop uses it up. For a diagonal of 3 and a scaled v of (4, 3), r is 5; a zero
  // below the diagonal becomes 2.4 and the second entry of v becomes 1.8. That fits: 5 * 2.4 is 4
  // * 3, and 2.4^2 + 1.8^2 is 3^2.
  auto rank_one = [&](std::vector<double> v, double beta) {
    const double sb = std::sqrt(beta);
    for (double& x : v) x *= sb;
    double* vv = v.data();
    for (int k = 0; k < n; ++k) {
      double* c = col(k);
      const double lkk = c[k];
      // A zero diagonal would be a divisor below, so the update ends here and leaves the remaining
      // columns as they are.
      if (lkk == 0) return;
      const double r = std::sqrt(lkk * lkk + vv[k] * vv[k]);
      const double ci = lkk / r;
      const double s = vv[k] / lkk;
      const double cc = r / lkk;
      c[k] = r;
      for (int i = k + 1; i < n; ++i) {
        const double lik = (c[i] + s * vv[i]) * ci;
        c[i] = lik;
        vv[i] = cc * vv[i] - s * lik;
      }
    }
  };
  const int lambda =
      settings.population > 0 ? settings.population : cmaes::DefaultPopulation(n);
  // Only the better half become parents, rounded down. A population of 3 has one parent with
  // weight 1, so mueff is 1 and cmu comes out as 0.
  const int mu = lambda / 2;
  std::vector<double> w(mu);
  // Logarithmic weights fall with rank and stay positive, since i + 1 is at most mu. They are then
  // scaled to add up to 1.
  for (int i = 0; i < mu; ++i) w[i] = std::log(mu + 0.5) - std::log(i + 1.0);
  const double wsum = std::accumulate(w.begin(), w.end(), 0.0);
  double w2 = 0;
  for (double& v : w) {
    v /= wsum;
    w2 += v * v;
  }
  // The effective number of parents: mu if the weights were equal, nearer 1 the more the first one
  // dominates.
  const double mueff = 1.0 / w2;
  const double dn = n;
  const double cs = (mueff + 2) / (dn + mueff + 5);
  const double ds = 1 + 2 * std::max(0.0, std::sqrt((mueff - 1) / (dn + 1)) - 1) + cs;
  const double cc = (4 + mueff / dn) / (dn + 4 + 2 * mueff / dn);
  const double c1 = 2 / ((dn + 1.3) * (dn + 1.3) + mueff);
  // The cap at 1 - c1 keeps the share left for the old covariance from going negative. When the
  // cap applies that share can be exactly 0.
  const double cmu =
      std::min(1 - c1, 2 * (mueff - 2 + 1 / mueff) / ((dn + 2) * (dn + 2) + mueff));
  // Approximates the mean length of a vector of n standard normals; for n = 1 it gives 0.798. The
  // step-size rule compares the path length with it.
  const double chin = std::sqrt(dn) * (1 - 1 / (4 * dn) + 1 / (21 * dn * dn));
  // For 10 coordinates and a population of 10 this allows 100 + 8016 = 8116 generations.
  const int64_t max_iter =
      settings.max_iterations > 0
          ? settings.max_iterations
          : 100 + static_cast<int64_t>(150 * (dn + 3) * (dn + 3) / std::sqrt(double(lambda)));
  const size_t hist_len = 10 + static_cast<size_t>(std::ceil(30 * dn / lambda));
  // Only NaN is changed, to positive infinity. Failed points then rank last, and the sort below
  // gets values that it can order.
  auto finite = [](double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; };
  // Infinity minus infinity is NaN, which would fail the tolerance tests. Treating equal ends as 0
  // lets a run of nothing but infinite values count as flat.
  auto spread = [](double lo, double hi) { return lo == hi ? 0.0 : hi - lo; };

  cmaes::Outcome out;
  out.x = x0;
  out.f = finite(f(x0));
  out.evaluations = 1;
  // A start that is already good enough returns after one evaluation, before any random number is
  // drawn.
  if (out.f <= settings.stop_fitness) {
    out.reason = cmaes::StopReason::kStopFitness;
    return out;
  }
  std::vector<double> m = x0;
  double sigma = settings.initial_step;
  double scale0 = 0;
  for (int i = 0; i < n; ++i) {
    // The first spread of a coordinate follows its own size, so a start of 100 is searched more
    // widely than one of 2. min_scale gives a coordinate that starts at 0 some room to move.
    col(i)[i] = std::max(std::fabs(x0[i]), settings.min_scale);
    scale0 = std::max(scale0, col(i)[i]);
  }
  const double xtol = settings.tol_x * settings.initial_step * scale0;
  std::vector<double> ps(n, 0.0), pc(n, 0.0), yw(n), zw(n), fit(lambda);
  std::vector<std::vector<double>> z(lambda, std::vector<double>(n)), y = z, xs = z;
  std::vector<int> order(lambda);
  std::deque<double> history, best_history;
  for (int64_t iter = 1;; ++iter) {
    // The whole generation is drawn before the first evaluation, sample by sample and coordinate
    // by coordinate. Another order would hand the same random numbers to different places and
    // change the outcome.
    for (int k = 0; k < lambda; ++k) {
      for (int i = 0; i < n; ++i) z[k][i] = rng.NormFloat64();
      std::fill(y[k].begin(), y[k].end(), 0.0);
      // Computes y = A*z, adding column after column. Floating-point sums depend on their order,
      // so this order decides the last bits.
      for (int j = 0; j < n; ++j) {
        const double zj = z[k][j];
        const double* c = col(j);
        for (int i = j; i < n; ++i) y[k][i] += c[i] * zj;
      }
      for (int i = 0; i < n; ++i) xs[k][i] = m[i] + sigma * y[k][i];
    }
    for (int k = 0; k < lambda; ++k) {
      fit[k] = finite(f(xs[k]));
      ++out.evaluations;
      // Strictly less: on a tie the earlier point stays, and a run that sees only infinite values
      // keeps its start.
      if (fit[k] < out.f) {
        out.f = fit[k];
        out.x = xs[k];
      }
    }
    out.iterations = iter;
    std::iota(order.begin(), order.end(), 0);
    // Stable, so equal values keep the order in which they were sampled. With ties, as on the flat
    // objective, another order would pick other parents and change what follows.
    std::stable_sort(order.begin(), order.end(), [&](int p, int q) { return fit[p] < fit[q]; });
    std::fill(yw.begin(), yw.end(), 0.0);
    std::fill(zw.begin(), zw.end(), 0.0);
    for (int r = 0; r < mu; ++r) {
      for (int i = 0; i < n; ++i) {
        yw[i] += w[r] * y[order[r]][i];
        zw[i] += w[r] * z[order[r]][i];
      }
    }
    // The weights add up to 1, so this puts the mean at the weighted average of the parents'
    // points.
    for (int i = 0; i < n; ++i) m[i] += sigma * yw[i];
    double psn = 0;
    const double kps = std::sqrt(cs * (2 - cs) * mueff);
    for (int i = 0; i < n; ++i) {
      // The path is built from z and not from y, so no inverse of the factor is needed to remove
      // its scaling.
      ps[i] = (1 - cs) * ps[i] + kps * zw[i];
      psn += ps[i] * ps[i];
    }
    psn = std::sqrt(psn);
    // The root corrects for a path that starts at zero and is still short in early generations.
    const double hsig_bound = std::sqrt(1 - std::pow(1 - cs, 2.0 * iter)) *
                              (1.4 + 2 / (dn + 1)) * chin;
    const bool hsig = psn < hsig_bound;
    // While the step-size path is unusually long, the covariance path gets no new input. The extra
    // term in keep below makes up for the variance lost this way.
    const double kpc = hsig ? std::sqrt(cc * (2 - cc) * mueff) : 0.0;
    for (int i = 0; i < n; ++i) pc[i] = (1 - cc) * pc[i] + kpc * yw[i];
    const double keep = 1 - c1 - cmu + (hsig ? 0.0 : c1 * cc * (2 - cc));
    // The covariance is the factor times its transpose, so scaling it by keep means scaling the
    // factor by the root.
    const double sk = std::sqrt(keep);
    for (double& v : a) v *= sk;
    rank_one(pc, c1);
    // Parents are added one at a time, best first; rounding makes this order matter.
    for (int r = 0; r < mu; ++r) rank_one(y[order[r]], cmu * w[r]);
    // The step grows when the path is longer than chance would make it and shrinks when it is
    // shorter. The cap limits growth to a factor of e per generation.
    sigma *= std::exp(std::min(1.0, (cs / ds) * (psn / chin - 1)));

    // The checks from here on run in a fixed order, and the first that holds gives the reason when
    // several are met in the same generation.
    if (out.f <= settings.stop_fitness) {
      out.reason = cmaes::StopReason::kStopFitness;
      break;
    }
    double dlo = std::numeric_limits<double>::infinity(), dhi = 0;
    for (int i = 0; i < n; ++i) {
      dlo = std::min(dlo, std::fabs(col(i)[i]));
      dhi = std::max(dhi, std::fabs(col(i)[i]));
    }
    const double cond =
        dlo > 0 ? (dhi / dlo) * (dhi / dlo) : std::numeric_limits<double>::infinity();
    const bool all_finite =
        std::all_of(a.begin(), a.end(), [](double v) { return std::isfinite(v); });
    if (!std::isfinite(sigma) || sigma <= 0 || !all_finite || cond > 1e14) {
      out.reason = cmaes::StopReason::kNumerical;
      break;
    }
    history.push_back(fit[order[0]]);
    if (history.size() > hist_len) history.pop_front();
    if (history.size() >= hist_len) {
      const auto [hlo, hhi] = std::minmax_element(history.begin(), history.end());
      // Needs both a flat history of generation bests and a flat current generation, so a few
      // lucky equal bests do not end a run that is still spread out.
      if (spread(*hlo, *hhi) <= settings.tol_fun &&
          spread(fit[order[0]], fit[order[lambda - 1]]) <= settings.tol_fun) {
        out.reason = cmaes::StopReason::kTolFun;
        break;
      }
    }
    if (settings.tol_stall > 0) {
      best_history.push_back(out.f);
      if (best_history.size() > hist_len) best_history.pop_front();
      // Unlike the history above, this follows the best value so far. With a tolerance of 1e-6 and
      // an oldest entry of 2, a total gain of 2e-6 or less over the window ends the run.
      if (best_history.size() >= hist_len &&
          best_history.front() - out.f <= settings.tol_stall * std::fabs(best_history.front())) {
        out.reason = cmaes::StopReason::kStalled;
        break;
      }
    }
    // The squared row sums of the factor are the variances of the coordinates, so sigma times the
    // root is how far coordinate i still spreads.
    std::vector<double> rn(n, 0.0);
    for (int j = 0; j < n; ++j) {
      for (int i = j; i < n; ++i) rn[i] += col(j)[i] * col(j)[i];
    }
    bool small = true;
    for (int i = 0; i < n && small; ++i) {
      small = sigma * std::sqrt(rn[i]) < xtol && sigma * std::fabs(pc[i]) < xtol;
    }
    if (small) {
      out.reason = cmaes::StopReason::kTolX;
      break;
    }
    // Checked after whole generations, so the limit can be passed: with 4 samples per generation
    // and a limit of 300 the run ends at 1 + 75 * 4 = 301. A limit of 0 means none.
    if (settings.max_evaluations > 0 && out.evaluations >= settings.max_evaluations) {
      out.reason = cmaes::StopReason::kMaxEvaluations;
      break;
    }
    if (settings.stop && settings.stop()) {
      out.reason = cmaes::StopReason::kStopped;
      break;
    }
    if (iter >= max_iter) {
      out.reason = cmaes::StopReason::kMaxIterations;
      break;
    }
  }
  return out;
}

// Objectives of the table below: smooth, badly scaled, rotated, and ones that give
// up (infinite or NaN) on part of the space.
double Ellipsoid(const std::vector<double>& x) {
  double s = 0;
  const double n = static_cast<double>(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // The weights run from 1 to 1e6; three coordinates get 1, 1000 and 1e6. The lower bound of 1
    // on the divisor avoids 0/0 with a single coordinate.
    s += std::pow(1e6, static_cast<double>(i) / std::max(1.0, n - 1)) * (x[i] - 0.7) * (x[i] - 0.7);
  }
  return s;
}

// The sums tie the coordinates together, so they cannot be minimised one by one. The minimum is 1,
// with all coordinates at 0.25.
double Rotated(const std::vector<double>& x) {  // sum of squared prefix sums
  double s = 0, p = 0;
  for (double v : x) {
    p += v - 0.25;
    s += p * p;
  }
  return 1 + s;
}

double Holes(const std::vector<double>& x) {  // fails on part of the space
  if (x[0] > 3) return std::numeric_limits<double>::quiet_NaN();
  if (x.size() > 1 && x[1] < -2) return std::numeric_limits<double>::infinity();
  return 2 + Sphere(x);
}

// Terraces of equal value: wherever Sphere is below 100 this is 0, which produces many ties.
double Flat(const std::vector<double>& x) { return std::floor(Sphere(x) * 0.01); }

TEST(CmaesTest, SameOutcomeAsTheFirstArithmetic) {
  struct Objective {
    const char* name;
    double (*f)(const std::vector<double>&);
  };
  const std::vector<Objective> objectives = {{"sphere", Sphere},       {"rosenbrock", Rosenbrock},
                                             {"ellipsoid", Ellipsoid}, {"rotated", Rotated},
                                             {"holes", Holes},         {"flat", Flat}};
  struct Rule {
    const char* name;
    cmaes::Settings settings;
  };
  std::vector<Rule> rules(5);
  rules[0].name = "polish";  // as program polishing runs it
  rules[0].settings.tol_stall = 1e-6;
  rules[1].name = "few evaluations";
  rules[1].settings.max_evaluations = 300;
  rules[2].name = "coarse step";  // the step rule ends it
  rules[2].settings.tol_x = 1e-3;
  rules[2].settings.max_evaluations = 0;
  rules[2].settings.max_iterations = 400;
  rules[3].name = "small population";
  rules[3].settings.population = 3;
  rules[3].settings.max_evaluations = 2000;
  // On few coordinates the rank-mu weight takes all the old covariance: the factor
  // scales to zero, the updates stop at its zero diagonal and the run breaks down.
  rules[4].name = "large population";
  rules[4].settings.population = 60;
  rules[4].settings.max_evaluations = 3000;
  std::set<cmaes::StopReason> reasons;
  uint64_t seed = 1;
  // Sizes just below, at and just above 8 and 16 would expose a kernel that works in blocks and
  // mishandles the rows left over.
  for (const int n : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 64, 100}) {
    std::vector<double> x0(static_cast<size_t>(n));
    // Gives 38.9, -0.3, 0.5, 41.3, 2.1 and so on, mixing large and small scales. The first value
    // is above 3, so Holes starts from NaN.
    for (int i = 0; i < n; ++i) x0[static_cast<size_t>(i)] = 0.8 * (i % 5) - 1.1 + (i % 3 == 0 ? 40 : 0);
    for (const auto& obj : objectives) {
      for (const auto& rule : rules) {
        // Bigger problems take the cheap rules only, so the table stays quick.
        if (n >= 31 && rule.settings.max_evaluations == 0) continue;
        cmaes::Settings s = rule.settings;
        if (n >= 31 && s.max_evaluations > 3000) s.max_evaluations = 3000;
        SCOPED_TRACE(std::string(obj.name) + " n=" + std::to_string(n) + " " + rule.name);
        // Two generators in the same state, one for each minimiser; the seed then moves on so that
        // the next case gets other numbers.
        cmaes::Pcg r1(seed, seed + 1), r2(seed, seed + 1);
        ++seed;
        const cmaes::Outcome want = ReferenceMinimize(obj.f, x0, s, r1);
        auto got = cmaes::Minimize(obj.f, x0, s, r2);
        ASSERT_TRUE(got.ok()) << got.message();
        reasons.insert(got->reason);
        EXPECT_EQ(got->reason, want.reason) << cmaes::StopReasonName(got->reason) << " vs "
                                            << cmaes::StopReasonName(want.reason);
        EXPECT_EQ(got->evaluations, want.evaluations);
        EXPECT_EQ(got->iterations, want.iterations);
        ASSERT_EQ(got->x.size(), want.x.size());
        // Compares bytes because == would let -0.0 pass for 0.0.
        EXPECT_EQ(std::memcmp(got->x.data(), want.x.data(), want.x.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&got->f, &want.f, sizeof(double)), 0) << got->f << " vs " << want.f;
        // The generator is left where the reference left it.
        EXPECT_EQ(r1.NormFloat64(), r2.NormFloat64());
      }
    }
  }
  // The table reaches every ordinary way to end.
  for (const auto reason : {cmaes::StopReason::kStalled, cmaes::StopReason::kMaxEvaluations,
                            cmaes::StopReason::kTolX, cmaes::StopReason::kTolFun,
                            cmaes::StopReason::kNumerical}) {
    EXPECT_TRUE(reasons.count(reason)) << cmaes::StopReasonName(reason);
  }
}

struct Case {
  const char* name;
  double (*f)(const std::vector<double>&);
  std::vector<double> x0;
  double expect;  // every coordinate of the optimum
  double tol;
};

TEST(CmaesTest, FindsKnownOptima) {
  const std::vector<Case> cases = {
      {"sphere 1d", Sphere, {10}, 1.5, 1e-6},
      {"sphere 5d", Sphere, {0, -3, 7, 2, 100}, 1.5, 1e-6},
      {"rosenbrock 2d", Rosenbrock, {-1.2, 1}, 1.0, 1e-5},
      {"rosenbrock 6d", Rosenbrock, {0, 0, 0, 0, 0, 0}, 1.0, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmaes::Pcg rng(42, 42);
    cmaes::Settings s;
    // Gives populations of 15, 19, 17 and 20 for 1, 5, 2 and 6 coordinates.
    s.population = 15 + static_cast<int>(std::floor(3 * std::log(double(c.x0.size()))));
    auto out = cmaes::Minimize(c.f, c.x0, s, rng);
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_LT(out->f, 1e-9) << cmaes::StopReasonName(out->reason);
    for (double v : out->x) EXPECT_NEAR(v, c.expect, c.tol);
    // The reported value must be exactly the objective at the reported point, not one taken from
    // another sample.
    EXPECT_EQ(out->f, c.f(out->x));
  }
}

TEST(CmaesTest, SameSeedSameRunAndBestNeverAboveStart) {
  auto run = [](uint64_t seed) {
    cmaes::Pcg rng(seed, seed);
    cmaes::Settings s;
    s.max_iterations = 30;
    return cmaes::Minimize(Rosenbrock, {3, -2, 0.5}, s, rng);
  };
  auto a = run(7), b = run(7);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->x, b->x);
  EXPECT_EQ(a->evaluations, b->evaluations);
  EXPECT_LE(a->f, Rosenbrock({3, -2, 0.5}));
}

TEST(CmaesTest, InfiniteAndNaNValuesAreWorstAndFlatRunsStop) {
  // Everything beyond x > 0 fails; the minimum is at the boundary side.
  auto f = [](const std::vector<double>& x) {
    // NaN above 2 and infinity above 1 up to 2. The start at 0.5 is finite, and the minimum of 0
    // lies at -1.
    if (x[0] > 2) return std::numeric_limits<double>::quiet_NaN();
    if (x[0] > 1) return std::numeric_limits<double>::infinity();
    return (x[0] + 1) * (x[0] + 1);
  };
  cmaes::Pcg rng(1, 1);
  auto out = cmaes::Minimize(f, {0.5}, {}, rng);
  ASSERT_TRUE(out.ok());
  EXPECT_NEAR(out->x[0], -1, 1e-5);

  // A function that is infinite everywhere ends by the flat-value rule, not the cap.
  auto inf = [](const std::vector<double>&) { return std::numeric_limits<double>::infinity(); };
  cmaes::Pcg rng2(1, 1);
  auto flat = cmaes::Minimize(inf, {0.5, 2}, {}, rng2);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(flat->reason, cmaes::StopReason::kTolFun);
  // No sample is strictly below an infinite start, so the start itself comes back.
  EXPECT_EQ(flat->x, (std::vector<double>{0.5, 2}));
}

TEST(CmaesTest, AStalledRunStopsEarlyNearTheOptimum) {
  // A floor of 1: the relative gains shrink to nothing long before the step does.
  auto f = [](const std::vector<double>& x) { return 1 + Sphere(x); };
  struct Stall {
    double tol;
    bool stalls;
  };
  int64_t full = 0;
  // The run without the stall rule has to come first, because it sets the evaluation count that
  // the other two must undercut.
  for (const Stall& c : {Stall{0, false}, Stall{1e-6, true}, Stall{1e-3, true}}) {
    SCOPED_TRACE(c.tol);
    cmaes::Pcg rng(5, 5);
    cmaes::Settings s;
    s.tol_stall = c.tol;
    auto out = cmaes::Minimize(f, {0, -3, 7, 2}, s, rng);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->reason == cmaes::StopReason::kStalled, c.stalls)
        << cmaes::StopReasonName(out->reason);
    EXPECT_LT(out->f, 1 + 10 * std::max(c.tol, 1e-9));
    if (!c.stalls) full = out->evaluations;
    if (c.stalls) EXPECT_LT(out->evaluations, full);
  }
}

TEST(CmaesTest, AStopRequestEndsTheRunAfterThatGeneration) {
  for (const int after : {1, 3}) {
    SCOPED_TRACE(after);
    cmaes::Pcg rng(5, 5);
    cmaes::Settings s;
    int asked = 0;
    // The minimiser asks once per generation, so the count of questions equals the count of
    // generations.
    s.stop = [&asked, after] { return ++asked >= after; };
    auto out = cmaes::Minimize(Sphere, {0, -3, 7, 2}, s, rng);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->reason, cmaes::StopReason::kStopped) << cmaes::StopReasonName(out->reason);
    EXPECT_EQ(out->iterations, after);
    EXPECT_LE(out->f, Sphere({0, -3, 7, 2}));  // the best so far, never worse than the start
  }
}

TEST(CmaesTest, RejectsUnusableInput) {
  cmaes::Pcg rng(1, 1);
  EXPECT_FALSE(cmaes::Minimize(Sphere, {}, {}, rng).ok());
  EXPECT_FALSE(cmaes::Minimize(Sphere, {std::nan("")}, {}, rng).ok());
  cmaes::Settings s;
  // Half of 1, rounded down, would leave no parents.
  s.population = 1;
  EXPECT_FALSE(cmaes::Minimize(Sphere, {1}, s, rng).ok());
}

TEST(CmaesTest, DefaultPopulationAndGeneratorDeterminism) {
  EXPECT_EQ(cmaes::DefaultPopulation(1), 4);
  EXPECT_EQ(cmaes::DefaultPopulation(10), 10);
  cmaes::Pcg a(5, 5), b(5, 5), c(5, 6);
  EXPECT_EQ(a.Uint64(), b.Uint64());
  EXPECT_NE(a.Uint64(), c.Uint64());
  double sum = 0, sq = 0;
  for (int i = 0; i < 20000; ++i) {
    const double v = a.NormFloat64();
    sum += v;
    sq += v * v;
  }
  // The mean of 20000 normals has a standard error of about 0.007 and their mean square one of
  // 0.01, so 0.05 leaves a wide margin; the fixed seed makes the result repeatable anyway.
  EXPECT_NEAR(sum / 20000, 0, 0.05);
  EXPECT_NEAR(sq / 20000, 1, 0.05);

  // Normals in batches are the ones drawn one at a time, a spare left over or not.
  cmaes::Pcg one(9, 9), many(9, 9);
  // Normals come in pairs, so a count of 1 leaves a spare that the following batch of 2 must hand
  // out first.
  for (const size_t count : {0, 1, 2, 3, 5, 32, 33, 1, 40}) {
    SCOPED_TRACE(count);
    std::vector<double> want(count), got(count);
    for (double& v : want) v = one.NormFloat64();
    many.NormFloat64s(got.data(), count);
    EXPECT_EQ(std::memcmp(want.data(), got.data(), count * sizeof(double)), 0);
  }
  // Long enough that some rounds accept fewer pairs than they want and use every try.
  const std::vector<size_t> sizes = {1, 2, 3, 7, 31, 32, 33, 64};
  std::vector<double> want(64), got(64);
  bool same = true;
  // One pass over the sizes draws 173 normals, an odd number, so the next pass meets each size
  // with the opposite state of the spare. The loop stops at the first difference, and a single
  // check after it reports the result.
  for (int round = 0; round < 12000 && same; ++round) {
    const size_t count = sizes[static_cast<size_t>(round) % sizes.size()];
    for (size_t k = 0; k < count; ++k) want[k] = one.NormFloat64();
    many.NormFloat64s(got.data(), count);
    same = std::memcmp(want.data(), got.data(), count * sizeof(double)) == 0;
  }
  EXPECT_TRUE(same);
}

}  // namespace
