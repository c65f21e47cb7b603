// Expression trees of the symbolic regression engine.
//
// A tree is an immutable value: nodes are shared through `Op` (shared_ptr to a const
// node), every "change" returns a new node, and subtrees may be shared by any number
// of trees and threads. Absent operands are null pointers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/random.h"
#include "common/result.h"

namespace op {

// Data X: column j holds input variable j for every row; all columns equally long.
using Columns = std::vector<std::vector<double>>;

enum class Kind : uint8_t {
  kConst,
  kVar,
  kAbs,
  kCos,
  kInv,
  kNeg,
  kSin,
  kSquare,
  kAdd,
  kDiv,
  kMax,
  kMin,
  kMul,
  kSub,
  kIf,
};

class Operator;
using Op = std::shared_ptr<const Operator>;

// One node. Made only by the factories below (Const, Var, Add, ...).
class Operator {
 public:
  struct Private {};  // keeps construction to the factories
  Operator(Private, Kind kind, double value, unsigned index, Op a, Op b, Op c);

  Kind kind() const { return kind_; }
  // `Const` value (0 for other kinds).
  double Value() const { return value_; }
  // `Var` column number (0 for other kinds).
  unsigned Index() const { return index_; }

  // Number of operands: 0, 1, 2 or 3.
  unsigned Arity() const { return arity_; }
  // Levels below this node and nodes in its subtree (absent operands not counted),
  // fixed at construction: the node never changes, so no walk has to count them.
  unsigned height() const { return height_; }
  unsigned size() const { return size_; }
  // Whether operand i is a leaf: walks that only weigh or draw for leaves need not
  // fetch them from memory.
  bool OperandIsLeaf(unsigned i) const { return (leaves_ >> i) & 1u; }
  // Symbolic partial derivative with respect to input variable i, unsimplified.
  Op Diff(unsigned i) const;
  // One value per row of X; protected division (x/0 and 1/0 give 1).
  std::vector<double> Eval(const Columns& X) const;
  // "add", "x3", "2.5", ...
  std::string Name() const;
  // Operand i (0 = Op/Left/Condition, 1 = Right/Lower, 2 = Upper); null when i >= arity.
  const Op& Operand(unsigned i) const;
  // A copy with operand i replaced; i >= arity gives an unchanged copy.
  Op SetOperand(unsigned i, Op operand) const;
  // Infix display text of the subtree ("(x0+1)*x1", "x0²").
  std::string String() const;

  // Direct access to operands for hot loops (null past the arity).
  const Op* operands() const { return ops_; }

  // Tells SharedOwner, on the calling thread and until the next call, the owner
  // of tree's root: call it before handing the tree to the evaluator, which keeps
  // compiled forms only of trees whose owner it can hold on to. Nodes do not refer to
  // themselves from birth: that would cost every node two more atomic operations and
  // the short way out of its last release, while only evaluated roots need it.
  static void Share(const Op& tree);
  // The owner given to Share on this thread when it is this node's; empty otherwise.
  std::weak_ptr<const Operator> SharedOwner() const;

 private:
  friend Op Simplify(const Op& tree);
  // The simplified subtree, or null when it is this very node (then marked simple).
  static Op SimplifyRec(const Op& node);

