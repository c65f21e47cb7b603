/*
 * Grows, varies, scores and stores expression trees for an evolutionary search. A ProgramContext
 * holds the settings and data its programs share, and its Setup binds the variation operators to
 * that context's own node factories. Since trees are immutable, variation builds new roots around
 * shared subtrees and a Program merely swaps its root pointer. Scoring and prediction both run
 * through PredictInto, which uses the calling thread's evaluator and rejects NaN output before a
 * metric or a caller sees it.
 */
#include "engine/symreg/program.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/symreg/op/eval.h"

namespace symreg {

const char* const kErrNaNPredictions = "yPred contains NaNs";

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fills the operands of a fresh function node, left to right, each grown completely
// before the next so that the draws follow a depth-first pre-order.
template <typename Grow>
op::Op FillOperands(op::Op node, Grow grow) {
  // The node may be a prototype shared by many trees, so operands are gathered here and a new node
  // is built. With arity 0 the loop does nothing and the node comes back as it is.
  op::Op ops[3];
  for (unsigned k = 0; k < node->Arity(); ++k) ops[k] = grow();
  return op::WithMovedOperands(node, ops);
}

}  // namespace

// ---- Initialisers ----

op::Op FullInit::Apply(unsigned min_height, unsigned max_height, const NewOpFunc& new_op,
                       kova::RandomSource& rng) const {
  // Only the remaining depth decides, so each branch ends at the same level: max_height 2 gives a
  // function root, functions below it and leaves at depth 2.
  if (max_height == 0) return new_op(true, rng);
  return FillOperands(new_op(false, rng),
                      [&] { return Apply(min_height, max_height - 1, new_op, rng); });
}

op::Op GrowInit::Apply(unsigned min_height, unsigned max_height, const NewOpFunc& new_op,
                       kova::RandomSource& rng) const {
  // The upper bound is tested first, so it wins when min_height exceeds it.
  if (max_height == 0) return new_op(true, rng);
  // While min_height is above 0 no random number is drawn here; reordering the test would shift
  // all later draws. With min 1 and max 3 the root is a function, and leaves may appear from depth
  // 1 on.
  if (min_height == 0 && rng.Float64() < PLeaf) return new_op(true, rng);
  unsigned next_min = min_height > 0 ? min_height - 1 : 0;
  return FillOperands(new_op(false, rng),
                      [&] { return Apply(next_min, max_height - 1, new_op, rng); });
}

op::Op RampedHaldAndHalfInit::Apply(unsigned min_height, unsigned max_height,
                                    const NewOpFunc& new_op, kova::RandomSource& rng) const {
  if (rng.Float64() < PFull) {
    // Signed arithmetic keeps min_height > max_height from wrapping to a huge span; such a range
    // falls back to span 1, hence min_height itself. Bounds 2 and 4 give span 3 and heights 2 to
    // 4.
    int64_t span = static_cast<int64_t>(max_height) - static_cast<int64_t>(min_height) + 1;
    unsigned height = min_height + static_cast<unsigned>(rng.Intn(span > 0 ? span : 1));
    return Full.Apply(height, height, new_op, rng);
  }
  return Grow.Apply(min_height, max_height, new_op, rng);
}

// ---- Variation ----

namespace {

// The mutated subtree, or null when no draw changed it: the untouched parts of the
// tree are walked without copying their shared pointers. Draws in post-order.
op::Op PointMutateRec(const PointMutation& pm, const op::Op& node, kova::RandomSource& rng) {
  // A null entry means that operand is unchanged; the originals are filled in only if some sibling
  // changed.
  op::Op ops[3];
  bool changed = false;
  for (unsigned k = 0; k < node->Arity(); ++k) {
    const op::Op& child = node->operands()[k];
    if (!child) continue;
    if (node->OperandIsLeaf(k)) {
      // Its draw only: a leaf is fetched when it is replaced.
      if (rng.Float64() < pm.Rate) ops[k] = pm.Mutate(child, rng);
    } else {
      ops[k] = PointMutateRec(pm, child, rng);
    }
    changed = changed || ops[k] != nullptr;
  }
  op::Op out;
  if (changed) {
    for (unsigned k = 0; k < node->Arity(); ++k) {
      if (!ops[k]) ops[k] = node->operands()[k];
    }
    out = op::WithMovedOperands(node, ops);
  }
  // The node's own draw comes last, so Mutate receives the node with its already mutated operands.
  if (rng.Float64() < pm.Rate) out = pm.Mutate(out ? out : node, rng);
  return out;
}

}  // namespace

