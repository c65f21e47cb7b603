/*
 * Runs an evolutionary search for formulas that trade error against size. Search fills a
 * population with plain inputs and random trees, then in each generation breeds children by
 * tournament, crossover and mutation, judges them, and keeps the best of parents and children in
 * the order Rank gives. The tree operations cut and paste whole postfix ranges, so a child is
 * again one tree. During a batch a thread writes to its own items and evaluator, while the parents
 * stay fixed. The best candidate of each size is kept apart from the population, and ParetoFront
 * reduces those to the answer.
 */
#include "engine/formulas/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/random.h"
#include "engine/formulas/tune.h"

namespace formulas {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One stream per (generation, individual), so the threads never change a draw.
int64_t StreamSeed(uint64_t seed, uint64_t generation, uint64_t index) {
  // The pair becomes one number, distinct while a population has at most 1000003 members, and is
  // then mixed. The final shift by one clears the sign bit, so the seed is never negative.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (generation * 1000003ull + index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<int64_t>((z ^ (z >> 31)) >> 1);
}

// Grow and Mutate draw with Pick(4) and Pick(7), so a new entry here needs those numbers changed
// as well.
constexpr Op kBinary[] = {Op::kAdd, Op::kSub, Op::kMul, Op::kDiv};
constexpr Op kUnary[] = {Op::kExp, Op::kLog, Op::kSqrt, Op::kSquare, Op::kCube, Op::kSin, Op::kCos};

struct Maker {
  kova::Rng& rng;
  size_t inputs;

  double Chance() { return rng.Float64(); }
  size_t Pick(size_t n) { return static_cast<size_t>(rng.Intn(static_cast<int64_t>(n))); }

  Node Leaf() {
    if (Chance() < 0.75) return {Op::kVar, static_cast<uint32_t>(Pick(inputs)), 0};
    // A draw of 0.637 gives 12.74, rounded to 13, and so the constant 1.3.
    return {Op::kConst, 0, std::round(rng.NormFloat64() * 20) / 10};
  }
  // A random tree of at most `depth` levels, appended in postfix.
  void Grow(Program& out, int depth, bool full) {
    if (depth <= 1 || (!full && Chance() < 0.3)) {
      out.push_back(Leaf());
      return;
    }
    if (Chance() < 0.7) {
      Grow(out, depth - 1, full);
      Grow(out, depth - 1, full);
      out.push_back({kBinary[Pick(4)], 0, 0});
    } else {
      Grow(out, depth - 1, full);
      out.push_back({kUnary[Pick(7)], 0, 0});
    }
  }
  Program Tree(int depth, bool full) {
    Program p;
    Grow(p, depth, full);
    return p;
  }
};

// The range cut out and `part` must both be whole subtrees, or the postfix order breaks. Replacing
// [1, 2) of x0 x1 add by x2 sin gives x0 x2 sin add.
Program Splice(const Program& p, size_t start, size_t end, const Program& part) {
  Program out(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(start));
  out.insert(out.end(), part.begin(), part.end());
  out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(end), p.end());
  return out;
}

Program Subtree(const Program& p, size_t root) {
  return Program(p.begin() + static_cast<std::ptrdiff_t>(SubtreeStart(p, root)),
                 p.begin() + static_cast<std::ptrdiff_t>(root + 1));
}

Program Crossover(Maker& m, const Program& a, const Program& b) {
  const size_t i = m.Pick(a.size());
  const size_t j = m.Pick(b.size());
  return Splice(a, SubtreeStart(a, i), i + 1, Subtree(b, j));
}

