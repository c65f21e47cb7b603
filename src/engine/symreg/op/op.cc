#include "engine/symreg/op/op.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/symreg/op/eval.h"

namespace op {

namespace {

// A search makes and drops tree nodes by the million, thousands at a time when a
// program dies: each thread keeps the blocks of the nodes it drops in a list of its
// own and makes new nodes from them, past the general allocator. The list lives in
// the blocks themselves, so nothing of it can be gone at thread exit; blocks dropped
// after the thread's list was released go back to the allocator.
struct FreeBlock {
  FreeBlock* next;
};
constexpr size_t kMaxKeptBlocks = size_t{1} << 14;  // about 2 MB a thread

// The list for blocks of one size.
template <size_t kSize>
struct KeptBlocks {
  static inline thread_local FreeBlock* head = nullptr;
  static inline thread_local size_t count = 0;
  static inline thread_local bool released = false;

  struct Reaper {
    ~Reaper() {
      while (head != nullptr) {
        FreeBlock* b = head;
        head = b->next;
        ::operator delete(b);
      }
      count = 0;
      released = true;
    }
  };

  static void* Take() {
    if (head == nullptr) return nullptr;
    FreeBlock* b = head;
    head = b->next;
    --count;
    // The next block handed out was dropped long ago: its line is fetched while this
    // node is built rather than when the next one waits for it.
    if (head != nullptr) __builtin_prefetch(head, 1);
    return b;
  }
  static bool Keep(void* p) {
    if (released || count >= kMaxKeptBlocks) return false;
    thread_local Reaper reaper;  // releases the list when the thread ends
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = head;
    head = b;
    ++count;
    return true;
  }
};

// Allocator of the one block that holds a node and its reference counts.
template <typename T>
struct NodeAllocator {
  using value_type = T;
  using Kept = KeptBlocks<sizeof(T)>;
  static_assert(sizeof(T) >= sizeof(FreeBlock));
  NodeAllocator() = default;
  template <typename U>
  NodeAllocator(const NodeAllocator<U>&) {}  // NOLINT: rebinding, as allocate_shared does

  T* allocate(size_t n) {
    if (void* p = n == 1 ? Kept::Take() : nullptr) return static_cast<T*>(p);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1 && Kept::Keep(p)) return;
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const NodeAllocator<U>&) const { return true; }
};

Op Make(Kind kind, double value, unsigned index, Op a = nullptr, Op b = nullptr,
        Op c = nullptr) {
  return std::allocate_shared<const Operator>(NodeAllocator<Operator>(), Operator::Private{},
                                              kind, value, index, std::move(a), std::move(b),
                                              std::move(c));
}

bool IsConst(const Op& o) { return o && o->kind() == Kind::kConst; }
bool IsConstValue(const Op& o, double v) { return IsConst(o) && o->Value() == v; }
bool IsVar(const Op& o) { return o && o->kind() == Kind::kVar; }

// Display text of a possibly absent operand.
std::string Str(const Op& o) { return o ? o->String() : std::string("<nil>"); }
std::string Wrapped(const Op& o) { return o ? parenthesize(o) : std::string("<nil>"); }

}  // namespace

Operator::Operator(Private, Kind kind, double value, unsigned index, Op a, Op b, Op c)
    : kind_(kind),
      arity_(static_cast<uint8_t>(ArityOf(kind))),
      index_(index),
      value_(value),
      ops_{std::move(a), std::move(b), std::move(c)} {
  for (unsigned k = 0; k < Arity(); ++k) {
    if (const Operator* o = ops_[k].get()) {
      height_ = std::max(height_, o->height_ + 1);
      size_ += o->size_;
      if (o->arity_ == 0) leaves_ = static_cast<uint8_t>(leaves_ | (1u << k));
    }
  }
}