op::Op PointMutation::Apply(const op::Op& tree, kova::RandomSource& rng) const {
  op::Op out = PointMutateRec(*this, tree, rng);
  return out ? out : tree;
}

op::Op HoistMutation::Apply(const op::Op& tree, kova::RandomSource& rng) const {
  // The second sample is taken inside the first, so the result never has more nodes than the
  // input.
  auto [sub, pos] = op::Sample(tree, Weight1, rng);
  auto [hoisted, unused] = op::Sample(sub, Weight2, rng);
  (void)unused;
  if (hoisted == sub) return tree;
  return op::ReplaceAt(tree, pos, hoisted);
}

op::Op SubtreeMutation::Apply(const op::Op& tree, kova::RandomSource& rng) const {
  // The position, not the node, identifies the place to replace, because one shared node may occur
  // several times in a tree.
  auto [node, pos] = op::Sample(tree, Weight, rng);
  (void)node;
  return op::ReplaceAt(tree, pos, NewOperator(rng));
}

std::pair<op::Op, op::Op> SubtreeCrossover::Apply(const op::Op& tree1, const op::Op& tree2,
                                                  kova::RandomSource& rng) const {
  // Both picks are made on the unmodified parents, then exchanged. With 7 and 5 nodes and picks of
  // 3 and 1, the children have 5 and 7.
  auto [s1, p1] = op::Sample(tree1, Weight, rng);
  auto [s2, p2] = op::Sample(tree2, Weight, rng);
  return {op::ReplaceAt(tree1, p1, s2), op::ReplaceAt(tree2, p2, s1)};
}

// ---- Context ----

kova::Status ProgramContext::SetFuncs(const std::string& funcs) {
  auto parsed = op::ParseFuncs(funcs, ",");
  if (!parsed.ok()) return parsed.error();
  Functions = std::move(parsed).value();
  // Reached only after the whole list parsed, so a bad name leaves the former set in place. The
  // buckets by arity must be rebuilt along with Functions, as point mutation draws from them.
  fm.clear();
  for (const auto& f : Functions) fm[f->Arity()].push_back(f);
  return kova::Status::Ok();
}

void ProgramContext::Setup() {
  Initializer = std::make_shared<RampedHaldAndHalfInit>(PFull, GrowInit(PLeaf));
  PointMutation.Rate = PointMutationRate;
  // The callbacks capture a raw pointer to this context, so they are valid only while it lives at
  // this address; a copied context needs its own Setup.
  PointMutation.Mutate = [this](const op::Op& node, kova::RandomSource& rng) {
    return mutateOperator(node, rng);
  };
  SubtreeMutation.Weight = StructuralWeight;
  SubtreeMutation.NewOperator = [this](kova::RandomSource& rng) { return newOperator(rng); };
  HoistMutation.Weight1 = StructuralWeight;
  HoistMutation.Weight2 = UniformWeight;
  SubtreeCrossover.Weight = StructuralWeight;
}

op::Op ProgramContext::newConst(kova::RandomSource& rng) const {
  return op::Const(ConstMin + (ConstMax - ConstMin) * rng.Float64());
}

op::Op ProgramContext::newVar(kova::RandomSource& rng) const {
  // X must have at least one column, since its column count is the range of the draw.
  return op::Var(static_cast<unsigned>(rng.Intn(static_cast<int64_t>(X.size()))));
}

op::Op ProgramContext::newFunction(kova::RandomSource& rng) const {
  // Without functions only leaves can be grown.
  if (Functions.empty()) return newVar(rng);
  return Functions[static_cast<size_t>(rng.Intn(static_cast<int64_t>(Functions.size())))];
}

op::Op ProgramContext::newOp(bool leaf, kova::RandomSource& rng) const {
  if (!leaf) return newFunction(rng);
  if (rng.Float64() < PConst) return newConst(rng);
  return newVar(rng);
}

op::Op ProgramContext::newOperator(kova::RandomSource& rng) const {
  NewOpFunc new_op = [this](bool leaf, kova::RandomSource& r) { return newOp(leaf, r); };
  if (Initializer) return Initializer->Apply(MinHeight, MaxHeight, new_op, rng);
  return RampedHaldAndHalfInit(PFull, GrowInit(PLeaf)).Apply(MinHeight, MaxHeight, new_op, rng);
}

