/*
 * Runs a generational search for low fitness over one or more populations. NewGA checks the
 * configuration; GA::Minimize then sets up the thread pool, has Initialize build, evaluate and
 * sort the first individuals, and calls evolve once per generation. There each population goes
 * through the configured model and is evaluated and sorted again before its best are cloned into
 * the hall of fame, an update that relies on the sorting. Cloning draws new IDs from the same
 * generators as the search, so the order of these calls decides what a given seed yields.
 */
#include "engine/evolve/ga.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>

#include "common/format.h"

namespace evolve {

namespace {

using Clock = std::chrono::steady_clock;

using kova::Format;

}  // namespace

// ---- Individuals ----

Individual Individual::Clone(kova::RandomSource& rng) const {
  Individual c;
  c.Genome = Genome ? Genome->Clone() : nullptr;
  c.Fitness = Fitness;
  c.Evaluated = Evaluated;
  c.ID = randString(6, rng);
  return c;
}

kova::Status Individual::Evaluate() {
  if (Evaluated) return kova::Status::Ok();
  if (!Genome) return kova::MakeError("individual has no genome");
  auto fit = Genome->Evaluate();
  if (!fit.ok()) return fit.error();
  Fitness = *fit;
  Evaluated = true;
  return kova::Status::Ok();
}

namespace {

kova::Status EvaluateRange(Individuals& indis, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    if (auto s = indis[i].Evaluate(); !s.ok()) return s;
  }
  return kova::Status::Ok();
}

}  // namespace

kova::Status Evaluate(Individuals& indis, bool parallel, ThreadPool* pool) {
  if (!parallel || pool == nullptr || pool->Parallelism() <= 1 || indis.size() <= 1) {
    return EvaluateRange(indis, 0, indis.size());
  }
  // ParallelShares makes at most Parallelism() shares, so every share writes a slot of its own
  // without a lock. Slots left over keep the default status.
  std::vector<kova::Status> results(pool->Parallelism());
  pool->ParallelShares(indis.size(), [&](size_t c, size_t begin, size_t end) {
    results[c] = EvaluateRange(indis, begin, end);
  });
  for (auto& s : results) {
    if (!s.ok()) return s;
  }
  return kova::Status::Ok();
}

// Stable order by fitness. Sorts positions and moves the individuals through buffers
// kept per thread: sorting the individuals themselves asks the allocator for a large
// block every generation, which makes it consolidate all the small blocks freed by
// the variation steps.
void SortByFitness(Individuals& indis) {
  thread_local std::vector<uint32_t> order;
  thread_local Individuals sorted;
  order.resize(indis.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return indis[a].Fitness < indis[b].Fitness; });
  sorted.clear();
  sorted.reserve(indis.size());
  for (uint32_t k : order) sorted.push_back(std::move(indis[k]));
  // The list takes over the ordered storage and the buffer gets the old one, whose moved-from
  // shells are cleared while its capacity stays for the next sort.
  indis.swap(sorted);
  sorted.clear();
}

Individuals Clone(const Individuals& indis, kova::RandomSource& rng) {
  Individuals out;
  out.reserve(indis.size());
  for (const auto& i : indis) out.push_back(i.Clone(rng));
  return out;
}

double FitMin(const Individuals& indis) {
  double m = std::numeric_limits<double>::infinity();
  for (const auto& i : indis) m = std::min(m, i.Fitness);
  return m;
}

double FitMax(const Individuals& indis) {
  double m = -std::numeric_limits<double>::infinity();
  for (const auto& i : indis) m = std::max(m, i.Fitness);
  return m;
}

double FitAvg(const Individuals& indis) {
  double s = 0;
  for (const auto& i : indis) s += i.Fitness;
  return s / static_cast<double>(indis.size());
}

double FitStd(const Individuals& indis) {
  double avg = FitAvg(indis);
  double s = 0;
  for (const auto& i : indis) s += (i.Fitness - avg) * (i.Fitness - avg);
  return std::sqrt(s / static_cast<double>(indis.size()));
}

// ---- Selection and the generational model ----

kova::Status SelTournament::Validate() const {
  if (NContestants == 0) return kova::MakeError("NContestants should be higher than 0");
  return kova::Status::Ok();
}