  Kind kind_;
  // Set once Simplify has given this very node back: the subtree cannot change, so
  // later calls return at once instead of walking it again (variation simplifies
  // whole trees whose untouched parts are already simple).
  mutable std::atomic<bool> simple_{false};
  uint8_t arity_;
  uint8_t leaves_ = 0;  // bit i: operand i is a leaf
  unsigned index_;
  unsigned height_ = 0;
  unsigned size_ = 1;
  double value_;
  Op ops_[3];
};

// Equivalent simplified tree: the tree itself when it is already simple.
Op Simplify(const Op& tree);

// Factories. Operands may be null (absent) until filled with SetOperand.
Op Const(double value);
Op Var(unsigned index);
Op Abs(Op x);
Op Cos(Op x);
Op Inv(Op x);
Op Neg(Op x);
Op Sin(Op x);
Op Square(Op x);
Op Add(Op left, Op right);
Op Div(Op left, Op right);
Op Max(Op left, Op right);
Op Min(Op left, Op right);
Op Mul(Op left, Op right);
Op Sub(Op left, Op right);
Op If(Op condition, Op lower, Op upper);

// The node with operands ops[0 .. arity-1], built at once; the node itself when none
// of them changed.
Op WithOperands(const Op& node, const Op* ops);
// The same, moving the operands out of ops (no reference count is touched for them).
Op WithMovedOperands(const Op& node, Op* ops);

// Arity of a kind (0 for Const and Var).
inline unsigned ArityOf(Kind kind) {
  switch (kind) {
    case Kind::kConst:
    case Kind::kVar:
      return 0;
    case Kind::kAbs:
    case Kind::kCos:
    case Kind::kInv:
    case Kind::kNeg:
    case Kind::kSin:
    case Kind::kSquare:
      return 1;
    case Kind::kIf:
      return 3;
    default:
      return 2;
  }
}

// Shortest decimal text that reads back to the same float64, never in exponent
// form ("0.1", "1000000000000000000000", "-0"); "NaN", "+Inf", "-Inf".
std::string FormatConst(double v);

// ---- Tree utilities (none modifies its argument) ----

// Visitor(node, depth, position); returning true stops the walk.
using Visitor = std::function<bool(const Op& node, unsigned depth, unsigned pos)>;
// Node weight used by Sample: (node, depth, random source) -> weight >= 0.
using WeightFunc = std::function<double(const Op& node, unsigned depth, kova::RandomSource& rng)>;

// Pre-order walk: a node before its operands, operands left to right.
void walk(const Op& tree, const Visitor& visitor);
unsigned Count(const Op& tree, const std::function<bool(const Op&)>& condition);
inline unsigned CountOps(const Op& tree) { return tree ? tree->size() : 0; }
// Levels below the root (a leaf alone: 0; an empty tree: 0).
inline unsigned Height(const Op& tree) { return tree ? tree->height() : 0; }
// Node at a pre-order position (null past the end).
Op Select(const Op& tree, unsigned pos);
// Picks a node with probability proportional to weight; returns it and its position.
std::pair<Op, unsigned> Sample(const Op& tree, const WeightFunc& weight, kova::RandomSource& rng);
// Weights for Sample: 0.9 for a function node and 0.1 for a leaf; 1 for every node.
// Sample knows these two and computes them without calling through the WeightFunc.
double StructuralWeight(const Op& node, unsigned depth, kova::RandomSource& rng);
double UniformWeight(const Op& node, unsigned depth, kova::RandomSource& rng);
// Replaces nodes for which `when` holds by how(node) (replacements are not descended
// into); with stop_at_first only the first in pre-order. Unchanged subtrees are shared.
Op Replace(const Op& tree, const std::function<bool(const Op&)>& when,
           const std::function<Op(const Op&)>& how, bool stop_at_first);
// Replaces the node at a pre-order position; a position past the end changes nothing.
Op ReplaceAt(const Op& tree, unsigned pos, const Op& replacement);
// Const values in pre-order.
std::vector<double> GetConsts(const Op& tree);
// The k-th Const in pre-order gets values[k]; values must hold one per Const.
Op SetConsts(const Op& tree, const std::vector<double>& values);
// Display text, wrapped in parentheses when the arity is 2 or more.
std::string parenthesize(const Op& op);

// ---- Names and storage ----

// A fresh function node with absent operands, or "Unknown function name '%s'".
kova::Result<Op> ParseFunc(const std::string& name);
// Splits at every separator (no trimming) and parses each piece; first failure wins.
kova::Result<std::vector<Op>> ParseFuncs(const std::string& names, const std::string& sep);

// Stored form of a tree.
struct SerialOp {
  std::string Type;                // "var", "const" or "func"
  std::string Value;               // index, FormatConst text, or function name
  std::vector<SerialOp> Operands;  // empty for leaves
};

SerialOp SerializeOp(const Op& tree);
kova::Result<Op> ParseOp(const SerialOp& record);

// JSON object {"type", "value", "operands"} in that key order; operands never null.
kova::json::Json ToJson(const SerialOp& record);
kova::Result<SerialOp> SerialOpFromJson(const kova::json::Json& j);

}  // namespace op
