#include "engine/symreg/op/eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/symreg/op/binary_ops.h"
#include "engine/symreg/op/fused.h"
#include "engine/symreg/op/trig.h"

namespace op {

namespace {

constexpr size_t B = Evaluator::kBlockRows;
// Compiled forms kept per thread before the set starts over (about 2 KB each).
constexpr size_t kMaxKept = 1024;
// Values of constant-free subtrees a thread keeps while tuning one tree's constants;
// past this the subtrees are computed with the rest at every try.
constexpr size_t kMaxPrecomputed = size_t{1} << 22;

thread_local bool keep_compiled = false;

// Element-wise kernels over one block. `out` may be the same buffer as `a` (an inner
// node writes over its first operand), never a partial overlap. The divisions are
// computed unconditionally so that the compiler can turn the select into a blend.

// Binary operations as functors (binary_ops.h) so that one loop serves row-row,
// constant-row and row-constant operands (a constant is read from a register, not a
// filled buffer).
using binary::FAdd;
using binary::FDiv;
using binary::FMax;
using binary::FMin;
using binary::FMul;
using binary::FSub;

template <typename F>
inline void KBin(double* out, const double* a, const double* b, size_t n) {
  F f;
  for (size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}
template <typename F>
inline void KBinCA(double* out, double a, const double* b, size_t n) {
  F f;
  for (size_t i = 0; i < n; ++i) out[i] = f(a, b[i]);
}
template <typename F>
inline void KBinAC(double* out, const double* a, double b, size_t n) {
  F f;
  for (size_t i = 0; i < n; ++i) out[i] = f(a[i], b);
}
inline void KAbs(double* out, const double* a, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::fabs(a[i]);
}
inline void KNeg(double* out, const double* a, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = -a[i];
}
inline void KSquare(double* out, const double* a, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * a[i];
}
inline void KInv(double* out, const double* a, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    double q = 1.0 / a[i];
    out[i] = a[i] == 0 ? 1.0 : q;
  }
}
inline void KIf(double* out, const double* c, const double* lo, const double* up, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = c[i] > 0 ? up[i] : lo[i];
}

// Rows that take the fast path or the library's together (the block size of old).
constexpr size_t kTrigRows = 256;
static_assert(B % kTrigRows == 0, "a block holds whole runs of trig rows");
using trig::KTrig;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The row kernel of `kind` over n rows, every operand a run of rows; operands the kind
// does not read may be null. Used to fold constants and for all but binary instructions
// (those also take a constant operand by value, see Evaluator::Binary).
void Kernel(Kind kind, double* out, const double* a, const double* b, const double* c,
            size_t n) {
  switch (kind) {
    case Kind::kAdd: KBin<FAdd>(out, a, b, n); break;
    case Kind::kSub: KBin<FSub>(out, a, b, n); break;
    case Kind::kMul: KBin<FMul>(out, a, b, n); break;
    case Kind::kDiv: KBin<FDiv>(out, a, b, n); break;
    case Kind::kMax: KBin<FMax>(out, a, b, n); break;
    case Kind::kMin: KBin<FMin>(out, a, b, n); break;
    case Kind::kAbs: KAbs(out, a, n); break;
    case Kind::kNeg: KNeg(out, a, n); break;
    case Kind::kSquare: KSquare(out, a, n); break;
    case Kind::kInv: KInv(out, a, n); break;
    case Kind::kSin:
    case Kind::kCos:
      // The fast path is chosen per run of kTrigRows rows counted from the first row,
      // whatever the block size: a value depends only on its own run.
      for (size_t i = 0; i < n; i += kTrigRows) {
        const size_t len = std::min(kTrigRows, n - i);
        if (kind == Kind::kSin)
          KTrig<false>(out + i, a + i, len);
        else
          KTrig<true>(out + i, a + i, len);
      }
      break;
    case Kind::kIf: KIf(out, a, b, c, n); break;
    default: std::fill_n(out, n, kNaN); break;
  }
}

}  // namespace

Evaluator& Evaluator::ThreadLocal() {
  thread_local Evaluator ev;
  return ev;
}

Evaluator::KeepCompiled::KeepCompiled() : previous_(keep_compiled) { keep_compiled = true; }
Evaluator::KeepCompiled::~KeepCompiled() { keep_compiled = previous_; }

Evaluator::Arg Evaluator::CompileKept(const Operator& tree, std::span<const double* const> cols) {
  std::vector<bool> present(cols.size());
  for (size_t j = 0; j < cols.size(); ++j) present[j] = cols[j] != nullptr;
  auto it = kept_.find(&tree);
  if (it != kept_.end() && it->second.tree.lock().get() == &tree &&
      it->second.present == present) {
    const Kept& k = it->second;
    prog_.assign(k.prog.begin(), k.prog.end());
    consts_.assign(k.consts.begin(), k.consts.end());
    buffered_.assign(k.buffered.begin(), k.buffered.end());
    nslots_ = k.nslots;
    nodes_ = k.nodes;
    vars_read_ = k.vars_read;
    return k.root;
  }
  const Arg root = CompileFor(tree, cols, {}, true);
  auto owner = tree.SharedOwner();
  if (owner.expired()) return root;  // not shared: its address says nothing lasting
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_[&tree] = Kept{std::move(owner), std::move(present), prog_, consts_, buffered_, root,
                      nslots_, nodes_, vars_read_};
  return root;
}

Evaluator::Arg Evaluator::Compile(const Operator& node, uint32_t depth) {
  ++nodes_;
  switch (node.kind()) {
    case Kind::kConst:
      consts_.push_back(next_const_ < override_.size() ? override_[next_const_] : node.Value());
      ++next_const_;
      if (!fold_) {
        leaf_slot_.push_back(static_cast<uint32_t>(consts_.size() - 1));
        leaf_value_.push_back(node.Value());
      }
      return Arg{Src::kConst, static_cast<uint32_t>(consts_.size() - 1)};
    case Kind::kVar:
      vars_read_ = std::max(vars_read_, node.Index() + 1);
      // While tuning, column numbers past the data's name computed subtrees.
      if (!fold_ && (node.Index() >= data_cols_ || tune_cols_[node.Index()] == nullptr)) {
        consts_.push_back(kNaN);
        return Arg{Src::kConst, static_cast<uint32_t>(consts_.size() - 1)};
      }
      return Arg{Src::kColumn, node.Index()};
    default:
      break;
  }
  const size_t first_const = consts_.size();
  const Kind kind = node.kind();
  const unsigned arity = node.Arity();
  Arg a[3] = {};
  for (unsigned k = 0; k < arity; ++k) {
    const Op& child = node.operands()[k];
    if (child) {
      a[k] = Compile(*child, depth + k);
    } else {
      // An absent operand has no value; NaN makes the prediction fail cleanly.
      consts_.push_back(kNaN);
      a[k] = Arg{Src::kConst, static_cast<uint32_t>(consts_.size() - 1)};
    }
  }
  if (Arg rows; !fold_ && Precompute(kind, a, arity, &rows)) return rows;
  // A subtree of constants is computed once, by the same kernel the rows would use.
  bool all_const = fold_;
  for (unsigned k = 0; k < arity; ++k) all_const = all_const && a[k].src == Src::kConst;
  if (all_const) {
    double v[3] = {0, 0, 0};
    for (unsigned k = 0; k < arity; ++k) v[k] = consts_[a[k].id];
    double r;
    Kernel(kind, &r, &v[0], &v[1], &v[2], 1);
    consts_.resize(first_const);
    consts_.push_back(r);
    return Arg{Src::kConst, static_cast<uint32_t>(consts_.size() - 1)};
  }
  nslots_ = std::max(nslots_, depth + 1);
  // Filled in place: a whole instruction built on the stack and copied in is read
  // back before its field stores have landed, which stalls every node.
  Instr& in = prog_.emplace_back();
  in.kind = kind;
  in.dst = depth;
  for (unsigned k = 0; k < 3; ++k) in.a[k] = a[k];
  return Arg{Src::kSlot, depth};
}

void Evaluator::Eval(const Operator& tree, const Columns& X, double* out) {
  Eval(tree, X, out, {});
}

void Evaluator::Eval(const Operator& tree, std::span<const double* const> cols, size_t nrows,
                     double* out) {
  Eval(tree, cols, nrows, out, {});
}

void Evaluator::Eval(const Operator& tree, const Columns& X, double* out,
                     std::span<const double> consts) {
  size_t n = X.empty() ? 0 : X[0].size();
  // Stack storage for the common case; columns shorter than the first are left out
  // (read as missing) rather than read past their end.
  constexpr size_t kInline = 64;
  const double* inline_cols[kInline];
  std::vector<const double*> heap_cols;
  const double** cols = inline_cols;
  if (X.size() > kInline) {
    heap_cols.resize(X.size());
    cols = heap_cols.data();
  }
  size_t ncols = X.size();
  for (size_t j = 0; j < ncols; ++j) cols[j] = X[j].size() >= n ? X[j].data() : nullptr;
  Eval(tree, std::span<const double* const>(cols, ncols), n, out, consts);
}

void Evaluator::Eval(const Operator& tree, std::span<const double* const> cols, size_t nrows,
                     double* out, std::span<const double> consts) {
  Arg root;
  if (consts.empty()) {
    cached_.reset();
    // Tuning is over: the subtrees' rows go back to the allocator.
    if (!tune_bufs_.empty()) {
      tune_bufs_.clear();
      tune_cols_.clear();
      free_.clear();
    }
    root = keep_compiled ? CompileKept(tree, cols) : CompileFor(tree, cols, {}, true);
  } else if (cached_.get() == &tree && cached_rows_ == nrows &&
             cached_cols_.size() == cols.size() &&
             std::equal(cols.begin(), cols.end(), cached_cols_.begin())) {
    // Same tree and data, new constant values: only the values change.
    for (size_t k = 0; k < leaf_slot_.size(); ++k) {
      consts_[leaf_slot_[k]] = k < consts.size() ? consts[k] : leaf_value_[k];
    }
    root = cached_root_;
  } else {
    // Constant tuning evaluates one tree many times with other values: compile it once,
    // without folding, as folded values would go stale (unfolded is bit for bit equal).
    tune_rows_ = nrows;
    root = CompileFor(tree, cols, consts, false);
    cached_ = tree.SharedOwner().lock();
    cached_cols_.assign(cols.begin(), cols.end());
    cached_rows_ = nrows;
    cached_root_ = root;
  }
  Run(root, consts.empty() ? cols : std::span<const double* const>(tune_cols_), nrows, out);
}

bool Evaluator::Precompute(Kind kind, const Arg* ops, unsigned arity, Arg* out) {
  const double* in[3] = {nullptr, nullptr, nullptr};
  // Compile turned missing columns into constants, so every column here is real.
  for (unsigned k = 0; k < arity; ++k) {
    if (ops[k].src != Src::kColumn) return false;
    in[k] = tune_cols_[ops[k].id];
  }
  uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    if ((tune_bufs_.size() + 1) * tune_rows_ > kMaxPrecomputed) return false;
    id = static_cast<uint32_t>(data_cols_ + tune_bufs_.size());
    tune_bufs_.emplace_back(tune_rows_);
    tune_cols_.push_back(tune_bufs_.back().data());
  }
  double* dst = tune_bufs_[id - data_cols_].data();
  // All rows at once: the kernel chooses the sine's fast path per run of rows as Run's
  // blocks do, counted from the first row.
  Kernel(kind, dst, in[0], in[1], in[2], tune_rows_);
  // Operands computed here are read by nothing else now (each has a buffer of its own).
  for (unsigned k = 0; k < arity; ++k) {
    if (ops[k].id >= data_cols_) free_.push_back(ops[k].id);
  }
  *out = Arg{Src::kColumn, id};
  return true;
}