kova::Result<Selection> SelTournament::Apply(size_t n, Individuals& indis,
                                             kova::RandomSource& rng) const {
  if (auto s = Validate(); !s.ok()) return s.error();
  size_t k = NContestants;
  // Every winner leaves the pool while losers may compete again, so the last of n rounds draws k
  // contestants from size - n + 1 positions. With n = 2 and k = 3, four individuals are needed:
  // the second round still finds three.
  if (indis.size() < n + k - 1) {
    return kova::MakeError(Format(
        "not enough individuals to select %d with NContestants = %d, have %d individuals and "
        "need at least %d",
        static_cast<int>(n), static_cast<int>(k), static_cast<int>(indis.size()),
        static_cast<int>(k + n - 1)));
  }
  std::vector<size_t> pool(indis.size());
  for (size_t i = 0; i < pool.size(); ++i) pool[i] = i;
  Selection sel;
  sel.positions.reserve(n);
  for (size_t w = 0; w < n; ++w) {
    auto contestants = sampleInts(pool, static_cast<int64_t>(k), rng);
    if (!contestants.ok()) return contestants.error();
    size_t winner = (*contestants)[0];
    (void)indis[winner].Evaluate();
    for (size_t c = 1; c < contestants->size(); ++c) {
      size_t pos = (*contestants)[c];
      (void)indis[pos].Evaluate();
      // The strict comparison lets the contestant drawn first win a tie.
      if (indis[pos].Fitness < indis[winner].Fitness) winner = pos;
    }
    sel.positions.push_back(winner);
    pool.erase(std::find(pool.begin(), pool.end(), winner));
  }
  sel.selected.reserve(n);
  for (size_t pos : sel.positions) sel.selected.push_back(indis[pos].Clone(rng));
  return sel;
}

kova::Status gaModel::Apply(Population& pop) {
  kova::RandomSource& rng = *pop.RNG;
  size_t m = pop.Individuals.size();
  // Children gather in a separate list so that every selection sees the whole old generation; an
  // error return leaves that generation in place.
  Individuals offspring;
  offspring.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    auto sel = selector->Apply(1, pop.Individuals, rng);
    if (!sel.ok()) return sel.error();
    Individual child = std::move(sel->selected[0]);
    // One draw picks between three outcomes. With pMutate 0.2 and pCrossover 0.5, u = 0.1 mutates,
    // u = 0.6 crosses and u = 0.8 leaves a plain copy that keeps its fitness.
    double u = rng.Float64();
    if (u < pMutate + pCrossover) {
      // A variation step can give the parent back (a hoist of the root, a crossover of
      // equal subtrees): its fitness is known, so only a changed child is evaluated.
      const std::shared_ptr<const void> before = child.Genome->Identity();
      if (u < pMutate) {
        child.Genome->Mutate(rng);
      } else {
        auto mate = selector->Apply(1, pop.Individuals, rng);
        if (!mate.ok()) return mate.error();
        // The mate is a clone as well, so what the crossover does to it is discarded and the
        // population stays untouched.
        child.Genome->Crossover(*mate->selected[0].Genome, rng);
      }
      // The flag survives only if the parent was evaluated and its token is non-null and unchanged
      // by the variation; otherwise EvolvePopulation computes the fitness again.
      child.Evaluated = child.Evaluated && before && child.Genome->Identity() == before;
    }
    offspring.push_back(std::move(child));
  }
  pop.Individuals = std::move(offspring);
  return kova::Status::Ok();
}

// ---- The GA ----

kova::Result<GA> NewGA(GAConfig config) {
  if (!config.RNG) config.RNG = std::make_shared<kova::Rng>(kova::NowNanos());
  if (config.NPops == 0) return kova::MakeError("NPops has to be strictly higher than 0");
  if (config.PopSize == 0) return kova::MakeError("PopSize has to be strictly higher than 0");
  if (config.NGenerations == 0) {
    return kova::MakeError("NGenerations has to be strictly higher than 0");
  }
  if (config.HofSize == 0) return kova::MakeError("HofSize has to be strictly higher than 0");
  if (!config.Model) return kova::MakeError("model has to be provided");
  if (auto s = config.Model->Validate(); !s.ok()) return s.error();
  if (config.Migrator) {
    if (auto s = config.Migrator->Validate(); !s.ok()) return s.error();
    // evolve takes the generation number modulo this value, so zero must be refused; without a
    // migrator it is not used.
    if (config.MigFrequency == 0) return kova::MakeError("MigFrequency should be higher than 0");
  }
  if (config.Speciator) {
    if (auto s = config.Speciator->Validate(); !s.ok()) return s.error();
  }
  GA ga;
  ga.Config = std::move(config);
  return ga;
}

