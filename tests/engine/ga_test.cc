/*
 * Checks a genetic search from its configuration to its result, together with the selection,
 * random helpers and thread pool it builds on. NewGA validates a GAConfig; Minimize then fills the
 * populations from a factory, evaluates them and runs the generations, after which the tests read
 * HallOfFame, Populations and Generations. The genomes are small stubs with a known fitness, and
 * because the engine clones them, they reach their counters through pointers to variables of the
 * test. The last tests run a real symbolic regression and require the same winner from one seed
 * whatever the threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <cmath>
#include <regex>
#include <set>

#include "engine/evolve/ga.h"
#include "engine/symreg/program.h"

namespace {

using namespace evolve;  // NOLINT

// A genome whose fitness is a fixed number; counts evaluations.
struct Fixed final : Genome {
  // The counter is not owned and may be null when a test does not count. Clones copy the pointer,
  // so they all add to one total, and it is atomic because evaluations may run on pool threads.
  Fixed(double f, std::atomic<int>* evals, bool fail = false) : f(f), evals(evals), fail(fail) {}
  std::unique_ptr<Genome> Clone() const override { return std::make_unique<Fixed>(*this); }
  // Crossing over changes nothing, so in searches with this genome new fitness values come from
  // Mutate alone.
  void Crossover(Genome&, kova::RandomSource&) override {}
  kova::Result<double> Evaluate() const override {
    // Counted before the failure check, so a failing evaluation is included.
    if (evals) ++*evals;
    if (fail) return kova::MakeError("genome failed");
    return f;
  }
  void Mutate(kova::RandomSource& rng) override { f = rng.Float64(); }
  double f;
  std::atomic<int>* evals;
  bool fail;
};

// Builds individuals that already count as evaluated, so selection and statistics can be tested
// without a search. The generator has a fixed seed, which makes the IDs the same on each call.
Individuals WithFitness(const std::vector<double>& fits) {
  Individuals out;
  kova::Rng rng(1);
  for (double f : fits) {
    Individual i;
    i.Genome = std::make_unique<Fixed>(f, nullptr);
    i.Fitness = f;
    i.Evaluated = true;
    i.ID = randString(6, rng);
    out.push_back(std::move(i));
  }
  return out;
}

// A valid configuration that the tests then change field by field. The model takes its selector
// first, then the mutation rate, then the crossover rate.
GAConfig BaseConfig() {
  GAConfig c;
  c.NPops = 1;
  c.PopSize = 10;
  c.NGenerations = 5;
  c.HofSize = 1;
  c.Model = std::make_shared<gaModel>(std::make_shared<SelTournament>(3), 0.5, 0.3);
  c.RNG = std::make_shared<kova::Rng>(42);
  return c;
}

struct NeverValid final : Migrator {
  void Apply(std::vector<Population>&, kova::RandomSource&) override {}
  // The search is never reached with this migrator: the error here has to stop NewGA.
  kova::Status Validate() const override { return kova::MakeError("migrator invalid"); }
};
struct ValidMigrator final : Migrator {
  void Apply(std::vector<Population>&, kova::RandomSource&) override {}
  kova::Status Validate() const override { return kova::Status::Ok(); }
};
struct BadSpeciator final : Speciator {
  kova::Result<std::vector<Individuals>> Apply(Individuals&, kova::RandomSource&) override {
    return std::vector<Individuals>{};
  }
  kova::Status Validate() const override { return kova::MakeError("speciator invalid"); }
};

// The first four cases break two settings at once, and the message has to name the one checked
// first: with NPops and PopSize both 0 the complaint is about NPops.
TEST(NewGA, ChecksInOrder) {
  struct Case {
    std::function<void(GAConfig&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {[](GAConfig& c) { c.NPops = 0; c.PopSize = 0; }, "NPops has to be strictly higher than 0"},
      {[](GAConfig& c) { c.PopSize = 0; c.NGenerations = 0; },
       "PopSize has to be strictly higher than 0"},
      {[](GAConfig& c) { c.NGenerations = 0; c.HofSize = 0; },
       "NGenerations has to be strictly higher than 0"},
      {[](GAConfig& c) { c.HofSize = 0; c.Model = nullptr; },
       "HofSize has to be strictly higher than 0"},
      {[](GAConfig& c) { c.Model = nullptr; }, "model has to be provided"},
      {[](GAConfig& c) {
         // The model holds a tournament of 0 contestants, which SelTournament itself rejects, yet
         // the expected message comes from the migrator.
         c.Model = std::make_shared<gaModel>(std::make_shared<SelTournament>(0), 0, 0);
         c.Migrator = std::make_shared<NeverValid>();
       },
       "migrator invalid"},  // gaModel always validates
      {[](GAConfig& c) { c.Migrator = std::make_shared<ValidMigrator>(); },
       "MigFrequency should be higher than 0"},
      {[](GAConfig& c) { c.Speciator = std::make_shared<BadSpeciator>(); }, "speciator invalid"},
  };
  for (const auto& tc : cases) {
    GAConfig c = BaseConfig();
    tc.change(c);
    auto ga = NewGA(c);
    ASSERT_FALSE(ga.ok()) << tc.message;
    EXPECT_EQ(ga.message(), tc.message);
  }
  GAConfig ok = BaseConfig();
  // A missing generator is not an error: NewGA supplies one, so a search without a chosen seed
  // still runs.
  ok.RNG = nullptr;
  auto ga = NewGA(ok);
  ASSERT_TRUE(ga.ok());
  EXPECT_NE(ga->Config.RNG, nullptr);
}

TEST(Tournament, Limits) {
  kova::Rng rng(3);
  // Two individuals cannot fill a tournament of three. The call must answer an error and not draw
  // someone twice.
  Individuals two = WithFitness({1, 2});
  auto sel = SelTournament(3).Apply(1, two, rng);
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.message(),
            "not enough individuals to select 1 with NContestants = 3, have 2 individuals and "
            "need at least 3");
  EXPECT_EQ(SelTournament(0).Validate().message(), "NContestants should be higher than 0");

  // One call never selects the same individual twice: k = 1 over all gives a permutation.
  Individuals five = WithFitness({5, 4, 3, 2, 1});
  auto all = SelTournament(1).Apply(5, five, rng);
  ASSERT_TRUE(all.ok());
  // The set drops duplicates, so a size of 5 means five different positions were chosen.
  EXPECT_EQ(std::set<size_t>(all->positions.begin(), all->positions.end()).size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all->selected[i].Fitness, five[all->positions[i]].Fitness);
    EXPECT_NE(all->selected[i].ID, five[all->positions[i]].ID);  // clones get new IDs
  }
  // All contestants: the best wins, ties keep the earlier contestant.
  Individuals ties = WithFitness({3, 1, 2, 1});
  // With four contestants out of four everybody takes part, so the result cannot depend on the
  // draw. Positions 1 and 3 share the best fitness 1, and position 1 has to win each time;
  // repeating the call gives a dependence on random order the chance to show.
  for (int i = 0; i < 10; ++i) {
    auto best = SelTournament(4).Apply(1, ties, rng);
    ASSERT_TRUE(best.ok());
    EXPECT_EQ(best->positions[0], 1u);
  }
  // The first winner leaves the contest, so 4 - 1 = 3 individuals remain, just enough for the
  // second tournament of three.
  auto two_of_four = SelTournament(3).Apply(2, ties, rng);
  ASSERT_TRUE(two_of_four.ok());
  EXPECT_NE(two_of_four->positions[0], two_of_four->positions[1]);
}

TEST(GA, SmallPopulationFailsAtFirstSelection) {
  GAConfig c = BaseConfig();
  // The configuration is accepted although the tournament needs three individuals. The shortage
  // appears when Minimize first selects, and the selector's message comes back unchanged.
  c.PopSize = 2;
  auto ga = NewGA(c);
  ASSERT_TRUE(ga.ok());
  std::atomic<int> evals{0};
  auto st = ga->Minimize([&](kova::RandomSource& r) {
    return std::make_unique<Fixed>(r.Float64(), &evals);
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "not enough individuals to select 1 with NContestants = 3, have 2 individuals and "
            "need at least 3");
}

TEST(GA, NoVariationMeansNoReevaluationAndAStrictHallOfFame) {
  GAConfig c = BaseConfig();
  // With mutation and crossover rates of 0, children are plain clones and can keep the fitness of
  // their parents.
  c.Model = std::make_shared<gaModel>(std::make_shared<SelTournament>(3), 0, 0);
  c.PopSize = 8;
  c.NGenerations = 4;
  std::vector<std::string> lines;
  c.Logger = [&](const std::string& l) { lines.push_back(l); };
  int callbacks = 0;
  std::string hof_id;
  c.Callback = [&](GA& ga) {
    // The first call comes after the initial population is evaluated, so the ID remembered here is
    // that of the first entry.
    if (++callbacks == 1) hof_id = ga.HallOfFame[0].ID;
    // Equal fitness never replaces the entry.
    EXPECT_EQ(ga.HallOfFame[0].ID, hof_id);
  };
  auto ga = NewGA(c);
  ASSERT_TRUE(ga.ok());
  std::atomic<int> evals{0};
  // Every genome has the same fitness.
  ASSERT_TRUE(ga->Minimize([&](kova::RandomSource&) {
                  return std::make_unique<Fixed>(1.5, &evals);
                }).ok());
  // Just the first population is evaluated. Evaluating again in each of the 4 generations would
  // give 8 + 4 * 8 = 40.
  EXPECT_EQ(evals.load(), 8);
  // One call for the initial population and one for each of the 4 generations; the log has 5 lines
  // for the same reason, as there is a single population.
  EXPECT_EQ(callbacks, 5);
  EXPECT_EQ(ga->Generations, 4u);
  EXPECT_EQ(ga->Populations[0].Generations, 4u);
  ASSERT_EQ(lines.size(), 5u);
  std::regex line(R"(pop_id=[a-zA-Z]{3} min=1\.500000 max=1\.500000 avg=1\.500000 std=0\.000000)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// A genome whose variation keeps or replaces its identity token; counts evaluations.
struct Tokened final : Genome {
  Tokened(bool keep, std::atomic<int>* evals) : keep(keep), evals(evals) {}
  // Copying the genome copies the shared pointer, so a clone has the same identity as its source
  // until it is varied.
  std::unique_ptr<Genome> Clone() const override { return std::make_unique<Tokened>(*this); }
  void Crossover(Genome&, kova::RandomSource& rng) override { Vary(rng); }
  void Mutate(kova::RandomSource& rng) override { Vary(rng); }
  void Vary(kova::RandomSource& rng) {
    if (keep) return;
    // The new token is allocated before the old one is released, so its address differs and the
    // engine can tell that the genome changed. The fitness changes with it, which makes a skipped
    // evaluation visible.
    token = std::make_shared<int>(0);
    f = rng.Float64();
  }
  kova::Result<double> Evaluate() const override {
    ++*evals;
    return f;
  }
  std::shared_ptr<const void> Identity() const override { return token; }
  bool keep;
  std::atomic<int>* evals;
  double f = 0.5;
  std::shared_ptr<int> token = std::make_shared<int>(0);
};

TEST(GA, AChildGivenBackUnchangedIsNotEvaluatedAgain) {
  // A rate of 1 sends each child through the operator, so the count depends on the token alone.
  // Kept tokens leave the 8 first evaluations; replaced ones add 8 in each of 4 generations, 40 in
  // total.
  struct Case {
    double p_mutate, p_cross;
    bool keep;
    int evals;  // 8 individuals, 4 generations
  } cases[] = {
      {1, 0, true, 8}, {0, 1, true, 8}, {1, 0, false, 40}, {0, 1, false, 40},
  };
  for (const Case& k : cases) {
    GAConfig c = BaseConfig();
    c.Model = std::make_shared<gaModel>(std::make_shared<SelTournament>(3), k.p_mutate, k.p_cross);
    c.PopSize = 8;
    c.NGenerations = 4;
    auto ga = NewGA(c);
    ASSERT_TRUE(ga.ok());
    std::atomic<int> evals{0};
    ASSERT_TRUE(ga->Minimize([&](kova::RandomSource&) {
                    return std::make_unique<Tokened>(k.keep, &evals);
                  }).ok());
    EXPECT_EQ(evals.load(), k.evals) << k.p_mutate << " " << k.keep;
    for (const auto& indi : ga->Populations[0].Individuals) {
      EXPECT_TRUE(indi.Evaluated);
      // Counting is not enough: the stored fitness must also be that of the genome the individual
      // now holds, whether it was carried over or computed anew.
      EXPECT_EQ(indi.Fitness, static_cast<const Tokened&>(*indi.Genome).f);
    }
  }
}

// Evaluations stay on the searching thread while the training has no thread to spare.
TEST(GA, SpreadNowFalseKeepsEvaluationsOnTheCallingThread) {
  struct Where final : Genome {
    explicit Where(std::set<std::thread::id>* seen, std::mutex* mu) : seen(seen), mu(mu) {}
    std::unique_ptr<Genome> Clone() const override { return std::make_unique<Where>(*this); }
    void Crossover(Genome&, kova::RandomSource&) override {}
    void Mutate(kova::RandomSource&) override {}
    kova::Result<double> Evaluate() const override {
      // The set is shared by all clones and is not thread safe by itself, so the lock is needed if
      // evaluations do reach the pool.
      std::lock_guard lock(*mu);
      seen->insert(std::this_thread::get_id());
      return 1.0;
    }
    std::set<std::thread::id>* seen;
    std::mutex* mu;
  };
  GAConfig c = BaseConfig();
  // Sixty-four individuals and three pool threads give the search ample work to spread, so staying
  // on one thread is due to the answer of SpreadNow.
  c.PopSize = 64;
  c.NGenerations = 3;
  c.Pool = std::make_shared<ThreadPool>(3);
  int asked = 0;
  c.SpreadNow = [&] {
    ++asked;
    return false;
  };
  auto ga = NewGA(c);
  ASSERT_TRUE(ga.ok());
  std::set<std::thread::id> seen;
  std::mutex mu;
  ASSERT_TRUE(ga->Minimize([&](kova::RandomSource&) {
                  return std::make_unique<Where>(&seen, &mu);
                }).ok());
  // Comparing whole sets also fails when no evaluation was recorded.
  EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
  // The question is put once per round of evaluations, not once per individual: 1 + 3 generations
  // = 4.
  EXPECT_EQ(asked, 4);  // the first population and each generation
}

TEST(GA, HallOfFameKeepsTheBestInOrder) {
  GAConfig c = BaseConfig();
  c.HofSize = 3;
  c.PopSize = 12;
  c.NGenerations = 10;
  // Mutation redraws the fitness and is frequent, so good individuals are often lost from the
  // population. The hall of fame has to hold on to them.
  c.Model = std::make_shared<gaModel>(std::make_shared<SelTournament>(3), 0.9, 0);
  std::vector<double> seen;
  auto ga = NewGA(c);
  ASSERT_TRUE(ga.ok());
  c.Callback = nullptr;
  ASSERT_TRUE(ga->Minimize([&](kova::RandomSource& r) {
                  return std::make_unique<Fixed>(r.Float64(), nullptr);
                }).ok());
  ASSERT_EQ(ga->HallOfFame.size(), 3u);
  EXPECT_LE(ga->HallOfFame[0].Fitness, ga->HallOfFame[1].Fitness);
  EXPECT_LE(ga->HallOfFame[1].Fitness, ga->HallOfFame[2].Fitness);
  for (const auto& pop : ga->Populations) {
    // The final populations may hold nothing as good as the best entry, but they must not hold
    // anything better.
    EXPECT_LE(ga->HallOfFame[0].Fitness, FitMin(pop.Individuals));
  }
}

TEST(GA, EvaluationFailureEndsTheSearch) {
  GAConfig c = BaseConfig();
  auto ga = NewGA(c);
  ASSERT_TRUE(ga.ok());
  int made = 0;
  auto st = ga->Minimize([&](kova::RandomSource&) {
    // The fourth genome made is the one that fails, so three good ones before it must not hide the
    // error.
    return std::make_unique<Fixed>(1, nullptr, ++made == 4);
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "genome failed");
}

TEST(GA, EarlyStop) {
  GAConfig c = BaseConfig();
  c.NGenerations = 50;
  // The condition is checked as the generations pass, so the search ends at exactly 3 of the 50
  // allowed.
  c.EarlyStop = [](const GA& ga) { return ga.Generations >= 3; };
  auto ga = NewGA(c);
  ASSERT_TRUE(ga.ok());
  ASSERT_TRUE(ga->Minimize([](kova::RandomSource& r) {
                  return std::make_unique<Fixed>(r.Float64(), nullptr);
                }).ok());
  EXPECT_EQ(ga->Generations, 3u);
}

TEST(RandomHelpers, StringsAndSamples) {
  kova::Rng rng(8);
  for (size_t n : {0u, 1u, 3u, 6u, 10u, 11u, 64u}) {
    std::string s = randString(n, rng);
    ASSERT_EQ(s.size(), n);
    for (char ch : s) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << s;
  }
  for (int i = 0; i < 50; ++i) {
    // The lower bound is included and the upper one is not, and the four values have to differ
    // from each other.
    auto ints = randomInts(4, 10, 20, rng);
    ASSERT_EQ(ints.size(), 4u);
    EXPECT_EQ(std::set<int64_t>(ints.begin(), ints.end()).size(), 4u);
    for (auto v : ints) {
      EXPECT_GE(v, 10);
      EXPECT_LT(v, 20);
    }
  }
  // The range [5, 8) holds exactly three integers, so the whole range must come back, in ascending
  // order, whatever the generator does.
  EXPECT_EQ(randomInts(3, 5, 8, rng), (std::vector<int64_t>{5, 6, 7}));
  // Sampling is without replacement, so asking for 3 of 2 elements is an error.
  auto bad = sampleInts(std::vector<int>{1, 2}, 3, rng);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "cannot sample 3 elements from array of length 2");

  Individuals fits = WithFitness({4, 1, 3});
  EXPECT_EQ(FitMin(fits), 1);
  EXPECT_EQ(FitMax(fits), 4);
  EXPECT_NEAR(FitAvg(fits), 8.0 / 3, 1e-15);
  // The variance divides by the number of individuals, not by one less. The mean is 8/3 and the
  // deviations are 4/3, -5/3 and 1/3, which gives (16 + 25 + 1) / 27 = 14/9 and a deviation of
  // about 1.247.
  EXPECT_NEAR(FitStd(fits), std::sqrt(((16.0 / 9) + (25.0 / 9) + (1.0 / 9)) / 3), 1e-15);
  SortByFitness(fits);
  EXPECT_EQ(fits[0].Fitness, 1);
  EXPECT_EQ(fits[2].Fitness, 4);
}

TEST(ThreadPool, NestedGroupsAndErrors) {
  ThreadPool pool(2);
  std::atomic<int> sum{0};
  pool.ParallelFor(4, [&](size_t i) {
    // The inner loops run on the pool that is already busy with the outer one. With 4 outer items
    // and 2 threads, waiting callers must not block the work they wait for.
    pool.ParallelFor(10, [&](size_t j) { sum += static_cast<int>(i * 10 + j); });
  });
  // The values i * 10 + j run through 0 to 39 once each, and 39 * 40 / 2 = 780, so a lost or
  // repeated item changes the sum.
  EXPECT_EQ(sum.load(), 780);
  // An exception from one item has to reach the caller of ParallelFor and must not end the worker
  // thread's process.
  EXPECT_THROW(pool.ParallelFor(3, [](size_t i) {
                 if (i == 1) throw std::runtime_error("boom");
               }),
               std::runtime_error);
}

TEST(ThreadPool, SharesCoverEveryItemOnce) {
  // A pool of 0 threads is valid: the calling thread then has to do the work.
  for (size_t threads : {0u, 1u, 3u}) {
    ThreadPool pool(threads);
    for (size_t n : {0u, 1u, 2u, 7u, 100u}) {
      std::vector<std::atomic<int>> seen(n);
      std::atomic<size_t> shares{0};
      pool.ParallelShares(n, [&](size_t share, size_t begin, size_t end) {
        EXPECT_LT(share, pool.Parallelism());
        // Shares are never empty. For n = 0 no range could satisfy this, so the callback must not
        // be called at all.
        EXPECT_LT(begin, end);
        for (size_t k = begin; k < end; ++k) ++seen[k];
        ++shares;
      });
      for (size_t k = 0; k < n; ++k) EXPECT_EQ(seen[k].load(), 1) << n << " item " << k;
      EXPECT_LE(shares.load(), pool.Parallelism());
    }
  }
}

// A whole symbolic regression: y = x0 * x1 + x0 on 200 rows.
struct Search {
  std::string best;
  double fitness;
};

Search RunSearch(uint64_t seed, bool parallel, std::shared_ptr<ThreadPool> pool) {
  auto ctx = std::make_shared<symreg::ProgramContext>();
  ctx->LossMetric = std::make_shared<metrics::MSE>();
  // The data has its own fixed seed, so two runs with different search seeds still fit the same
  // rows.
  kova::Rng data(99);
  ctx->X.assign(2, std::vector<double>(200));
  for (size_t r = 0; r < 200; ++r) {
    ctx->X[0][r] = data.Float64() * 4 - 2;
    ctx->X[1][r] = data.Float64() * 4 - 2;
    ctx->Y.push_back(ctx->X[0][r] * ctx->X[1][r] + ctx->X[0][r]);
  }
  EXPECT_TRUE(ctx->SetFuncs("add,sub,mul,div").ok());
  ctx->ParsimonyCoeff = 1e-5;
  ctx->ConstMin = -5;
  ctx->ConstMax = 5;
  ctx->PConst = 0.3;
  ctx->PFull = 0.5;
  ctx->PLeaf = 0.3;
  ctx->MinHeight = 1;
  ctx->MaxHeight = 4;
  ctx->PHoistMutation = 0.1;
  ctx->PSubtreeMutation = 0.2;
  ctx->PPointMutation = 0.2;
  ctx->PointMutationRate = 0.2;
  // Setup comes after the data, functions and rates are in place, before the first program is made
  // from the context.
  ctx->Setup();

  GAConfig c;
  c.NPops = 2;
  c.PopSize = 40;
  c.NGenerations = 15;
  c.HofSize = 1;
  c.Model = std::make_shared<gaModel>(std::make_shared<SelTournament>(3), 0.5, 0.3);
  c.ParallelEval = parallel;
  c.Pool = std::move(pool);
  c.RNG = std::make_shared<kova::Rng>(static_cast<int64_t>(seed));
  auto ga = NewGA(c);
  EXPECT_TRUE(ga.ok());
  // The programs share one context through a pointer to const, so evaluations on several threads
  // read the same data without changing it.
  std::shared_ptr<const symreg::ProgramContext> shared = ctx;
  auto st = ga->Minimize([&](kova::RandomSource& r) {
    return std::make_unique<symreg::Program>(shared, shared->newOperator(r));
  });
  EXPECT_TRUE(st.ok()) << st.message();
  // The factory makes symreg::Program genomes and nothing else, so the cast is valid. The text is
  // copied out because the search and its genomes end with this function.
  auto& best = static_cast<symreg::Program&>(*ga->HallOfFame[0].Genome);
  return {best.String(), ga->HallOfFame[0].Fitness};
}

TEST(GA, FixedSeedGivesTheSameBestProgram) {
  Search a = RunSearch(123, true, std::make_shared<ThreadPool>(3));
  Search b = RunSearch(123, false, nullptr);
  Search c = RunSearch(123, true, std::make_shared<ThreadPool>(1));
  EXPECT_EQ(a.best, b.best);
  EXPECT_EQ(a.fitness, b.fitness);
  EXPECT_EQ(a.best, c.best);
  // For inputs uniform in [-2, 2) the target has a variance of 4/3 * (1 + 4/3), about 3.1, which
  // is the error a constant would leave. A fitness below 2 thus needs a program that uses the
  // inputs.
  EXPECT_LT(a.fitness, 2.0);  // the search makes progress on an easy target
  Search d = RunSearch(124, true, nullptr);
  EXPECT_TRUE(d.best != a.best || d.fitness != a.fitness);
}

}  // namespace