Program Mutate(Maker& m, Program p) {
  const size_t i = m.Pick(p.size());
  switch (m.Pick(6)) {
    case 0: {  // move every constant a little
      bool any = false;
      for (Node& n : p) {
        if (n.op == Op::kConst) {
          // The scale of the step grows with the constant, 0.3 for a value of 2, and has a floor
          // of 0.1 so that a 0 can move.
          n.value += m.rng.NormFloat64() * (0.1 + 0.1 * std::fabs(n.value));
          any = true;
        }
      }
      if (any) return p;
      // A program without constants has not changed yet, so it gets the next kind of change
      // instead.
      [[fallthrough]];
    }
    case 1: {  // another operation of the same arity, another leaf
      Node& n = p[i];
      const int k = Arity(n.op);
      if (k == 2) n.op = kBinary[m.Pick(4)];
      else if (k == 1) n.op = kUnary[m.Pick(7)];
      else n = m.Leaf();
      return p;
    }
    case 2:  // a new small subtree
      return Splice(p, SubtreeStart(p, i), i + 1, m.Tree(1 + static_cast<int>(m.Pick(3)), false));
    case 3: {  // wrapped in a function
      Program part = Subtree(p, i);
      part.push_back({kUnary[m.Pick(7)], 0, 0});
      return Splice(p, SubtreeStart(p, i), i + 1, part);
    }
    case 4: {  // combined with a new leaf
      Program part = Subtree(p, i);
      part.push_back(m.Leaf());
      part.push_back({kBinary[m.Pick(4)], 0, 0});
      return Splice(p, SubtreeStart(p, i), i + 1, part);
    }
    default: {  // a subtree replaced by one of its own
      const size_t start = SubtreeStart(p, i);
      if (start == i) return p;
      // j lies before i, so the replacement is a proper subtree and the program shrinks.
      const size_t j = start + m.Pick(i - start);
      return Splice(p, start, i + 1, Subtree(p, j));
    }
  }
}

double Variance(const std::vector<double>& y) {
  if (y.empty()) return 0;
  const double mean = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
  double v = 0;
  for (double t : y) v += (t - mean) * (t - mean);
  return v / static_cast<double>(y.size());
}

bool Dominates(const Candidate& p, const Candidate& q) {
  // Equal candidates dominate in neither direction; without the strict part two copies would
  // dominate each other.
  return p.error <= q.error && p.size() <= q.size() && (p.error < q.error || p.size() < q.size());
}

// NSGA-II: ranks of non-domination and crowding inside each rank; twins (same size
// and error) go behind everyone so that copies do not crowd out the rest.
struct Ranked {
  std::vector<int> rank;
  std::vector<double> crowd;
};

Ranked Rank(const std::vector<Candidate>& pop) {
  const size_t n = pop.size();
  Ranked r{std::vector<int>(n, 0), std::vector<double>(n, 0)};
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // The index as last resort makes this a total order, so the result does not depend on how
  // std::sort treats ties. Errors must not be NaN; Judge turns a fit that is not finite into
  // infinity.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (pop[a].error != pop[b].error) return pop[a].error < pop[b].error;
    if (pop[a].size() != pop[b].size()) return pop[a].size() < pop[b].size();
    return a < b;
  });
  std::vector<char> twin(n, 0);
  for (size_t k = 1; k < n; ++k) {
    const Candidate& p = pop[order[k - 1]];
    const Candidate& q = pop[order[k]];
    // Equality is tested first because two infinite errors differ by NaN, which passes no
    // tolerance.
    if (p.size() == q.size() &&
        (p.error == q.error || std::fabs(p.error - q.error) <= 1e-9 * std::fabs(p.error))) {
      twin[order[k]] = 1;
    }
  }
  // Sorted by error, a point's rank is one more than the highest rank of the points
  // before it that dominate it; with two objectives that is a scan over the sizes.
  int worst = 0;
  std::vector<size_t> kept;
  for (size_t idx : order) {
    if (twin[idx]) continue;
    kept.push_back(idx);
  }
  // O(n^2) in the worst case, small populations.
  std::vector<size_t> done;
  // For (error, size) of (0.1, 9), (0.2, 5), (0.3, 7) the first two get rank 0 and the third,
  // dominated by the second, gets rank 1.
  for (size_t idx : kept) {
    int rank = 0;
    for (size_t d : done) {
      if (Dominates(pop[d], pop[idx])) rank = std::max(rank, r.rank[d] + 1);
    }
    r.rank[idx] = rank;
    worst = std::max(worst, rank);
    done.push_back(idx);
  }
  // Twins share a rank after the worst real one, which is why by_rank has worst + 2 lists.
  for (size_t i = 0; i < n; ++i) {
    if (twin[i]) r.rank[i] = worst + 1;
  }
  // Crowding: neighbours along error inside each rank (the size order is the reverse).
  std::vector<std::vector<size_t>> by_rank(static_cast<size_t>(worst + 2));
  for (size_t idx : order) by_rank[static_cast<size_t>(r.rank[idx])].push_back(idx);
  for (auto& members : by_rank) {
    if (members.empty()) continue;
    // The ends of a rank count as infinitely far from their neighbours, so its extremes are
    // preferred to the members between them.
    r.crowd[members.front()] = kInf;
    r.crowd[members.back()] = kInf;
    // Errors span many decades: distances are taken between their logarithms.
    auto level = [](double e) { return std::log(std::min(e, 1e300) + 1e-300); };
    // Clamped this way, an error of 0 or infinity still has a finite logarithm, and hi - lo cannot
    // become NaN.
    const double lo = level(pop[members.front()].error);
    const double hi = level(pop[members.back()].error);
    const double zs = static_cast<double>(pop[members.back()].size()) - pop[members.front()].size();
    // With errors 0.001, 0.01, 0.1, 1 and sizes 10, 8, 4, 2 the second member gets 2/3 from the
    // errors and 6/8 from the sizes, about 1.42.
    for (size_t k = 1; k + 1 < members.size(); ++k) {
      const Candidate& prev = pop[members[k - 1]];
      const Candidate& next = pop[members[k + 1]];
      double c = 0;
      if (hi > lo) {
        c += (level(next.error) - level(prev.error)) / (hi - lo);
      }
      if (zs != 0) c += std::fabs(static_cast<double>(prev.size()) - next.size()) / std::fabs(zs);
      r.crowd[members[k]] = c;
    }
  }
  return r;
}