ThreadPool* GA::pool() { return pool_.get(); }

bool GA::Spread() const { return Config.ParallelEval && (!Config.SpreadNow || Config.SpreadNow()); }

void GA::Log(const Population& pop) const {
  // Populations may evolve on several threads at once, so the logger can be called concurrently
  // and its lines come in no fixed order between populations.
  if (!Config.Logger) return;
  Config.Logger(Format("pop_id=%s min=%f max=%f avg=%f std=%f", pop.ID.c_str(),
                       FitMin(pop.Individuals), FitMax(pop.Individuals),
                       FitAvg(pop.Individuals), FitStd(pop.Individuals)));
}

void GA::UpdateHallOfFame(const Individuals& sorted, kova::RandomSource& rng) {
  size_t n = std::min(sorted.size(), HallOfFame.size());
  for (size_t k = 0; k < n; ++k) {
    const Individual& s = sorted[k];
    for (size_t i = 0; i < HallOfFame.size(); ++i) {
      // Enters before the first strictly worse entry: fitness 3 turns entries of 1, 4, 9 into 1,
      // 3, 4, while an equal fitness goes behind the existing entry.
      if (HallOfFame[i].Fitness > s.Fitness) {
        // Shift towards the end (the last entry falls out) and insert a clone.
        std::move_backward(HallOfFame.begin() + static_cast<ptrdiff_t>(i), HallOfFame.end() - 1,
                           HallOfFame.end());
        HallOfFame[i] = s.Clone(rng);
        // Without this stop the same individual would be inserted again before the entries just
        // shifted.
        break;
      }
    }
  }
}

kova::Status GA::Initialize(const NewGenomeFunc& new_genome) {
  Generations = 0;
  Age = std::chrono::nanoseconds(0);
  Populations.clear();
  for (unsigned p = 0; p < Config.NPops; ++p) {
    Population pop;
    // Seeded in population order from the shared generator; the shift drops one bit so that the
    // value fits a non-negative int64_t.
    pop.RNG = std::make_shared<kova::Rng>(static_cast<int64_t>(Config.RNG->Uint64() >> 1));
    pop.Individuals.reserve(Config.PopSize);
    for (unsigned i = 0; i < Config.PopSize; ++i) {
      Individual indi;
      indi.Genome = new_genome(*pop.RNG);
      indi.ID = randString(6, *pop.RNG);
      pop.Individuals.push_back(std::move(indi));
    }
    pop.ID = randString(3, *pop.RNG);
    Populations.push_back(std::move(pop));
  }
  for (auto& pop : Populations) {
    if (auto s = evolve::Evaluate(pop.Individuals, Spread(), pool()); !s.ok()) {
      return s;
    }
    SortByFitness(pop.Individuals);
    Log(pop);
  }
  HallOfFame.clear();
  // Placeholders have infinite fitness, so any finite fitness displaces them.
  HallOfFame.resize(Config.HofSize);
  for (auto& pop : Populations) UpdateHallOfFame(pop.Individuals, *pop.RNG);
  if (Config.Callback) Config.Callback(*this);
  return kova::Status::Ok();
}

kova::Status GA::EvolvePopulation(Population& pop, Clock::time_point gen_start) {
  if (Config.Speciator) {
    auto species = Config.Speciator->Apply(pop.Individuals, *pop.RNG);
    if (!species.ok()) return species.error();
    Individuals merged;
    // Species share the population's generator, so they go through the model one after another, in
    // the order the speciator gave them.
    for (auto& members : *species) {
      Population sp;
      sp.Individuals = std::move(members);
      sp.Age = pop.Age;
      sp.Generations = pop.Generations;
      sp.ID = randString(3, *pop.RNG);
      sp.RNG = pop.RNG;
      if (auto s = Config.Model->Apply(sp); !s.ok()) return s;
      for (auto& indi : sp.Individuals) merged.push_back(std::move(indi));
    }
    for (size_t i = 0; i < merged.size() && i < pop.Individuals.size(); ++i) {
      pop.Individuals[i] = std::move(merged[i]);
    }
  } else if (auto s = Config.Model->Apply(pop); !s.ok()) {
    return s;
  }
  if (auto s = evolve::Evaluate(pop.Individuals, Spread(), pool()); !s.ok()) return s;
  SortByFitness(pop.Individuals);
  // Measured from the start of the whole generation, so it includes migration and, when
  // populations run in turn, the time of those before this one.
  pop.Age += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - gen_start);
  ++pop.Generations;
  Log(pop);
  return kova::Status::Ok();
}

