#include "engine/cmaes/cmaes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

double Sphere(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += (v - 1.5) * (v - 1.5);
  return s;
}

double Rosenbrock(const std::vector<double>& x) {
  double s = 0;
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    const double a = x[i + 1] - x[i] * x[i];
    const double b = 1 - x[i];
    s += 100 * a * a + b * b;
  }
  return s;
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
    s.population = 15 + static_cast<int>(std::floor(3 * std::log(double(c.x0.size()))));
    auto out = cmaes::Minimize(c.f, c.x0, s, rng);
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_LT(out->f, 1e-9) << cmaes::StopReasonName(out->reason);
    for (double v : out->x) EXPECT_NEAR(v, c.expect, c.tol);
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
  EXPECT_NEAR(sum / 20000, 0, 0.05);
  EXPECT_NEAR(sq / 20000, 1, 0.05);
}

}  // namespace