namespace {

// The tree last given to Share on this thread: a weak reference, so that it keeps
// no tree alive, and its root's address to tell it quickly.
struct Shared {
  const Operator* root = nullptr;
  std::weak_ptr<const Operator> owner;
};
thread_local Shared shared;

}  // namespace

void Operator::Share(const Op& tree) {
  Shared& s = shared;
  // The same live tree again (the usual case while its constants are tuned): an
  // expired one may have left its address to a new tree.
  if (s.root == tree.get() && !s.owner.expired()) return;
  s.root = tree.get();
  s.owner = tree;
}

std::weak_ptr<const Operator> Operator::SharedOwner() const {
  const Shared& s = shared;
  return s.root == this ? s.owner : std::weak_ptr<const Operator>();
}

Op Const(double value) { return Make(Kind::kConst, value, 0); }
Op Var(unsigned index) { return Make(Kind::kVar, 0, index); }
Op Abs(Op x) { return Make(Kind::kAbs, 0, 0, std::move(x)); }
Op Cos(Op x) { return Make(Kind::kCos, 0, 0, std::move(x)); }
Op Inv(Op x) { return Make(Kind::kInv, 0, 0, std::move(x)); }
Op Neg(Op x) { return Make(Kind::kNeg, 0, 0, std::move(x)); }
Op Sin(Op x) { return Make(Kind::kSin, 0, 0, std::move(x)); }
Op Square(Op x) { return Make(Kind::kSquare, 0, 0, std::move(x)); }
Op Add(Op l, Op r) { return Make(Kind::kAdd, 0, 0, std::move(l), std::move(r)); }
Op Div(Op l, Op r) { return Make(Kind::kDiv, 0, 0, std::move(l), std::move(r)); }
Op Max(Op l, Op r) { return Make(Kind::kMax, 0, 0, std::move(l), std::move(r)); }
Op Min(Op l, Op r) { return Make(Kind::kMin, 0, 0, std::move(l), std::move(r)); }
Op Mul(Op l, Op r) { return Make(Kind::kMul, 0, 0, std::move(l), std::move(r)); }
Op Sub(Op l, Op r) { return Make(Kind::kSub, 0, 0, std::move(l), std::move(r)); }
Op If(Op c, Op lo, Op up) {
  return Make(Kind::kIf, 0, 0, std::move(c), std::move(lo), std::move(up));
}