Evaluator::Arg Evaluator::CompileFor(const Operator& tree, std::span<const double* const> cols,
                                     std::span<const double> consts, bool fold) {
  prog_.clear();
  consts_.clear();
  leaf_slot_.clear();
  leaf_value_.clear();
  nslots_ = 0;
  nodes_ = 0;
  vars_read_ = 0;
  override_ = consts;
  next_const_ = 0;
  fold_ = fold;
  if (!fold) {
    tune_cols_.assign(cols.begin(), cols.end());
    data_cols_ = cols.size();
    tune_bufs_.clear();
    free_.clear();
  }
  Arg root = Compile(tree, 0);
  override_ = {};

  // A missing column (index past the data, or too short) reads as NaN.
  uint32_t missing = UINT32_MAX;
  const std::span<const double* const> all = fold ? cols : std::span<const double* const>(tune_cols_);
  auto fix_column = [&](Arg& a) {
    if (a.src == Src::kColumn && (a.id >= all.size() || all[a.id] == nullptr)) {
      if (missing == UINT32_MAX) {
        consts_.push_back(kNaN);
        missing = static_cast<uint32_t>(consts_.size() - 1);
      }
      a = Arg{Src::kConst, missing};
    }
  };
  fix_column(root);
  buffered_.clear();
  for (auto& in : prog_) {
    const unsigned arity = ArityOf(in.kind);
    for (unsigned k = 0; k < arity; ++k) {
      fix_column(in.a[k]);
      // Binary operations read constants directly; the others read a block of copies.
      if (arity != 2 && in.a[k].src == Src::kConst) buffered_.push_back(in.a[k].id);
    }
  }
  Fuse();
  return root;
}

