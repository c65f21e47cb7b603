// Compiled without floating-point contraction (see CMakeLists.txt): a multiplication
// feeding an addition stays two roundings, as in two separate instructions.
#include "engine/symreg/op/fused.h"

#include <array>
#include <utility>

#include "engine/symreg/op/binary_ops.h"

namespace op::fused {

namespace {

// The template parameters settle operand order and constant operands at compile time, so the loop
// has no per-row choice to make. Row i loads its inputs before out[i] is written, which is what
// lets out be one of the input buffers.
template <typename FC, typename FP, bool kChildFirst, bool kOtherConst, ChildShape kShape>
void Pair(double* out, const double* a, const double* b, const double* o, double ac, double oc,
          size_t n) {
  FC fc;
  FP fp;
  for (size_t i = 0; i < n; ++i) {
    const double c = fc(kShape == ChildShape::kConstFirst ? ac : a[i],
                        kShape == ChildShape::kConstSecond ? ac : b[i]);
    // With kOtherConst, o is never dereferenced.
    const double other = kOtherConst ? oc : o[i];
    // The order matters for parents such as sub and div, where swapping operands changes the
    // result.
    out[i] = kChildFirst ? fp(c, other) : fp(other, c);
  }
}

// The binary kinds in the order of Kind, from kAdd.
template <int k>
struct Op;
template <> struct Op<0> { using F = binary::FAdd; };
template <> struct Op<1> { using F = binary::FDiv; };
template <> struct Op<2> { using F = binary::FMax; };
template <> struct Op<3> { using F = binary::FMin; };
template <> struct Op<4> { using F = binary::FMul; };
template <> struct Op<5> { using F = binary::FSub; };
// Op<k> and Index() both rely on these offsets; reordering Kind would otherwise pair a kind with
// another kind's functor.
static_assert(static_cast<int>(Kind::kDiv) - static_cast<int>(Kind::kAdd) == 1 &&
                  static_cast<int>(Kind::kMax) - static_cast<int>(Kind::kAdd) == 2 &&
                  static_cast<int>(Kind::kMin) - static_cast<int>(Kind::kAdd) == 3 &&
                  static_cast<int>(Kind::kMul) - static_cast<int>(Kind::kAdd) == 4 &&
                  static_cast<int>(Kind::kSub) - static_cast<int>(Kind::kAdd) == 5,
              "the binary kinds follow kAdd in this order");

constexpr int kKinds = 6;

// One per ChildShape value; the shape is the fastest-varying digit of the table index.
constexpr int kShapes = 3;

// Index: (((child * kKinds + parent) * 2 + child_first) * 2 + other_const) * kShapes + shape.
template <size_t... I>
constexpr std::array<Kernel, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
  // Undoes the index formula digit by digit. Child mul (4), parent add (0), child first, other
  // operand in rows, shape kRows gives ((24 * 2 + 1) * 2 + 0) * 3 + 0 = 294; back again, 294 / 72
  // = 4, 294 / 12 % 6 = 0, 294 / 6 % 2 = 1, 294 / 3 % 2 = 0 and 294 % 3 = 0.
  return {&Pair<typename Op<static_cast<int>(I / (kKinds * 4 * kShapes))>::F,
                typename Op<static_cast<int>(I / (4 * kShapes) % kKinds)>::F,
                (I / (2 * kShapes) % 2) == 1, (I / kShapes % 2) == 1,
                static_cast<ChildShape>(I % kShapes)>...};
}
constexpr auto kTable = MakeTable(std::make_index_sequence<kKinds * kKinds * 4 * kShapes>());

// Offset from kAdd, or -1 for a kind outside the six binary ones.
int Index(Kind k) {
  const int i = static_cast<int>(k) - static_cast<int>(Kind::kAdd);
  return i >= 0 && i < kKinds ? i : -1;
}

}  // namespace

Kernel Find(Kind child, Kind parent, bool child_first, bool other_const, ChildShape shape) {
  const int c = Index(child), p = Index(parent);
  if (c < 0 || p < 0) return nullptr;
  // Must match the decoding in MakeTable. With c and p at most 5 the largest index is 431, the
  // last of the 432 entries.
  return kTable[static_cast<size_t>(
      (((c * kKinds + p) * 2 + (child_first ? 1 : 0)) * 2 + (other_const ? 1 : 0)) * kShapes +
      static_cast<int>(shape))];
}

}  // namespace op::fused