op::Op ProgramContext::mutateOperator(const op::Op& node, kova::RandomSource& rng) const {
  switch (node->kind()) {
    case op::Kind::kVar: return newVar(rng);
    // The constant is scaled, not shifted: 2 with a draw of -0.5 becomes -1, while a zero stays
    // zero.
    case op::Kind::kConst: return op::Const(node->Value() * rng.NormFloat64());
    default: break;
  }
  // Only functions of the same arity qualify, so the operands carry over unchanged. The draw may
  // pick the same function again, and an arity without functions keeps the node.
  auto it = fm.find(node->Arity());
  if (it == fm.end() || it->second.empty()) return node;
  const op::Op& f = it->second[static_cast<size_t>(rng.Intn(static_cast<int64_t>(it->second.size())))];
  return op::WithOperands(f, node->operands());
}

// ---- Program ----

kova::Result<double> Program::Evaluate() const {
  kova::Status status;
  double fit = Fitness(&status);
  if (!status.ok()) return status.error();
  return fit;
}

double Program::Fitness(kova::Status* status) const { return FitnessWithConsts({}, status); }

double Program::FitnessWithConsts(std::span<const double> consts, kova::Status* status) const {
  *status = kova::Status::Ok();
  if (!GP || !GP->LossMetric) {
    *status = kova::MakeError("program has no loss metric");
    return kInf;
  }
  // Fitness runs once per program and generation: reuse one prediction buffer per thread.
  thread_local std::vector<double> pred;
  unsigned nodes = 0;
  if (auto st = PredictInto(GP->X, GP->LossMetric->NeedsProbabilities(), pred, consts, &nodes);
      !st.ok()) {
    *status = st;
    return kInf;
  }
  metrics::Score s = GP->LossMetric->Apply(GP->Y, pred, GP->W);
  if (!s.ok()) {
    *status = s.status;
    return kInf;
  }
  // NaN compares false with every number and would upset any ranking, so it becomes the worst
  // loss, with status still ok.
  double loss = std::isnan(s.score) ? kInf : s.score;
  // The penalty grows with the node count: loss 0.5, coefficient 0.01 and 15 nodes give 0.65.
  if (GP->ParsimonyCoeff != 0) loss += GP->ParsimonyCoeff * nodes;
  return loss;
}

kova::Status Program::PredictInto(const op::Columns& X, bool proba, std::vector<double>& y,
                                  std::span<const double> consts, unsigned* nodes) const {
  if (!Op) return kova::MakeError("program has no expression");
  size_t n = X.empty() ? 0 : X[0].size();
  for (const auto& col : X) {
    if (col.size() != n) return kova::MakeError("input columns have different lengths");
  }
  y.resize(n);
  op::Evaluator& ev = op::Evaluator::ThreadLocal();
  // The evaluator may keep the compiled tree (for the next constants tried, or for
  // predictions) only while it can hold on to it.
  op::Operator::Share(Op);
  ev.Eval(*Op, X, y.data(), consts);
  // Read this before the thread's evaluator runs another tree, because it describes the last
  // evaluation only.
  if (nodes) *nodes = ev.LastNodeCount();
  // Inputs narrower than the data the program was grown on cannot be evaluated (the
  // evaluator read the missing columns as NaN).
  const unsigned need = ev.LastVarsRead();
  // Tested before the NaN count, which would otherwise hide the real cause. A program reading x3
  // needs 4 columns, so 2 columns give an error naming x3.
  if (need > X.size()) {
    return kova::MakeError("input has " + std::to_string(X.size()) +
                           " columns, the program reads x" + std::to_string(need - 1));
  }
  size_t nan = 0;
  for (double v : y) nan += std::isnan(v) ? 1 : 0;
  if (nan != 0) return kova::MakeError(kErrNaNPredictions);
  // The raw output is treated as log-odds, so the class cut at 0 matches probability 0.5; exactly
  // 0 yields class 0. NaN has to be ruled out earlier, as the comparison would turn it into class
  // 0.
  if (GP && GP->classification()) {
    if (proba) {
      for (double& v : y) v = 1 / (1 + std::exp(-v));
    } else {
      for (double& v : y) v = v > 0 ? 1 : 0;
    }
  }
  return kova::Status::Ok();
}