// Rows the constants are tuned on: evenly spread over the search rows.
Columns TuningRows(const Columns& x, const std::vector<double>& y, size_t want,
                   std::vector<double>& ty) {
  const size_t n = y.size();
  const size_t m = std::min(want, n);
  Columns tx(x.size(), std::vector<double>(m));
  ty.assign(m, 0);
  for (size_t k = 0; k < m; ++k) {
    // As m is at most n, these rows are distinct. With n = 1000 and m = 128 they begin 0, 7, 15
    // and end at 992.
    const size_t r = k * n / m;
    for (size_t c = 0; c < x.size(); ++c) tx[c][k] = x[c][r];
    ty[k] = y[r];
  }
  return tx;
}

}  // namespace

void Judge(Candidate& c, const Columns& x, const std::vector<double>& y, Evaluator& eval) {
  const double var = Variance(y);
  std::vector<double> f(y.size());
  eval.Run(c.program, x, 0, y.size(), f.data());
  const Scaling s = FitScaling(f.data(), y.data(), y.size());
  c.a = s.a;
  c.b = s.b;
  // A target without variance keeps the plain mean squared error; otherwise an mse of 0.5 at a
  // variance of 2 becomes 0.25.
  c.error = !std::isfinite(s.mse) ? kInf : var > 0 ? s.mse / var : s.mse;
}

std::vector<Candidate> ParetoFront(std::vector<Candidate> all) {
  std::stable_sort(all.begin(), all.end(), [](const Candidate& p, const Candidate& q) {
    if (p.size() != q.size()) return p.size() < q.size();
    return p.error < q.error;
  });
  std::vector<Candidate> front;
  for (Candidate& c : all) {
    if (!std::isfinite(c.error)) continue;
    // Sizes ascend, so a candidate must beat the last kept error to add anything. Of (size, error)
    // pairs (1, 0.5), (3, 0.2), (3, 0.6), (5, 0.2) the first two remain.
    if (!front.empty() && c.error >= front.back().error) continue;
    front.push_back(std::move(c));
  }
  return front;
}

