// A generic genetic algorithm that minimises the fitness of genomes.
//
// It knows nothing of expression trees: programs plug in as genomes. Each population
// owns its random generator (seeded from the GA's), evaluation does not draw, and the
// hall of fame is updated on the caller's thread in population order, so a fixed seed
// gives the same search whatever the thread timing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "common/result.h"
#include "engine/evolve/pool.h"

namespace evolve {

class Genome {
 public:
  virtual ~Genome() = default;
  virtual std::unique_ptr<Genome> Clone() const = 0;
  // Changes this genome and `other`.
  virtual void Crossover(Genome& other, kova::RandomSource& rng) = 0;
  // Fitness, lower is better. Must be safe to call from several threads on
  // different genomes at once.
  virtual kova::Result<double> Evaluate() const = 0;
  virtual void Mutate(kova::RandomSource& rng) = 0;
  // Genomes with the same non-null identity have the same fitness: a child whose
  // variation gave back its parent's identity keeps the parent's fitness. Holding
  // the token keeps it from being reused by another genome. Null: always evaluate.
  virtual std::shared_ptr<const void> Identity() const { return nullptr; }
};

struct Individual {
  std::unique_ptr<evolve::Genome> Genome;  // null in hall-of-fame placeholders
  double Fitness = std::numeric_limits<double>::infinity();
  bool Evaluated = false;
  std::string ID;  // six random letters

  // Genome clone, same fitness and flag, a new ID from rng.
  Individual Clone(kova::RandomSource& rng) const;
  // Computes the fitness unless already evaluated; a failure leaves it unevaluated.
  kova::Status Evaluate();
};

using Individuals = std::vector<Individual>;

// Sequential (list order, stop at first failure) or in ceil(n/P) chunks on the pool,
// first failure reported after all chunks ended. A null pool evaluates sequentially.
kova::Status Evaluate(Individuals& indis, bool parallel, ThreadPool* pool);
// Ascending fitness (stable).
void SortByFitness(Individuals& indis);
Individuals Clone(const Individuals& indis, kova::RandomSource& rng);
// FitMin/FitMax read the ends of a sorted list and scan an unsorted one.
double FitMin(const Individuals& indis);
double FitMax(const Individuals& indis);
double FitAvg(const Individuals& indis);
// Standard deviation divided by n.
double FitStd(const Individuals& indis);

struct Population {
  evolve::Individuals Individuals;
  std::chrono::nanoseconds Age{0};
  unsigned Generations = 0;
  std::string ID;  // three random letters
  std::shared_ptr<kova::RandomSource> RNG;
};

// Produces the next generation of a population (in place).
class Model {
 public:
  virtual ~Model() = default;
  virtual kova::Status Apply(Population& pop) = 0;
  virtual kova::Status Validate() const = 0;
};

struct Selection {
  Individuals selected;           // clones with new IDs
  std::vector<size_t> positions;  // positions of the winners in the input
};

class Selector {
 public:
  virtual ~Selector() = default;
  // May evaluate unevaluated contestants.
  virtual kova::Result<Selection> Apply(size_t n, Individuals& indis,
                                        kova::RandomSource& rng) const = 0;
  virtual kova::Status Validate() const = 0;
};

class Migrator {
 public:
  virtual ~Migrator() = default;
  virtual void Apply(std::vector<Population>& pops, kova::RandomSource& rng) = 0;
  virtual kova::Status Validate() const = 0;
};

class Speciator {
 public:
  virtual ~Speciator() = default;
  virtual kova::Result<std::vector<Individuals>> Apply(Individuals& indis,
                                                       kova::RandomSource& rng) = 0;
  virtual kova::Status Validate() const = 0;
};

// Tournament of NContestants; one call never selects the same individual twice.
class SelTournament final : public Selector {
 public:
  explicit SelTournament(unsigned n_contestants = 3) : NContestants(n_contestants) {}
  kova::Result<Selection> Apply(size_t n, Individuals& indis,
                                kova::RandomSource& rng) const override;
  kova::Status Validate() const override;
  unsigned NContestants;
};

// The generational model: every slot gets a selected clone, mutated with pMutate,
// else crossed with a second selection with pCrossover.
class gaModel final : public Model {
 public:
  gaModel(std::shared_ptr<const Selector> selector, double p_mutate, double p_crossover)
      : selector(std::move(selector)), pMutate(p_mutate), pCrossover(p_crossover) {}
  kova::Status Apply(Population& pop) override;
  kova::Status Validate() const override { return kova::Status::Ok(); }