kova::Result<std::vector<double>> Program::Predict(const op::Columns& X, bool proba) const {
  std::vector<double> y;
  if (auto s = PredictInto(X, proba, y); !s.ok()) return s.error();
  return y;
}

kova::Result<double> Program::PredictPartial(const std::vector<double>& x, bool proba) const {
  op::Columns X;
  X.reserve(x.size());
  // Each value becomes a column of one row.
  for (double v : x) X.push_back({v});
  auto y = Predict(X, proba);
  if (!y.ok()) return y.error();
  if (y->empty()) return kova::MakeError("no input values");
  return (*y)[0];
}

std::string Program::String() const { return Op ? Op->String() : std::string(); }

std::unique_ptr<evolve::Genome> Program::Clone() const {
  // The clone shares context and tree; later variation of either program replaces only its own
  // root pointer.
  return std::make_unique<Program>(GP, Op);
}

void Program::Mutate(kova::RandomSource& rng) {
  double ph = GP->PHoistMutation, ps = GP->PSubtreeMutation, pp = GP->PPointMutation;
  // The three rates act as relative weights and need not add up to 1. Rates 0.1, 0.2 and 0.1 scale
  // the dice to below 0.4: under 0.1 hoists, under 0.3 replaces a subtree, the rest mutates
  // points. If all are 0, point mutation is chosen.
  double dice = rng.Float64() * (ph + ps + pp);
  op::Op child;
  if (dice < ph) {
    child = GP->HoistMutation.Apply(Op, rng);
  } else if (dice < ph + ps) {
    child = GP->SubtreeMutation.Apply(Op, rng);
  } else {
    child = GP->PointMutation.Apply(Op, rng);
  }
  // Simplifying first means the height limit judges the tree that would be kept.
  Op = Within(op::Simplify(child), Op);
}

void Program::Crossover(evolve::Genome& other, kova::RandomSource& rng) {
  auto* mate = dynamic_cast<Program*>(&other);
  if (mate == nullptr) return;
  auto [a, b] = GP->SubtreeCrossover.Apply(Op, mate->Op, rng);
  Op = Within(op::Simplify(a), Op);
  // The mate is modified too. Each child is checked separately and falls back to its own parent,
  // so one may be accepted and the other dropped.
  mate->Op = Within(op::Simplify(b), mate->Op);
}

op::Op Program::Within(op::Op child, const op::Op& parent) const {
  // A limit of 0, or no context, means unlimited height.
  const unsigned limit = GP ? GP->MaxOffspringHeight : 0;
  if (limit == 0 || op::Height(child) <= limit) return child;
  return parent;
}

kova::Result<kova::json::Json> Program::MarshalJSON() const {
  if (!Op) return kova::MakeError("program has no expression");
  if (!GP || !GP->LossMetric) return kova::MakeError("program has no loss metric");
  kova::json::Json j = kova::json::Json::object();
  j["op"] = op::ToJson(op::SerializeOp(Op));
  j["loss_metric"] = GP->LossMetric->String();
  return j;
}

kova::Status Program::UnmarshalJSON(const kova::json::Json& j) {
  if (!j.is_object()) return kova::MakeError("stored program is not a JSON object");
  auto lm = j.find("loss_metric");
  std::string name;
  if (lm != j.end() && !lm->is_null()) {
    if (!lm->is_string()) return kova::MakeError("stored program: \"loss_metric\" is not a string");
    name = lm->get<std::string>();
  }
  auto metric = metrics::ParseMetric(name, 1);
  if (!metric.ok()) return metric.error();
  auto stored = j.find("op");
  if (stored == j.end()) return kova::MakeError("stored program has no \"op\"");
  auto serial = op::SerialOpFromJson(*stored);
  if (!serial.ok()) return serial.error();
  auto tree = op::ParseOp(*serial);
  if (!tree.ok()) return tree.error();
  // A new context is made because the old one may be shared with other programs. Both members are
  // assigned only after every parse succeeded, so a failed load leaves this program as it was.
  auto ctx = std::make_shared<ProgramContext>();
  ctx->LossMetric = *metric;
  GP = std::move(ctx);
  Op = std::move(tree).value();
  return kova::Status::Ok();
}

}  // namespace symreg
