// Block-wise tree evaluation: the hot path of every search.
//
// The tree is flattened once per call into a short instruction list, then run over
// blocks of kBlockRows rows so that every intermediate buffer stays in the L1 cache.
// Buffers belong to the Evaluator and are reused across calls: keep one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/symreg/op/op.h"

namespace op {

class Evaluator {
 public:
  static constexpr size_t kBlockRows = 256;

  // out[r] = tree(row r) for r in [0, nrows). cols[j] points at nrows values of column j.
  // The tree must be complete and every Var index below cols.size().
  void Eval(const Operator& tree, std::span<const double* const> cols, size_t nrows,
            double* out);
  void Eval(const Operator& tree, const Columns& X, double* out);
  // The same with the k-th Const leaf (pre-order) reading consts[k] instead of its own
  // value (leaves past the end keep theirs): tuning constants needs no new tree.
  void Eval(const Operator& tree, std::span<const double* const> cols, size_t nrows,
            double* out, std::span<const double> consts);
  void Eval(const Operator& tree, const Columns& X, double* out, std::span<const double> consts);

  // The per-thread evaluator used by Operator::Eval and programs.
  static Evaluator& ThreadLocal();

 private:
  enum class Src : uint8_t { kColumn, kConst, kSlot };
  struct Arg {
    Src src;
    uint32_t id;  // column, constant or slot number
  };
  struct Instr {
    Kind kind;
    uint32_t dst;  // slot written
    Arg a[3];
  };

  Arg Compile(const Operator& node, uint32_t depth);

  std::span<const double> override_;  // replacement Const values during Compile
  size_t next_const_ = 0;              // Const leaves seen so far by Compile

  std::vector<Instr> prog_;
  std::vector<double> consts_;    // constant values, one per Const leaf
  std::vector<double> const_buf_;  // kBlockRows copies of each constant
  std::vector<double> slots_;      // kBlockRows values per slot
  uint32_t nslots_ = 0;
};

}  // namespace op