kova::Status GA::evolve() {
  auto start = Clock::now();
  ++Generations;
  // The counter was raised first, so with MigFrequency 5 the first migration comes in the fifth
  // generation. It runs before any population evolves, since it may change all of them.
  if (Populations.size() > 1 && Config.Migrator && Generations % Config.MigFrequency == 0) {
    Config.Migrator->Apply(Populations, *Populations[0].RNG);
  }
  // One slot per population lets tasks report without a lock. A failure does not stop the other
  // populations, but it skips the hall of fame, Age and callback.
  std::vector<kova::Status> results(Populations.size());
  if (Populations.size() == 1 || pool() == nullptr) {
    for (size_t p = 0; p < Populations.size(); ++p) {
      results[p] = EvolvePopulation(Populations[p], start);
    }
  } else {
    pool()->ParallelFor(Populations.size(), [&](size_t p) {
      results[p] = EvolvePopulation(Populations[p], start);
    });
  }
  for (auto& s : results) {
    if (!s.ok()) return s;
  }
  for (auto& pop : Populations) UpdateHallOfFame(pop.Individuals, *pop.RNG);
  Age += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (Config.Callback) Config.Callback(*this);
  return kova::Status::Ok();
}

kova::Status GA::Minimize(const NewGenomeFunc& new_genome) {
  if (!Config.RNG) Config.RNG = std::make_shared<kova::Rng>(kova::NowNanos());
  pool_.reset();
  if (Config.ParallelEval) {
    pool_ = Config.Pool ? Config.Pool : std::make_shared<ThreadPool>();
  }
  // Runs on every way out, errors included: a pool made here is dropped, one given in the
  // configuration is kept.
  struct Release {
    GA* ga;
    ~Release() {
      if (ga->pool_ != ga->Config.Pool) ga->pool_.reset();  // workers end with the search
    }
  } release{this};
  if (auto s = Initialize(new_genome); !s.ok()) return s;
  for (unsigned g = 0; g < Config.NGenerations; ++g) {
    // Asked before the first generation too, so a search can end with just the initial populations
    // and still report success.
    if (Config.EarlyStop && Config.EarlyStop(*this)) break;
    if (auto s = evolve(); !s.ok()) return s;
  }
  return kova::Status::Ok();
}

// ---- Random helpers ----

std::vector<int64_t> randomInts(int64_t k, int64_t min, int64_t max, kova::RandomSource& rng) {
  std::vector<int64_t> ints(static_cast<size_t>(std::max<int64_t>(k, 0)));
  // The first k values fill the reservoir; the caller must make sure that k is not above max -
  // min, as sampleInts does.
  for (int64_t i = 0; i < k; ++i) ints[static_cast<size_t>(i)] = min + i;
  for (int64_t i = k; i < max - min; ++i) {
    // Value number i replaces a random slot with probability k / (i + 1). For k = 2 over [0, 4),
    // the list starts as 0, 1; drawing j = 0 at i = 2 gives 2, 1, and j = 3 at i = 3 changes
    // nothing.
    int64_t j = rng.Intn(i + 1);
    if (j < k) ints[static_cast<size_t>(j)] = min + i;
  }
  return ints;
}

kova::Error errCannotSample(int64_t k, size_t len) {
  return kova::MakeError(Format("cannot sample %lld elements from array of length %zu",
                                static_cast<long long>(k), len));
}

std::string randString(size_t n, kova::RandomSource& rng) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(n, 'a');
  uint64_t cache = 0;  // a 63-bit draw holds ten 6-bit values
  int remain = 0;
  for (size_t i = n; i > 0;) {
    if (remain == 0) {
      cache = rng.Uint64() >> 1;
      remain = 10;
    }
    uint64_t idx = cache & 63;
    // Values 52 to 63 are skipped rather than wrapped, which would make the first twelve letters
    // twice as likely. The string fills from its end.
    if (idx < 52) out[--i] = kLetters[idx];
    cache >>= 6;
    --remain;
  }
  return out;
}

}  // namespace evolve