std::string FormatConst(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in fixed notation: at most ~330 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// ---- Operator slots ----

std::string Operator::Name() const {
  switch (kind_) {
    case Kind::kConst: return FormatConst(value_);
    case Kind::kVar: return "x" + std::to_string(index_);
    case Kind::kAbs: return "abs";
    case Kind::kCos: return "cos";
    case Kind::kInv: return "inv";
    case Kind::kNeg: return "neg";
    case Kind::kSin: return "sin";
    case Kind::kSquare: return "square";
    case Kind::kAdd: return "add";
    case Kind::kDiv: return "div";
    case Kind::kMax: return "max";
    case Kind::kMin: return "min";
    case Kind::kMul: return "mul";
    case Kind::kSub: return "sub";
    case Kind::kIf: return "if";
  }
  return "";
}

const Op& Operator::Operand(unsigned i) const {
  static const Op kNone;
  return i < Arity() ? ops_[i] : kNone;
}

Op Operator::SetOperand(unsigned i, Op operand) const {
  Op ops[3] = {ops_[0], ops_[1], ops_[2]};
  if (i < Arity()) ops[i] = std::move(operand);
  return Make(kind_, value_, index_, std::move(ops[0]), std::move(ops[1]), std::move(ops[2]));
}

namespace {

bool SameOperands(const Operator& node, const Op* ops) {
  bool same = true;
  for (unsigned k = 0; k < node.Arity(); ++k) same = same && ops[k] == node.operands()[k];
  return same;
}

}  // namespace

Op WithOperands(const Op& node, const Op* ops) {
  if (SameOperands(*node, ops)) return node;
  const unsigned n = node->Arity();
  return Make(node->kind(), node->Value(), node->Index(), n > 0 ? ops[0] : nullptr,
              n > 1 ? ops[1] : nullptr, n > 2 ? ops[2] : nullptr);
}

Op WithMovedOperands(const Op& node, Op* ops) {
  if (SameOperands(*node, ops)) return node;
  const unsigned n = node->Arity();
  return Make(node->kind(), node->Value(), node->Index(), n > 0 ? std::move(ops[0]) : nullptr,
              n > 1 ? std::move(ops[1]) : nullptr, n > 2 ? std::move(ops[2]) : nullptr);
}

std::vector<double> Operator::Eval(const Columns& X) const {
  size_t n = X.empty() ? 0 : X[0].size();
  std::vector<double> out(n);
  Evaluator::ThreadLocal().Eval(*this, X, out.data());
  return out;
}

std::string Operator::String() const {
  const Op& a = ops_[0];
  const Op& b = ops_[1];
  switch (kind_) {
    case Kind::kConst:
    case Kind::kVar: return Name();
    case Kind::kAbs: return "|" + Wrapped(a) + "|";
    case Kind::kNeg: return "-" + Wrapped(a);
    case Kind::kInv: return "1/" + Wrapped(a);
    case Kind::kSquare:
      return (a && a->Arity() >= 2 ? parenthesize(a) : Str(a)) + "\u00b2";
    case Kind::kSin: return "sin(" + Str(a) + ")";
    case Kind::kCos: return "cos(" + Str(a) + ")";
    case Kind::kAdd: return Str(a) + "+" + Str(b);
    case Kind::kSub: return Str(a) + "-" + Str(b);
    case Kind::kMul: return Wrapped(a) + "*" + Wrapped(b);
    case Kind::kDiv: return Wrapped(a) + "/" + Wrapped(b);
    case Kind::kMax: return "max(" + Str(a) + ", " + Str(b) + ")";
    case Kind::kMin: return "min(" + Str(a) + ", " + Str(b) + ")";
    case Kind::kIf:
      return "if(" + Wrapped(a) + " < 0 then " + Wrapped(b) + " else " + Wrapped(ops_[2]) + ")";
  }
  return "";
}

std::string parenthesize(const Op& o) {
  if (o->Arity() >= 2) return "(" + o->String() + ")";
  return o->String();
}

// ---- Derivatives ----

Op Operator::Diff(unsigned i) const {
  const Op& a = ops_[0];
  const Op& b = ops_[1];
  switch (kind_) {
    case Kind::kConst: return Const(0);
    case Kind::kVar: return Const(index_ == i ? 1 : 0);
    case Kind::kAdd: return Add(a->Diff(i), b->Diff(i));
    case Kind::kSub: return Sub(a->Diff(i), b->Diff(i));
    case Kind::kMul: return Add(Mul(a->Diff(i), b), Mul(a, b->Diff(i)));
    case Kind::kDiv:
      return Div(Sub(Mul(a->Diff(i), b), Mul(a, b->Diff(i))), Square(b));
    case Kind::kNeg: return Neg(a->Diff(i));
    case Kind::kInv: return Div(Neg(a->Diff(i)), Square(a));
    case Kind::kAbs: return Div(Mul(a, a->Diff(i)), Abs(a));
    case Kind::kSquare: return Mul(Const(2), Mul(a->Diff(i), a));
    case Kind::kSin: return Mul(a->Diff(i), Cos(a));
    case Kind::kCos: return Mul(a->Diff(i), Neg(Sin(a)));
    case Kind::kMax:
      return Div(Add(Add(a, b), Abs(Sub(a, b))), Const(2))->Diff(i);
    case Kind::kMin:
      return Div(Sub(Add(a, b), Abs(Sub(a, b))), Const(2))->Diff(i);
    case Kind::kIf: return If(a, b->Diff(i), ops_[2]->Diff(i));
  }
  return Const(0);
}

// ---- Simplification ----

Op Simplify(const Op& tree) {
  if (!tree) return tree;
  Op out = Operator::SimplifyRec(tree);
  return out ? out : tree;
}

Op Operator::SimplifyRec(const Op& node) {
  const Operator& n = *node;
  if (n.Arity() == 0 || n.simple_.load(std::memory_order_relaxed)) return nullptr;
  // Simplified operands, null where an operand came back unchanged: walking an
  // already simple subtree touches no reference count.
  Op s[3];
  bool changed = false;
  for (unsigned k = 0; k < n.Arity(); ++k) {
    if (n.ops_[k] && !n.OperandIsLeaf(k)) {
      s[k] = SimplifyRec(n.ops_[k]);
      changed = changed || s[k] != nullptr;
    }
  }
  const Op& a = s[0] ? s[0] : n.ops_[0];
  const Op& b = s[1] ? s[1] : n.ops_[1];
  const Op& c = s[2] ? s[2] : n.ops_[2];
  // The simplified tree of a node built here.
  auto Simplified = [](const Op& x) {
    Op out = SimplifyRec(x);
    return out ? out : x;
  };
  // Trees are immutable: a node whose operands came back unchanged is kept, so an
  // already simple tree costs no allocation, and a node kept is marked so that the
  // next call does not walk it at all. So is a node rebuilt here: every result of
  // simplification simplifies to itself (a rule below must keep that: it returns a
  // simplified operand, or a node built from simplified parts that no rule changes).
  auto rebuild = [&]() -> Op {
    if (!changed) {
      n.simple_.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    for (unsigned k = 0; k < n.Arity(); ++k) {
      if (!s[k]) s[k] = n.ops_[k];
    }
    Op out = WithMovedOperands(node, s);
    out->simple_.store(true, std::memory_order_relaxed);
    return out;
  };

  switch (n.kind_) {
    case Kind::kAbs:
      if (a && a->kind() == Kind::kAbs) return a;
      if (IsConst(a)) return Const(std::fabs(a->Value()));
      if (a && a->kind() == Kind::kNeg) return Simplified(Abs(a->Operand(0)));
      return rebuild();
    case Kind::kNeg:
      if (IsConst(a)) return Const(-a->Value());
      if (a && a->kind() == Kind::kNeg) return a->Operand(0);
      return rebuild();
    case Kind::kInv:
      if (a && a->kind() == Kind::kInv) return a->Operand(0);
      if (IsConst(a)) return Const(a->Value() == 0 ? 1 : 1 / a->Value());
      return rebuild();
    case Kind::kSin:
      if (IsConst(a)) return Const(std::sin(a->Value()));
      return rebuild();
    case Kind::kCos:
      if (IsConst(a)) return Const(std::cos(a->Value()));
      return rebuild();
    case Kind::kSquare:
      if (IsConst(a)) return Const(a->Value() * a->Value());
      if (a && a->kind() == Kind::kNeg) return Simplified(Square(a->Operand(0)));
      return rebuild();
    case Kind::kAdd: {
      const Op* pairs[2][2] = {{&a, &b}, {&b, &a}};
      for (auto& p : pairs) {
        const Op& x = *p[0];
        const Op& y = *p[1];
        if (IsConstValue(x, 0)) return y;
        if (IsConst(x) && IsConst(y)) return Const(x->Value() + y->Value());
      }
      return rebuild();
    }
    case Kind::kMul: {
      const Op* pairs[2][2] = {{&a, &b}, {&b, &a}};
      for (auto& p : pairs) {
        const Op& x = *p[0];
        const Op& y = *p[1];
        if (IsConstValue(x, -1)) return Simplified(Neg(y));
        if (IsConstValue(x, 0)) return Const(0);
        if (IsConstValue(x, 1)) return Simplified(y);
        if (IsConst(x) && IsConst(y)) return Const(x->Value() * y->Value());
      }
      return rebuild();
    }
    case Kind::kSub:
      if (IsVar(a) && IsVar(b) && a->Index() == b->Index()) return Const(0);
      if (IsConstValue(a, 0)) return Simplified(Neg(b));
      if (IsConst(a) && IsConst(b)) return Const(a->Value() - b->Value());
      if (IsConstValue(b, 0)) return a;
      return rebuild();
    case Kind::kDiv:
      if (IsVar(a) && IsVar(b) && a->Index() == b->Index()) return Const(1);
      if (IsConst(b)) {
        double r = b->Value();
        if (r == -1) return Simplified(Neg(a));
        if (r == 0) return Const(1);
        if (r == 1) return a;
        if (IsConst(a)) return Const(a->Value() / r);
      }
      if (IsConst(a)) {
        double l = a->Value();
        if (l == -1) return Simplified(Inv(Neg(b)));
        if (l == 0) return Const(0);
        if (l == 1) return Simplified(Inv(b));
      }
      return rebuild();
    case Kind::kMax:
      if (IsConst(a) && IsConst(b)) return a->Value() > b->Value() ? a : b;
      return rebuild();
    case Kind::kMin:
      if (IsConst(a) && IsConst(b)) return a->Value() > b->Value() ? b : a;
      return rebuild();
    case Kind::kIf:
      if (IsConst(a)) return a->Value() < 0 ? b : c;
      return rebuild();
    default:
      return rebuild();
  }
}

// ---- Tree utilities ----

namespace {

// Returns true when the visitor asked to stop.
bool WalkRec(const Op& node, unsigned depth, unsigned& pos, const Visitor& v) {
  if (v(node, depth, pos++)) return true;
  for (unsigned k = 0; k < node->Arity(); ++k) {
    const Op& child = node->operands()[k];
    if (child && WalkRec(child, depth + 1, pos, v)) return true;
  }
  return false;
}

Op ReplaceRec(const Op& node, const std::function<bool(const Op&)>& when,
              const std::function<Op(const Op&)>& how, bool stop_at_first, bool& done) {
  if (when(node)) {
    if (stop_at_first) done = true;
    return how(node);
  }
  Op ops[3];
  for (unsigned k = 0; k < node->Arity(); ++k) {
    const Op& child = node->operands()[k];
    ops[k] = (child && !done) ? ReplaceRec(child, when, how, stop_at_first, done) : child;
  }
  return WithMovedOperands(node, ops);
}

// The operand holding pre-order position pos (0 is the node itself, so pos >= 1 and
// below the node's size); pos becomes the position inside that operand. The sizes
// kept in the nodes lead straight down: nothing beside the path is visited.
unsigned OperandAt(const Operator& node, unsigned& pos) {
  --pos;
  for (unsigned k = 0;; ++k) {
    const Op& child = node.operands()[k];
    if (!child) continue;
    if (pos < child->size()) return k;
    pos -= child->size();
  }
}

// The node at pre-order position pos, below the size of `node`.
const Op& NodeAt(const Op& node, unsigned pos) {
  const Op* at = &node;
  while (pos != 0) at = &(*at)->operands()[OperandAt(**at, pos)];
  return *at;
}

// The subtree with the node at pre-order position pos (below its size) replaced; only
// the path to it is rebuilt.
Op ReplaceAtRec(const Op& node, unsigned pos, const Op& replacement) {
  if (pos == 0) return replacement;
  const unsigned k = OperandAt(*node, pos);
  Op ops[3] = {node->operands()[0], node->operands()[1], node->operands()[2]};
  ops[k] = ReplaceAtRec(node->operands()[k], pos, replacement);
  return WithMovedOperands(node, ops);
}

void ConstsRec(const Operator& node, std::vector<double>& out) {
  if (node.kind() == Kind::kConst) out.push_back(node.Value());
  for (unsigned k = 0; k < node.Arity(); ++k) {
    if (node.operands()[k]) ConstsRec(*node.operands()[k], out);
  }
}

Op SetConstsRec(const Op& node, const std::vector<double>& values, size_t& next) {
  if (node->kind() == Kind::kConst) {
    return next < values.size() ? Const(values[next++]) : node;
  }
  Op ops[3];
  for (unsigned k = 0; k < node->Arity(); ++k) {
    const Op& child = node->operands()[k];
    ops[k] = child ? SetConstsRec(child, values, next) : child;
  }
  return WithMovedOperands(node, ops);
}

}  // namespace

void walk(const Op& tree, const Visitor& visitor) {
  if (!tree) return;
  unsigned pos = 0;
  WalkRec(tree, 0, pos, visitor);
}

unsigned Count(const Op& tree, const std::function<bool(const Op&)>& condition) {
  unsigned n = 0;
  walk(tree, [&](const Op& node, unsigned, unsigned) {
    if (condition(node)) ++n;
    return false;
  });
  return n;
}

Op Select(const Op& tree, unsigned pos) {
  if (!tree || pos >= tree->size()) return nullptr;
  return NodeAt(tree, pos);
}

double StructuralWeight(const Op& node, unsigned, kova::RandomSource&) {
  return node->Arity() > 0 ? 0.9 : 0.1;
}

double UniformWeight(const Op&, unsigned, kova::RandomSource&) { return 1; }

namespace {

// Nodes in pre-order with the running sums of their weights. Sample runs once or
// twice per offspring: it walks without copying shared pointers, into buffers kept per
// thread (a fresh vector for a large tree is a large allocation).
struct RunningSums {
  std::vector<const Op*> nodes;
  std::vector<double> cs;
  double sum = 0;

  static RunningSums& Start() {
    thread_local RunningSums r;
    r.nodes.clear();
    r.cs.clear();
    r.sum = 0;
    return r;
  }
  void Add(const Op& node, double weight) {
    sum += weight;
    nodes.push_back(&node);
    cs.push_back(sum);
  }
  // The node with the smallest running sum at least a draw below the total.
  std::pair<Op, unsigned> Pick(kova::RandomSource& rng) const {
    if (nodes.empty()) return {nullptr, 0};
    double r = rng.Float64() * cs.back();
    size_t lo = static_cast<size_t>(std::lower_bound(cs.begin(), cs.end(), r) - cs.begin());
    if (lo >= nodes.size()) lo = nodes.size() - 1;
    return {*nodes[lo], static_cast<unsigned>(lo)};
  }
};

// Sample with weight(node, depth) called directly.
template <typename Weight>
std::pair<Op, unsigned> SampleWith(const Op& tree, const Weight& weight,
                                   kova::RandomSource& rng) {
  RunningSums& sums = RunningSums::Start();
  auto visit = [&](auto& self, const Op& node, unsigned depth) -> void {
    sums.Add(node, weight(node, depth));
    for (unsigned k = 0; k < node->Arity(); ++k) {
      const Op& child = node->operands()[k];
      if (child) self(self, child, depth + 1);
    }
  };
  if (tree) visit(visit, tree, 0);
  return sums.Pick(rng);
}

// Sample with StructuralWeight. A leaf's weight is known from its parent's marks:
// only function nodes are fetched, in the same order, giving the same running sums.
std::pair<Op, unsigned> SampleStructural(const Op& tree, kova::RandomSource& rng) {
  RunningSums& sums = RunningSums::Start();
  auto visit = [&](auto& self, const Op& node) -> void {
    sums.Add(node, 0.9);
    for (unsigned k = 0; k < node->Arity(); ++k) {
      const Op& child = node->operands()[k];
      if (!child) continue;
      if (node->OperandIsLeaf(k)) {
        sums.Add(child, 0.1);
      } else {
        self(self, child);
      }
    }
  };
  if (tree && tree->Arity() == 0) {
    sums.Add(tree, 0.1);
  } else if (tree) {
    visit(visit, tree);
  }
  return sums.Pick(rng);
}

}  // namespace

std::pair<Op, unsigned> Sample(const Op& tree, const WeightFunc& weight,
                               kova::RandomSource& rng) {
  using Fn = double (*)(const Op&, unsigned, kova::RandomSource&);
  const Fn* fn = weight.target<Fn>();
  if (fn != nullptr && *fn == &UniformWeight) {
    if (!tree) return {nullptr, 0};
    // The running sums are 1, 2, ..., n, all exact: the smallest position whose sum
    // reaches the draw follows from the draw alone, and the node from the sizes.
    const unsigned n = tree->size();
    const double r = rng.Float64() * static_cast<double>(n);
    unsigned pos = r <= 1 ? 0 : static_cast<unsigned>(std::ceil(r)) - 1;
    if (pos >= n) pos = n - 1;
    return {NodeAt(tree, pos), pos};
  }
  if (fn != nullptr && *fn == &StructuralWeight) return SampleStructural(tree, rng);
  return SampleWith(
      tree, [&](const Op& node, unsigned depth) { return weight(node, depth, rng); }, rng);
}

Op Replace(const Op& tree, const std::function<bool(const Op&)>& when,
           const std::function<Op(const Op&)>& how, bool stop_at_first) {
  if (!tree) return tree;
  bool done = false;
  return ReplaceRec(tree, when, how, stop_at_first, done);
}

Op ReplaceAt(const Op& tree, unsigned pos, const Op& replacement) {
  if (!tree || pos >= tree->size()) return tree;
  return ReplaceAtRec(tree, pos, replacement);
}

std::vector<double> GetConsts(const Op& tree) {
  std::vector<double> out;
  if (tree) ConstsRec(*tree, out);
  return out;
}

Op SetConsts(const Op& tree, const std::vector<double>& values) {
  if (!tree) return tree;
  size_t next = 0;
  return SetConstsRec(tree, values, next);
}

// ---- Names and storage ----

kova::Result<Op> ParseFunc(const std::string& name) {
  static const std::pair<const char*, Kind> kFuncs[] = {
      {"abs", Kind::kAbs}, {"add", Kind::kAdd},     {"cos", Kind::kCos}, {"div", Kind::kDiv},
      {"if", Kind::kIf},   {"inv", Kind::kInv},     {"max", Kind::kMax}, {"min", Kind::kMin},
      {"mul", Kind::kMul}, {"neg", Kind::kNeg},     {"sin", Kind::kSin},
      {"square", Kind::kSquare}, {"sub", Kind::kSub},
  };
  for (const auto& [n, kind] : kFuncs) {
    if (name == n) return Make(kind, 0, 0);
  }
  return kova::MakeError("Unknown function name '" + name + "'");
}

kova::Result<std::vector<Op>> ParseFuncs(const std::string& names, const std::string& sep) {
  std::vector<std::string> pieces;
  if (sep.empty()) {
    pieces.push_back(names);
  } else {
    size_t start = 0;
    while (true) {
      size_t at = names.find(sep, start);
      if (at == std::string::npos) {
        pieces.push_back(names.substr(start));
        break;
      }
      pieces.push_back(names.substr(start, at - start));
      start = at + sep.size();
    }
  }
  std::vector<Op> out;
  for (const auto& p : pieces) {
    auto f = ParseFunc(p);
    if (!f.ok()) return f.error();
    out.push_back(std::move(f).value());
  }
  return out;
}

SerialOp SerializeOp(const Op& tree) {
  SerialOp s;
  switch (tree->kind()) {
    case Kind::kVar:
      s.Type = "var";
      s.Value = std::to_string(tree->Index());
      break;
    case Kind::kConst:
      s.Type = "const";
      s.Value = FormatConst(tree->Value());
      break;
    default:
      s.Type = "func";
      s.Value = tree->Name();
      for (unsigned k = 0; k < tree->Arity(); ++k) {
        if (tree->operands()[k]) s.Operands.push_back(SerializeOp(tree->operands()[k]));
      }
  }
  return s;
}

namespace {

kova::Result<unsigned> ParseIndex(const std::string& text) {
  unsigned long long v = 0;
  const char* end = text.data() + text.size();
  auto res = std::from_chars(text.data(), end, v, 10);
  if (text.empty() || res.ec != std::errc() || res.ptr != end ||
      v > std::numeric_limits<unsigned>::max()) {
    return kova::MakeError("invalid variable index '" + text + "'");
  }
  return static_cast<unsigned>(v);
}

kova::Result<double> ParseFloat(const std::string& text) {
  std::string t = text;
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "+Inf" || t == "Inf") return std::numeric_limits<double>::infinity();
  if (t == "-Inf") return -std::numeric_limits<double>::infinity();
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  double v = 0;
  const char* end = t.data() + t.size();
  auto res = std::from_chars(t.data(), end, v);
  if (t.empty() || res.ptr != end || res.ec == std::errc::invalid_argument) {
    return kova::MakeError("invalid constant '" + text + "'");
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity and underflow as zero, as the C reader does.
    v = std::strtod(t.c_str(), nullptr);
  }
  return v;
}

}  // namespace

kova::Result<Op> ParseOp(const SerialOp& record) {
  Op node;
  if (record.Type == "var") {
    auto idx = ParseIndex(record.Value);
    if (!idx.ok()) return idx.error();
    node = Var(*idx);
  } else if (record.Type == "const") {
    auto v = ParseFloat(record.Value);
    if (!v.ok()) return v.error();
    node = Const(*v);
  } else {
    auto f = ParseFunc(record.Value);
    if (!f.ok()) return f.error();
    node = *f;
  }
  for (size_t k = 0; k < record.Operands.size(); ++k) {
    auto child = ParseOp(record.Operands[k]);
    if (!child.ok()) return child.error();
    if (k < node->Arity()) node = node->SetOperand(static_cast<unsigned>(k), *child);
  }
  // A function stored with fewer operands than its arity cannot be evaluated.
  for (unsigned k = 0; k < node->Arity(); ++k) {
    if (!node->operands()[k]) {
      return kova::MakeError("function '" + node->Name() + "' needs " +
                             std::to_string(node->Arity()) + " operands");
    }
  }
  return node;
}

kova::json::Json ToJson(const SerialOp& record) {
  kova::json::Json j = kova::json::Json::object();
  j["type"] = record.Type;
  j["value"] = record.Value;
  kova::json::Json ops = kova::json::Json::array();
  for (const auto& o : record.Operands) ops.push_back(ToJson(o));
  j["operands"] = std::move(ops);
  return j;
}

kova::Result<SerialOp> SerialOpFromJson(const kova::json::Json& j) {
  if (!j.is_object()) return kova::MakeError("stored operator is not a JSON object");
  SerialOp s;
  auto type = j.find("type");
  auto value = j.find("value");
  if (type != j.end() && !type->is_null()) {
    if (!type->is_string()) return kova::MakeError("stored operator: \"type\" is not a string");
    s.Type = type->get<std::string>();
  }
  if (value != j.end() && !value->is_null()) {
    if (!value->is_string()) return kova::MakeError("stored operator: \"value\" is not a string");
    s.Value = value->get<std::string>();
  }
  auto ops = j.find("operands");
  if (ops != j.end() && !ops->is_null()) {
    if (!ops->is_array()) return kova::MakeError("stored operator: \"operands\" is not a list");
    for (const auto& o : *ops) {
      auto child = SerialOpFromJson(o);
      if (!child.ok()) return child.error();
      s.Operands.push_back(std::move(child).value());
    }
  }
  return s;
}

}  // namespace op
