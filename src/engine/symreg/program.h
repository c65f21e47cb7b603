// Programs: expression trees bound to the settings and data of the estimator that
// grew them, with random tree growth and the variation operators of the search.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "common/result.h"
#include "engine/evolve/ga.h"
#include "engine/symreg/metrics/metrics.h"
#include "engine/symreg/op/op.h"

namespace symreg {

// Returns one fresh node: a leaf (Const or Var) or a function with absent operands.
using NewOpFunc = std::function<op::Op(bool leaf, kova::RandomSource& rng)>;

// ---- Tree initialisers ----
// Heights count levels below the root; a tree of height h has its deepest leaves at depth h.
class Initializer {
 public:
  virtual ~Initializer() = default;
  virtual op::Op Apply(unsigned min_height, unsigned max_height, const NewOpFunc& new_op,
                       kova::RandomSource& rng) const = 0;
};

// Every leaf at depth max_height.
class FullInit final : public Initializer {
 public:
  op::Op Apply(unsigned min_height, unsigned max_height, const NewOpFunc& new_op,
               kova::RandomSource& rng) const override;
};

// A node at or below the minimum height is a leaf with probability PLeaf.
class GrowInit final : public Initializer {
 public:
  explicit GrowInit(double p_leaf = 0) : PLeaf(p_leaf) {}
  op::Op Apply(unsigned min_height, unsigned max_height, const NewOpFunc& new_op,
               kova::RandomSource& rng) const override;
  double PLeaf;
};

// Full with probability PFull (height uniform in [min, max]), else grow.
class RampedHaldAndHalfInit final : public Initializer {
 public:
  RampedHaldAndHalfInit(double p_full, GrowInit grow) : PFull(p_full), Grow(grow) {}
  op::Op Apply(unsigned min_height, unsigned max_height, const NewOpFunc& new_op,
               kova::RandomSource& rng) const override;
  double PFull;
  FullInit Full;
  GrowInit Grow;
};

// ---- Node weights for sampling ----
// 0.9 for a function node, 0.1 for a leaf; 1 for every node (op::Sample knows both).
using op::StructuralWeight;
using op::UniformWeight;

// ---- Variation operators (each returns new trees; arguments are untouched) ----
struct PointMutation {
  double Rate = 0;  // probability that a node is replaced
  std::function<op::Op(const op::Op& node, kova::RandomSource& rng)> Mutate;
  op::Op Apply(const op::Op& tree, kova::RandomSource& rng) const;
};

struct HoistMutation {
  op::WeightFunc Weight1;  // picks the subtree to replace
  op::WeightFunc Weight2;  // picks its replacement inside it
  op::Op Apply(const op::Op& tree, kova::RandomSource& rng) const;
};

struct SubtreeMutation {
  op::WeightFunc Weight;
  std::function<op::Op(kova::RandomSource& rng)> NewOperator;
  op::Op Apply(const op::Op& tree, kova::RandomSource& rng) const;
};

struct SubtreeCrossover {
  op::WeightFunc Weight;
  // Exchanged subtrees are shared, not copied.
  std::pair<op::Op, op::Op> Apply(const op::Op& tree1, const op::Op& tree2,
                                  kova::RandomSource& rng) const;
};

// What programs read from the estimator that grew them: settings, training data,
// loss metric, function tables and variation operators. Filled by the estimator
// before a search and read-only during it (shared by all its programs and threads).
// Not copyable: the variation callbacks refer to it.
class ProgramContext {
 public:
  ProgramContext() = default;
  ProgramContext(const ProgramContext&) = delete;
  ProgramContext& operator=(const ProgramContext&) = delete;

  // Loss minimised by the search (already lower-is-better).
  metrics::MetricPtr LossMetric;
  // Training data: columns, targets, optional weights (empty = none).
  op::Columns X;
  std::vector<double> Y;
  std::vector<double> W;