void Evaluator::Fuse() {
  // A binary instruction of two runs of rows, or of a run and a constant, whose result
  // only the next instruction reads (its parent, which follows its last computed
  // operand) is computed inside that one: its rows never go through a slot. Pairs only;
  // a parent that took in a child is not taken in by its own parent.
  size_t kept = 0;
  for (size_t p = 0; p < prog_.size(); ++p) {
    Instr& in = prog_[p];
    const bool const0 = in.a[0].src == Src::kConst, const1 = in.a[1].src == Src::kConst;
    if (p + 1 < prog_.size() && !in.fused && !(const0 && const1) && ArityOf(in.kind) == 2) {
      const fused::ChildShape shape = const0   ? fused::ChildShape::kConstFirst
                                      : const1 ? fused::ChildShape::kConstSecond
                                               : fused::ChildShape::kRows;
      Instr& next = prog_[p + 1];
      for (unsigned at = 0; at < 2 && ArityOf(next.kind) == 2; ++at) {
        if (next.a[at].src != Src::kSlot || next.a[at].id != in.dst) continue;
        const Arg& other = next.a[1 - at];
        next.fused = fused::Find(in.kind, next.kind, at == 0, other.src == Src::kConst, shape);
        if (next.fused) {
          next.fused_at = static_cast<uint8_t>(at);
          next.c[0] = in.a[0];
          next.c[1] = in.a[1];
        }
        break;
      }
      if (next.fused) continue;  // `in` lives on inside `next`
    }
    prog_[kept++] = in;
  }
  prog_.resize(kept);
}

