// The search for formulas: a multi-objective genetic programming run that keeps the
// trade-off between error and size (NSGA-II selection on both), every offspring's
// constants tuned by Levenberg-Marquardt and its scale and offset fitted exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/evolve/pool.h"
#include "engine/formulas/program.h"

namespace formulas {

struct SearchConfig {
  size_t population = 500;
  int generations = 200;      // at most; `stop` may end the run sooner
  size_t max_size = 40;       // nodes
  int max_depth = 10;
  size_t tune_rows = 128;     // rows the constants are tuned on
  int tune_iterations = 6;
  uint64_t seed = 1;
  // Checked between generations: true ends the run with what it has.
  std::function<bool()> stop;
  // Offspring are made and judged on the pool's threads while `spread` says so.
  evolve::ThreadPool* pool = nullptr;
  std::function<bool()> spread;
};

// A program with its fitted scale and offset: the model a*f(x) + b.
struct Candidate {
  Program program;
  double a = 0;
  double b = 0;
  double error = 0;  // mean squared error over the target's variance, on the search rows
  size_t size() const { return program.size(); }
};

struct SearchResult {
  std::vector<Candidate> front;  // ascending size, descending error
  int generations = 0;
  uint64_t evaluations = 0;  // candidates judged on the search rows
};

// Searches formulas of y on the rows of x (columns, all the same length). The same
// config and data give the same result whatever the pool's size.
SearchResult Search(const Columns& x, const std::vector<double>& y, const SearchConfig& config);

// The non-dominated members of `all` by (error, size), one per size, ascending size.
std::vector<Candidate> ParetoFront(std::vector<Candidate> all);

// Scale, offset and error of `c.program` on all rows of x, y (NMSE against y's variance).
void Judge(Candidate& c, const Columns& x, const std::vector<double>& y, Evaluator& eval);

}  // namespace formulas