  double ParsimonyCoeff = 0;
  double ConstMin = 0, ConstMax = 0;
  double PConst = 0, PFull = 0, PLeaf = 0;
  unsigned MinHeight = 0, MaxHeight = 0;
  // A mutated or crossed-over tree taller than this stays its parent; 0: no limit.
  unsigned MaxOffspringHeight = 0;
  double PHoistMutation = 0, PSubtreeMutation = 0, PPointMutation = 0;
  double PointMutationRate = 0;

  // Prototype functions in the order of the function list, and per arity.
  std::vector<op::Op> Functions;
  std::map<unsigned, std::vector<op::Op>> fm;

  std::shared_ptr<const symreg::Initializer> Initializer;
  symreg::PointMutation PointMutation;
  symreg::SubtreeMutation SubtreeMutation;
  symreg::HoistMutation HoistMutation;
  symreg::SubtreeCrossover SubtreeCrossover;

  // Parses the comma-separated names into Functions and fm; fails on an unknown name.
  kova::Status SetFuncs(const std::string& funcs);
  // Builds Initializer and the variation records from the settings above.
  void Setup();

  // Node factory: a leaf (constant with probability PConst, else a variable over the
  // columns of X) or a uniformly chosen function.
  op::Op newOp(bool leaf, kova::RandomSource& rng) const;
  op::Op newConst(kova::RandomSource& rng) const;
  op::Op newVar(kova::RandomSource& rng) const;
  op::Op newFunction(kova::RandomSource& rng) const;
  // A whole random tree: Initializer with (MinHeight, MaxHeight).
  op::Op newOperator(kova::RandomSource& rng) const;
  // Point-mutation replacement for one node.
  op::Op mutateOperator(const op::Op& node, kova::RandomSource& rng) const;

  // The loss metric compares class labels.
  bool classification() const { return LossMetric && LossMetric->Classification(); }
};

// "yPred contains NaNs"
extern const char* const kErrNaNPredictions;

class Program final : public evolve::Genome {
 public:
  Program() = default;
  Program(std::shared_ptr<const ProgramContext> gp, op::Op tree)
      : GP(std::move(gp)), Op(std::move(tree)) {}

  std::shared_ptr<const ProgramContext> GP;
  op::Op Op;

  // Loss on the training data (+inf for a NaN loss) plus parsimony; a prediction or
  // metric failure gives +inf with the failure.
  kova::Result<double> Evaluate() const override;
  // The same, reported as (fitness, status) with fitness +inf on failure.
  double Fitness(kova::Status* status) const;
  // Fitness of this tree with the k-th constant (pre-order) set to consts[k], equal to
  // that of Program(GP, op::SetConsts(Op, consts)) without building the new tree.
  double FitnessWithConsts(std::span<const double> consts, kova::Status* status) const;
  // One prediction per row; NaN fails; classifiers give sigmoid (proba) or 0/1 labels.
  kova::Result<std::vector<double>> Predict(const op::Columns& X, bool proba) const;
  kova::Result<double> PredictPartial(const std::vector<double>& x, bool proba) const;
  std::string String() const;

  std::unique_ptr<evolve::Genome> Clone() const override;
  // Hoist, subtree or point mutation by the relative weights, then simplification.
  void Mutate(kova::RandomSource& rng) override;
  // Subtree crossover with another Program; both trees simplified.
  void Crossover(evolve::Genome& other, kova::RandomSource& rng) override;
  // The tree: trees never change once built, and clones share the context.
  std::shared_ptr<const void> Identity() const override { return Op; }

  // {"op": SerialOp, "loss_metric": name}
  kova::Result<kova::json::Json> MarshalJSON() const;
  // Reads the stored form; on success the program gets a fresh context holding only
  // the loss metric. On failure the program is left unchanged.
  kova::Status UnmarshalJSON(const kova::json::Json& j);

 private:
  // `child`, unless it is taller than the context allows: then `parent` unchanged.
  op::Op Within(op::Op child, const op::Op& parent) const;
  kova::Status PredictInto(const op::Columns& X, bool proba, std::vector<double>& y,
                           std::span<const double> consts = {}, unsigned* nodes = nullptr) const;
};

}  // namespace symreg
