#include "engine/symreg/op/eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace op {

namespace {

constexpr size_t B = Evaluator::kBlockRows;

// Element-wise kernels over one block. `out` may be the same buffer as `a` (an inner
// node writes over its first operand), never a partial overlap. The divisions are
// computed unconditionally so that the compiler can turn the select into a blend.

inline void KAdd(double* out, const double* a, const double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}
inline void KSub(double* out, const double* a, const double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}
inline void KMul(double* out, const double* a, const double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}
inline void KDiv(double* out, const double* a, const double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    double q = a[i] / b[i];
    out[i] = b[i] == 0 ? 1.0 : q;
  }
}
inline void KMax(double* out, const double* a, const double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = b[i] > a[i] ? b[i] : a[i];
}
inline void KMin(double* out, const double* a, const double* b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = b[i] < a[i] ? b[i] : a[i];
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

// Sine and cosine that vectorise: Cody-Waite reduction by pi/2 in three 33-bit parts
// (exact products for the quadrant numbers reached below kTrigFastMax) and minimax
// polynomials on [-pi/4, pi/4]. Larger arguments take the library functions.
constexpr double kTrigFastMax = 1e5;
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kShifter = 0x1.8p52;
constexpr double kPio2_1 = 1.57079632673412561417e+00;
constexpr double kPio2_2 = 6.07710050630396597660e-11;
constexpr double kPio2_3 = 2.02226624871116645580e-21;
constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

// quadrant_offset 0 gives sine, 1 gives cosine (cos x = sin(x + pi/2)).
template <uint64_t kOffset>
inline void KTrig(double* out, const double* a, size_t n) {
  // NaN stays NaN on the fast path; infinities take the slow one (both give NaN).
  int64_t big = 0;
  for (size_t i = 0; i < n; ++i) big += std::fabs(a[i]) > kTrigFastMax ? 1 : 0;
  if (big != 0) {
    for (size_t i = 0; i < n; ++i) out[i] = kOffset ? std::cos(a[i]) : std::sin(a[i]);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    double x = a[i];
    double kd = x * kTwoOverPi + kShifter;
    uint64_t q = std::bit_cast<uint64_t>(kd) + kOffset;
    kd -= kShifter;
    double y = ((x - kd * kPio2_1) - kd * kPio2_2) - kd * kPio2_3;
    double z = y * y;
    double rs = kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)));
    double s = y + (z * y) * (kS1 + z * rs);
    double rc = z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
    double hz = 0.5 * z;
    double w = 1.0 - hz;
    double c = w + (((1.0 - w) - hz) + z * rc);
    double r = (q & 1) ? c : s;
    out[i] = std::bit_cast<double>(std::bit_cast<uint64_t>(r) ^ ((q & 2) << 62));
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

Evaluator& Evaluator::ThreadLocal() {
  thread_local Evaluator ev;
  return ev;
}

Evaluator::Arg Evaluator::Compile(const Operator& node, uint32_t depth) {
  switch (node.kind()) {
    case Kind::kConst:
      consts_.push_back(next_const_ < override_.size() ? override_[next_const_] : node.Value());
      ++next_const_;
      return Arg{Src::kConst, static_cast<uint32_t>(consts_.size() - 1)};
    case Kind::kVar:
      return Arg{Src::kColumn, node.Index()};
    default:
      break;
  }
  Instr in{node.kind(), depth, {}};
  for (unsigned k = 0; k < node.Arity(); ++k) {
    const Op& child = node.operands()[k];
    if (child) {
      in.a[k] = Compile(*child, depth + k);
    } else {
      // An absent operand has no value; NaN makes the prediction fail cleanly.
      consts_.push_back(kNaN);
      in.a[k] = Arg{Src::kConst, static_cast<uint32_t>(consts_.size() - 1)};
    }
  }
  nslots_ = std::max(nslots_, depth + 1);
  prog_.push_back(in);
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
  prog_.clear();
  consts_.clear();
  nslots_ = 0;
  override_ = consts;
  next_const_ = 0;
  Arg root = Compile(tree, 0);
  override_ = {};
  if (nrows == 0) return;

  // A missing column (index past the data, or too short) reads as NaN.
  uint32_t missing = UINT32_MAX;
  auto fix_column = [&](Arg& a) {
    if (a.src == Src::kColumn && (a.id >= cols.size() || cols[a.id] == nullptr)) {
      if (missing == UINT32_MAX) {
        consts_.push_back(kNaN);
        missing = static_cast<uint32_t>(consts_.size() - 1);
      }
      a = Arg{Src::kConst, missing};
    }
  };
  fix_column(root);
  for (auto& in : prog_) {
    for (unsigned k = 0; k < ArityOf(in.kind); ++k) fix_column(in.a[k]);
  }

  if (root.src == Src::kColumn) {
    std::memcpy(out, cols[root.id], nrows * sizeof(double));
    return;
  }
  if (root.src == Src::kConst) {
    std::fill(out, out + nrows, consts_[root.id]);
    return;
  }

  // Only the rows of the first block are ever read: small data sets fill less.
  size_t nconst = consts_.size();
  const size_t fill = std::min(B, nrows);
  if (const_buf_.size() < nconst * B) const_buf_.resize(nconst * B);
  for (size_t k = 0; k < nconst; ++k) {
    std::fill_n(const_buf_.begin() + k * B, fill, consts_[k]);
  }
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
      const double* a = ptr(in.a[0]);
      switch (in.kind) {
        case Kind::kAdd: KAdd(dst, a, ptr(in.a[1]), len); break;
        case Kind::kSub: KSub(dst, a, ptr(in.a[1]), len); break;
        case Kind::kMul: KMul(dst, a, ptr(in.a[1]), len); break;
        case Kind::kDiv: KDiv(dst, a, ptr(in.a[1]), len); break;
        case Kind::kMax: KMax(dst, a, ptr(in.a[1]), len); break;
        case Kind::kMin: KMin(dst, a, ptr(in.a[1]), len); break;
        case Kind::kAbs: KAbs(dst, a, len); break;
        case Kind::kNeg: KNeg(dst, a, len); break;
        case Kind::kSquare: KSquare(dst, a, len); break;
        case Kind::kInv: KInv(dst, a, len); break;
        case Kind::kSin: KTrig<0>(dst, a, len); break;
        case Kind::kCos: KTrig<1>(dst, a, len); break;
        case Kind::kIf: KIf(dst, a, ptr(in.a[1]), ptr(in.a[2]), len); break;
        default: break;
      }
    }
  }
}

}  // namespace op