  std::shared_ptr<const Selector> selector;
  double pMutate;
  double pCrossover;
};

class GA;

struct GAConfig {
  unsigned NPops = 1;
  unsigned PopSize = 0;
  unsigned NGenerations = 0;
  unsigned HofSize = 1;
  std::shared_ptr<evolve::Model> Model;
  bool ParallelEval = true;
  std::shared_ptr<evolve::Migrator> Migrator;
  unsigned MigFrequency = 0;
  std::shared_ptr<evolve::Speciator> Speciator;
  std::function<void(const std::string& line)> Logger;  // statistics lines
  std::function<void(GA&)> Callback;                    // after init and each generation
  std::function<bool(const GA&)> EarlyStop;             // before each generation
  // Asked before each parallel evaluation: false keeps it on the calling thread, as
  // when every core is busy anyway. Empty: always spread.
  std::function<bool()> SpreadNow;
  std::shared_ptr<kova::RandomSource> RNG;              // null: seeded from the clock
  // Worker threads for parallel evaluation; null: the GA makes one pool per search.
  std::shared_ptr<ThreadPool> Pool;
};

using NewGenomeFunc = std::function<std::unique_ptr<Genome>(kova::RandomSource& rng)>;

class GA {
 public:
  GAConfig Config;
  std::vector<Population> Populations;
  Individuals HallOfFame;  // ascending fitness
  std::chrono::nanoseconds Age{0};
  unsigned Generations = 0;

  // Initialises, then evolves NGenerations times (or until EarlyStop).
  kova::Status Minimize(const NewGenomeFunc& new_genome);

 private:
  friend kova::Result<GA> NewGA(GAConfig config);
  kova::Status Initialize(const NewGenomeFunc& new_genome);
  kova::Status evolve();
  kova::Status EvolvePopulation(Population& pop, std::chrono::steady_clock::time_point gen_start);
  void UpdateHallOfFame(const Individuals& sorted, kova::RandomSource& rng);
  void Log(const Population& pop) const;
  ThreadPool* pool();
  // Whether this evaluation is spread over the pool.
  bool Spread() const;

  std::shared_ptr<ThreadPool> pool_;
};

// Checks the configuration in a fixed order and returns the first failure.
kova::Result<GA> NewGA(GAConfig config);

// ---- Random helpers ----
// k distinct integers of [min, max) by reservoir sampling.
std::vector<int64_t> randomInts(int64_t k, int64_t min, int64_t max, kova::RandomSource& rng);
// Entries at k positions drawn with randomInts; fails when the list is shorter than k.
template <typename T>
kova::Result<std::vector<T>> sampleInts(const std::vector<T>& list, int64_t k,
                                        kova::RandomSource& rng);
// n letters of a-zA-Z.
std::string randString(size_t n, kova::RandomSource& rng);

// "cannot sample %d elements from array of length %d"
kova::Error errCannotSample(int64_t k, size_t len);

template <typename T>
kova::Result<std::vector<T>> sampleInts(const std::vector<T>& list, int64_t k,
                                        kova::RandomSource& rng) {
  if (static_cast<int64_t>(list.size()) < k) return errCannotSample(k, list.size());
  std::vector<T> out;
  out.reserve(static_cast<size_t>(k));
  for (int64_t i : randomInts(k, 0, static_cast<int64_t>(list.size()), rng)) {
    out.push_back(list[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace evolve