template <typename F, typename Ptr>
void Evaluator::Binary(const Instr& in, double* dst, const Ptr& ptr, size_t len) const {
  const Arg& x = in.a[0];
  const Arg& y = in.a[1];
  if (x.src == Src::kConst && y.src == Src::kConst) {
    // Only when tuning constants, which compiles without folding.
    double v;
    KBin<F>(&v, &consts_[x.id], &consts_[y.id], 1);
    std::fill_n(dst, len, v);
  } else if (x.src == Src::kConst) {
    KBinCA<F>(dst, consts_[x.id], ptr(y), len);
  } else if (y.src == Src::kConst) {
    KBinAC<F>(dst, ptr(x), consts_[y.id], len);
  } else {
    KBin<F>(dst, ptr(x), ptr(y), len);
  }
}

void Evaluator::Run(Arg root, std::span<const double* const> cols, size_t nrows, double* out) {
  if (nrows == 0) return;
  if (root.src == Src::kColumn) {
    std::memcpy(out, cols[root.id], nrows * sizeof(double));
    return;
  }
  if (root.src == Src::kConst) {
    std::fill(out, out + nrows, consts_[root.id]);
    return;
  }

  // Only the rows of the first block are ever read: small data sets fill less.
  const size_t fill = std::min(B, nrows);
  if (const_buf_.size() < consts_.size() * B) const_buf_.resize(consts_.size() * B);
  for (uint32_t id : buffered_) std::fill_n(const_buf_.begin() + id * B, fill, consts_[id]);
  if (slots_.size() < nslots_ * B) slots_.resize(nslots_ * B);

  double* slots = slots_.data();
  const double* cbuf = const_buf_.data();
  const size_t last = prog_.size() - 1;

  for (size_t r0 = 0; r0 < nrows; r0 += B) {
    const size_t len = std::min(B, nrows - r0);
    auto ptr = [&](const Arg& a) -> const double* {
      switch (a.src) {
        case Src::kColumn: return cols[a.id] + r0;
        case Src::kConst: return cbuf + a.id * B;
        case Src::kSlot: return slots + a.id * B;
      }
      return nullptr;
    };
    for (size_t p = 0; p <= last; ++p) {
      const Instr& in = prog_[p];
      double* dst = p == last ? out + r0 : slots + in.dst * B;
      if (in.fused) {
        const Arg& other = in.a[1 - in.fused_at];
        const bool konst = other.src == Src::kConst;
        // A constant operand of the child is passed by value, never read as a block.
        const bool c0 = in.c[0].src == Src::kConst, c1 = in.c[1].src == Src::kConst;
        in.fused(dst, c0 ? nullptr : ptr(in.c[0]), c1 ? nullptr : ptr(in.c[1]),
                 konst ? nullptr : ptr(other),
                 c0 ? consts_[in.c[0].id] : (c1 ? consts_[in.c[1].id] : 0.0),
                 konst ? consts_[other.id] : 0.0, len);
        continue;
      }
      switch (in.kind) {
        case Kind::kAdd: Binary<FAdd>(in, dst, ptr, len); break;
        case Kind::kSub: Binary<FSub>(in, dst, ptr, len); break;
        case Kind::kMul: Binary<FMul>(in, dst, ptr, len); break;
        case Kind::kDiv: Binary<FDiv>(in, dst, ptr, len); break;
        case Kind::kMax: Binary<FMax>(in, dst, ptr, len); break;
        case Kind::kMin: Binary<FMin>(in, dst, ptr, len); break;
        case Kind::kIf:
          Kernel(in.kind, dst, ptr(in.a[0]), ptr(in.a[1]), ptr(in.a[2]), len);
          break;
        default: Kernel(in.kind, dst, ptr(in.a[0]), nullptr, nullptr, len); break;
      }
    }
  }
}

}  // namespace op
