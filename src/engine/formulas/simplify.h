// Formulas as a person reads them: a program and its scale and offset brought to a
// small canonical form (sums of products with integer powers, constants folded, like
// terms and factors collected) and printed in four notations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/formulas/program.h"

namespace formulas {

struct Expr {
  enum class Kind { kNum, kVar, kSum, kProd, kPow, kFunc };
  Kind kind = Kind::kNum;
  double num = 0;      // kNum
  uint32_t var = 0;    // kVar
  Op func = Op::kExp;  // kFunc: exp, log (of the magnitude), sqrt (of the magnitude), sin, cos
  int exponent = 1;    // kPow
  std::vector<Expr> args;
};

// What is known of the inputs: nonnegative[i] when input i is never below 0 (the
// training rows say so), which lets log and sqrt print without the magnitude.
struct InputFacts {
  std::vector<bool> nonnegative;
};

// The canonical form of a*f + b, where f is the program.
Expr Simplify(const Program& p, double a, double b, const InputFacts& facts);
// Its value for one row of inputs.
double Evaluate(const Expr& e, const double* row);
// Its nodes, as a person counts them (numbers, inputs, operations).
size_t Nodes(const Expr& e);

enum class Notation { kInfix, kPython, kC, kLatex };
// `names`: one per input (x0, x1, ... past their end). Numbers carry the fewest digits
// that keep them within 1e-12 of the model's own.
std::string Print(const Expr& e, Notation notation, const std::vector<std::string>& names,
                  const InputFacts& facts);

// The formula's number text in a notation.
std::string FormatNumber(double v, Notation notation);

}  // namespace formulas