SearchResult Search(const Columns& x, const std::vector<double>& y, const SearchConfig& config) {
  SearchResult out;
  const size_t inputs = x.size();
  const size_t n = config.population;
  if (inputs == 0 || y.empty() || n == 0) return out;
  std::vector<double> ty;
  const Columns tx = TuningRows(x, y, config.tune_rows, ty);
  // Run writes to its evaluator's scratch, so shares running at once need one evaluator each.
  const size_t shares = config.pool != nullptr ? config.pool->Parallelism() : 1;
  std::vector<Evaluator> evals(shares);

  auto judge = [&](Candidate& c, Evaluator& eval) {
    TuneConstants(c.program, tx, ty.data(), ty.size(), config.tune_iterations, eval);
    Judge(c, x, y, eval);
  };
  // Makes and judges items [0, count) by `make`, on the pool when allowed.
  auto each = [&](size_t count, const std::function<void(size_t, Evaluator&)>& make) {
    // Asked anew for each batch, so work may move on and off the pool during a run. The candidates
    // stay the same, since `make` draws by the item's index and not by the share.
    if (config.pool != nullptr && (!config.spread || config.spread())) {
      config.pool->ParallelShares(count, [&](size_t share, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) make(i, evals[share]);
      });
    } else {
      for (size_t i = 0; i < count; ++i) make(i, evals[0]);
    }
  };

  std::vector<Candidate> pop(n);
  each(n, [&](size_t i, Evaluator& eval) {
    kova::Rng rng(StreamSeed(config.seed, 0, i));
    Maker m{rng, inputs};
    Candidate& c = pop[i];
    // The plain inputs come first, so the fitted line of a single input competes from the start.
    if (i < inputs) {
      c.program = {{Op::kVar, static_cast<uint32_t>(i), 0}};
    } else {
      // The two remainders go together: even i make full trees of depth 2 or 4, odd i free ones of
      // up to 3 or 5 levels, so at most 31 nodes.
      const int depth = 2 + static_cast<int>(i % 4);
      c.program = m.Tree(depth, i % 2 == 0);
    }
    judge(c, eval);
  });
  out.evaluations += n;

  // The best of every size ever seen: the front the run answers.
  std::vector<Candidate> best_by_size(config.max_size + 1);
  // An infinite error marks an empty slot; the default of 0 would keep every candidate out.
  for (auto& b : best_by_size) b.error = kInf;
  auto remember = [&](const std::vector<Candidate>& cs) {
    for (const Candidate& c : cs) {
      if (c.size() <= config.max_size && c.error < best_by_size[c.size()].error) best_by_size[c.size()] = c;
    }
  };
  remember(pop);
  Ranked ranked = Rank(pop);

  for (int gen = 1; gen <= config.generations; ++gen) {
    if (config.stop && config.stop()) break;
    auto better = [&](size_t p, size_t q) {
      if (ranked.rank[p] != ranked.rank[q]) return ranked.rank[p] < ranked.rank[q];
      return ranked.crowd[p] > ranked.crowd[q];
    };
    std::vector<Candidate> kids(n);
    each(n, [&](size_t i, Evaluator& eval) {
      kova::Rng rng(StreamSeed(config.seed, static_cast<uint64_t>(gen), i));
      Maker m{rng, inputs};
      auto tournament = [&] {
        const size_t p = m.Pick(n), q = m.Pick(n);
        return better(p, q) ? p : q;
      };
      const Program& first = pop[tournament()].program;
      Program child;
      // After four failures the child is a copy of the first parent. A child equal to that parent
      // always goes through Mutate, another one in about three cases of ten.
      for (int attempt = 0; attempt < 4; ++attempt) {
        child = m.Chance() < 0.8 ? Crossover(m, first, pop[tournament()].program) : first;
        if (child == first || m.Chance() < 0.3) child = Mutate(m, std::move(child));
        if (child.size() <= config.max_size && Depth(child) <= config.max_depth) break;
        child = first;
      }
      kids[i].program = std::move(child);
      judge(kids[i], eval);
    });
    out.evaluations += n;
    out.generations = gen;
    // Must come before the children are moved into `all`, which empties their programs.
    remember(kids);
    // Parents and children together; the best n by rank and crowding go on.
    std::vector<Candidate> all = std::move(pop);
    all.insert(all.end(), std::make_move_iterator(kids.begin()), std::make_move_iterator(kids.end()));
    const Ranked all_ranked = Rank(all);
    std::vector<size_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t p, size_t q) {
      if (all_ranked.rank[p] != all_ranked.rank[q]) return all_ranked.rank[p] < all_ranked.rank[q];
      return all_ranked.crowd[p] > all_ranked.crowd[q];
    });
    pop.clear();
    for (size_t k = 0; k < n; ++k) pop.push_back(std::move(all[order[k]]));
    // Ranks refer to positions in `pop`, and crowding depends on who is left, so both are computed
    // again.
    ranked = Rank(pop);
  }
  std::vector<Candidate> seen;
  for (Candidate& c : best_by_size) {
    if (std::isfinite(c.error)) seen.push_back(std::move(c));
  }
  out.front = ParetoFront(std::move(seen));
  return out;
}

}  // namespace formulas
