// Block-wise tree evaluation: the hot path of every search.
//
// The tree is flattened once per call into a short instruction list, then run over
// blocks of kBlockRows rows so that every intermediate buffer stays in the L1 cache.
// Buffers belong to the Evaluator and are reused across calls: keep one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/symreg/op/op.h"

namespace op {

class Evaluator {
 public:
  // 512 rows: fewer instruction dispatches per row than 256, and the slots of a
  // typical tree still fit the L1 cache.
  static constexpr size_t kBlockRows = 512;

  // out[r] = tree(row r) for r in [0, nrows). cols[j] points at nrows values of column j.
  // The tree must be complete and every Var index below cols.size().
  void Eval(const Operator& tree, std::span<const double* const> cols, size_t nrows,
            double* out);
  void Eval(const Operator& tree, const Columns& X, double* out);
  // The same with the k-th Const leaf (pre-order) reading consts[k] instead of its own
  // value (leaves past the end keep theirs): tuning constants needs no new tree. Calls
  // for the same tree and columns reuse the compiled form.
  void Eval(const Operator& tree, std::span<const double* const> cols, size_t nrows,
            double* out, std::span<const double> consts);
  void Eval(const Operator& tree, const Columns& X, double* out, std::span<const double> consts);

  // Of the tree of the last Eval: its node count and one past the highest variable
  // index it reads (0 when it reads none). Columns past the data read as NaN.
  unsigned LastNodeCount() const { return nodes_; }
  unsigned LastVarsRead() const { return vars_read_; }

  // The per-thread evaluator used by Operator::Eval and programs.
  static Evaluator& ThreadLocal();

  // While one lives on a thread, that thread's evaluator keeps the compiled form of
  // each tree it evaluates (without new constants) and reuses it for the same tree
  // and column layout: a model kept for predictions then compiles its trees once
  // per thread instead of once per row. The numbers are the same either way.
  class KeepCompiled {
   public:
    KeepCompiled();
    ~KeepCompiled();
    KeepCompiled(const KeepCompiled&) = delete;
    KeepCompiled& operator=(const KeepCompiled&) = delete;

   private:
    bool previous_;
  };

 private:
  enum class Src : uint8_t { kColumn, kConst, kSlot };
  struct Arg {
    Src src;
    uint32_t id;  // column, constant or slot number
  };
  // Kernel of a binary instruction that computes one operand itself (see fused.h).
  using FusedKernel = void (*)(double*, const double*, const double*, const double*, double, double,
                               size_t);
  struct Instr {
    Kind kind;
    uint32_t dst;  // slot written
    Arg a[3];
    // Set when operand a[fused_at] is not read from its slot but computed in the same
    // pass by the child instruction of operands c[0] and c[1].
    FusedKernel fused = nullptr;
    uint8_t fused_at = 0;
    Arg c[2] = {};
  };

  Arg Compile(const Operator& node, uint32_t depth);
  // Compiles the whole tree for these columns (missing ones read as NaN).
  Arg CompileFor(const Operator& tree, std::span<const double* const> cols,
                 std::span<const double> consts, bool fold);
  void Run(Arg root, std::span<const double* const> cols, size_t nrows, double* out);
  // Merges each binary instruction into the next when that is its only reader.
  void Fuse();
  // While compiling for new constants: the node of these operands, when they are all
  // rows (it has no constant below it), computed for every row into a buffer that
  // reads as a column; false when it has to stay an instruction.
  bool Precompute(Kind kind, const Arg* ops, unsigned arity, Arg* out);
  // CompileFor without new constants, through the kept forms.
  Arg CompileKept(const Operator& tree, std::span<const double* const> cols);
  // One binary instruction over a block; a constant operand is passed by value.
  template <typename F, typename Ptr>
  void Binary(const Instr& in, double* dst, const Ptr& ptr, size_t len) const;

  std::span<const double> override_;  // replacement Const values during Compile
  size_t next_const_ = 0;              // Const leaves seen so far by Compile
  bool fold_ = true;                   // compute constant subtrees while compiling

  // The tree last compiled for new constant values, kept alive so that its address
  // cannot be taken by another tree, with the columns it was compiled for.
  Op cached_;
  std::vector<const double*> cached_cols_;
  Arg cached_root_{};
  std::vector<uint32_t> leaf_slot_;  // constant slot of every Const leaf (pre-order)
  std::vector<double> leaf_value_;   // and its own value
  size_t cached_rows_ = 0;
  // Its columns followed by the rows of its constant-free subtrees, computed once for
  // all the constant values tried; buffers no instruction reads go back to `free_`.
  std::vector<const double*> tune_cols_;
  std::vector<std::vector<double>> tune_bufs_;  // by column number past the data's
  std::vector<uint32_t> free_;
  size_t tune_rows_ = 0;
  size_t data_cols_ = 0;

  // Compiled forms kept under KeepCompiled, by tree address; the weak reference
  // tells a live tree from a new one at a reused address.
  struct Kept {
    std::weak_ptr<const Operator> tree;
    std::vector<bool> present;  // the column layout compiled for
    std::vector<Instr> prog;
    std::vector<double> consts;
    std::vector<uint32_t> buffered;
    Arg root{};
    uint32_t nslots = 0;
    unsigned nodes = 0;
    unsigned vars_read = 0;
  };
  std::unordered_map<const Operator*, Kept> kept_;

  std::vector<Instr> prog_;
  std::vector<double> consts_;    // constant values, one per Const leaf
  std::vector<uint32_t> buffered_;  // constants read from blocks (by unary ops and if)
  std::vector<double> const_buf_;  // kBlockRows copies of each of those
  std::vector<double> slots_;      // kBlockRows values per slot
  uint32_t nslots_ = 0;
  unsigned nodes_ = 0;
  unsigned vars_read_ = 0;
};

}  // namespace op
