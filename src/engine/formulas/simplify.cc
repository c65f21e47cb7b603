/*
 * Turns a program into a simplified expression tree and prints that tree as text. Simplify runs
 * the program on a stack of expressions, while Canon's methods merge like terms and factors, then
 * rebuilds the result with expansion switched on and applies scale and offset. Merging works
 * through Key: two forms count as equal when their keys match, so the argument order set by SumOf
 * and ProdOf matters beyond looks. Print walks the finished tree through Text, which handles the
 * signs of terms and leaves numerators and denominators to TermText. Evaluate and Nodes read the
 * same tree.
 */
#include "engine/formulas/simplify.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace formulas {
namespace {

using Kind = Expr::Kind;

// Products of sums (each to the first power) are multiplied out while the result
// stays this small.
constexpr size_t kMaxExpandedTerms = 12;

Expr Num(double v) {
  Expr e;
  e.kind = Kind::kNum;
  e.num = v == 0 ? 0.0 : v;  // no negative zero
  return e;
}

bool IsNum(const Expr& e, double v) { return e.kind == Kind::kNum && e.num == v; }

// Seventeen digits tell any two finite doubles apart, so different numbers do not share a key.
// Arguments are written in stored order, so equal keys depend on the order the builders set:
// 2*x0^2 gives P[2;(x0)^2;].
std::string Key(const Expr& e) {
  char buf[40];
  switch (e.kind) {
    case Kind::kNum:
      std::snprintf(buf, sizeof buf, "%.17g", e.num);
      return buf;
    case Kind::kVar:
      return "x" + std::to_string(e.var);
    case Kind::kPow:
      return "(" + Key(e.args[0]) + ")^" + std::to_string(e.exponent);
    case Kind::kFunc:
      return std::string(OpName(e.func)) + "(" + Key(e.args[0]) + ")";
    case Kind::kSum:
    case Kind::kProd: {
      std::string s = e.kind == Kind::kSum ? "S[" : "P[";
      for (const Expr& a : e.args) s += Key(a) + ";";
      return s + "]";
    }
  }
  return "";
}

// Terms of a sum, factors of a product (one element for anything else).
std::vector<Expr> Parts(const Expr& e, Kind kind) {
  if (e.kind == kind) return e.args;
  return {e};
}

// A term as coefficient times the rest (the rest 1 for a number).
std::pair<double, Expr> SplitCoef(const Expr& t) {
  if (t.kind == Kind::kNum) return {t.num, Num(1)};
  if (t.kind == Kind::kProd && t.args[0].kind == Kind::kNum) {
    Expr rest;
    rest.kind = Kind::kProd;
    rest.args.assign(t.args.begin() + 1, t.args.end());
    // A single factor is returned bare; otherwise 3*x0 and x0 would have different keys and SumOf
    // could not add them to 4*x0.
    if (rest.args.size() == 1) return {t.args[0].num, rest.args[0]};
    return {t.args[0].num, rest};
  }
  return {1, t};
}

std::pair<Expr, int> SplitPow(const Expr& f) {
  if (f.kind == Kind::kPow) return {f.args[0], f.exponent};
  return {f, 1};
}

// The methods rely on each other's layout: a product's number comes first, a sum's number last,
// and a single remaining argument is returned without a wrapper. The facts are held by reference
// and must outlive the object.
class Canon {
 public:
  // Products of sums are multiplied out only with `expand`: a form is first built
  // with its factors kept, so that quotients cancel, and then expanded once (Expanded).
  explicit Canon(const InputFacts& facts, bool expand = false) : facts_(facts), expand_(expand) {}

  // False means not known, rather than negative. x0 - x1 is unknown even for two nonnegative
  // inputs, since its second term carries the number -1. Power and FuncText ask this before they
  // drop a magnitude.
  bool NonNegative(const Expr& e) const {
    switch (e.kind) {
      case Kind::kNum:
        return e.num >= 0;
      case Kind::kVar:
        return e.var < facts_.nonnegative.size() && facts_.nonnegative[e.var];
      case Kind::kPow:
        return e.exponent % 2 == 0 || NonNegative(e.args[0]);
      case Kind::kFunc:
        return e.func == Op::kExp || e.func == Op::kSqrt;
      case Kind::kSum:
      case Kind::kProd:
        return std::all_of(e.args.begin(), e.args.end(), [&](const Expr& a) { return NonNegative(a); });
    }
    return false;
  }

  Expr Add(const Expr& a, const Expr& b) const {
    std::vector<Expr> terms = Parts(a, Kind::kSum);
    for (const Expr& t : Parts(b, Kind::kSum)) terms.push_back(t);
    return SumOf(terms);
  }

  // Terms are grouped by the key of what remains without the coefficient: 2*x0 + 3 + x0 - 3
  // collects 3 for x0 and 0 for the constant and returns 3*x0. The map's key order also fixes the
  // order of the terms, so x0 + x1 and x1 + x0 end up as one form.
  Expr SumOf(const std::vector<Expr>& terms) const {
    std::map<std::string, std::pair<double, Expr>> like;
    double constant = 0;
    for (const Expr& t : terms) {
      auto [c, rest] = SplitCoef(t);
      if (IsNum(rest, 1)) {
        constant += c;
        continue;
      }
      auto [it, fresh] = like.try_emplace(Key(rest), c, rest);
      if (!fresh) it->second.first += c;
    }
    std::vector<Expr> out;
    for (auto& [key, cr] : like) {
      if (cr.first == 0) continue;
      out.push_back(Scale(cr.first, cr.second));
    }
    // The constant goes last, where Func looks for it; a sum that cancels completely becomes the
    // number 0.
    if (constant != 0 || out.empty()) out.push_back(Num(constant));
    if (out.size() == 1) return out[0];
    Expr s;
    s.kind = Kind::kSum;
    s.args = std::move(out);
    return s;
  }

  // c * rest, rest free of numbers.
  Expr Scale(double c, const Expr& rest) const {
    if (c == 1) return rest;
    if (c == 0) return Num(0);
    Expr p;
    p.kind = Kind::kProd;
    p.args.push_back(Num(c));
    for (const Expr& f : Parts(rest, Kind::kProd)) p.args.push_back(f);
    return p;
  }

  Expr Mul(const Expr& a, const Expr& b) const {
    std::vector<Expr> factors = Parts(a, Kind::kProd);
    for (const Expr& f : Parts(b, Kind::kProd)) factors.push_back(f);
    return ProdOf(factors);
  }

  // Collects factors by base and adds their exponents, then decides whether to expand and sorts
  // what is left. x0 * x1 * x0^-1 gives the exponents 0 and 1 and returns x1.
  Expr ProdOf(const std::vector<Expr>& factors) const {
    double coef = 1;
    std::map<std::string, std::pair<Expr, int>> like;
    for (const Expr& f : factors) {
      if (f.kind == Kind::kNum) {
        coef *= f.num;
        continue;
      }
      // A sum with a common number inside gives it out: (2x + 2) -> 2 (x + 1) is not
      // done; a sum is kept as it stands.
      auto [base, e] = SplitPow(f);
      // A sum factor leads with a positive term: c/(v - c) reads -c/(c - v) no more.
      if (LeadsNegative(base)) {
        base = Negated(base);
        // An odd power keeps the sign, so it moves into the coefficient. With both signs of a sum
        // on one base, (x0 - x1)/(x1 - x0) cancels to -1.
        if (e % 2 != 0) coef = -coef;
      }
      auto [it, fresh] = like.try_emplace(Key(base), base, e);
      if (!fresh) it->second.second += e;
    }
    if (coef == 0) return Num(0);
    std::vector<Expr> out;
    // sum_down stands for any exponent other than 1 on a sum, so a square blocks the expansion
    // just as a quotient does.
    bool sum_up = false, sum_down = false;
    for (auto& [key, be] : like) {
      if (be.second == 0) continue;
      // Power can return another shape: sqrt(2*x0)^2 becomes the product 2*x0 for a nonnegative
      // input. Hence the result is split into factors again and its number joined to coef.
      Expr f = Power(be.first, be.second);
      for (const Expr& g : Parts(f, Kind::kProd)) {
        if (g.kind == Kind::kNum) {
          coef *= g.num;
          continue;
        }
        auto [gb, ge] = SplitPow(g);
        // A power of a sum stays as written: (x - y)^2, not its four terms.
        if (gb.kind == Kind::kSum) (ge == 1 ? sum_up : sum_down) = true;
        out.push_back(g);
      }
    }
    // Products of sums multiplied out when small and not a quotient of sums.
    if (expand_ && sum_up && !sum_down) {
      // Counts the terms of the full product: sums of 3 and 4 terms make 12 and are expanded, 3
      // and 5 make 15 and stay factors.
      size_t terms = 1;
      for (const Expr& g : out) {
        auto [gb, ge] = SplitPow(g);
        if (gb.kind == Kind::kSum) {
          terms *= gb.args.size();
        }
      }
      if (terms <= kMaxExpandedTerms) {
        Expr acc = Num(coef);
        for (const Expr& g : out) {
          auto [gb, ge] = SplitPow(g);
          if (gb.kind != Kind::kSum) {
            acc = MulTerms(acc, g);
            continue;
          }
          acc = MulTerms(acc, gb);
        }
        return acc;
      }
    }
    // Inputs first in their order (m*v^2), then functions, then sums.
    auto rank = [](const Expr& f) {
      const Expr base = SplitPow(f).first;
      return std::make_pair(base.kind == Kind::kVar ? 0 : base.kind == Kind::kFunc ? 1 : 2, Key(base));
    };
    std::sort(out.begin(), out.end(), [&](const Expr& x, const Expr& y) {
      const auto rx = rank(x), ry = rank(y);
      return rx != ry ? rx < ry : SplitPow(x).second < SplitPow(y).second;
    });
    if (out.empty()) return Num(coef);
    // Added after the sort, because SplitCoef expects the number in front; a coefficient of 1 is
    // left out.
    if (coef != 1) out.insert(out.begin(), Num(coef));
    if (out.size() == 1) return out[0];
    Expr p;
    p.kind = Kind::kProd;
    p.args = std::move(out);
    return p;
  }

  // Every term of a times every term of b, with no further expansion of sums.
  Expr MulTerms(const Expr& a, const Expr& b) const {
    std::vector<Expr> terms;
    for (const Expr& s : Parts(a, Kind::kSum)) {
      for (const Expr& t : Parts(b, Kind::kSum)) {
        std::vector<Expr> fs = Parts(s, Kind::kProd);
        for (const Expr& f : Parts(t, Kind::kProd)) fs.push_back(f);
        terms.push_back(ProdOf(fs));
      }
    }
    return SumOf(terms);
  }

  static bool LeadsNegative(const Expr& e) {
    return e.kind == Kind::kSum && SplitCoef(e.args[0]).first < 0;
  }
  Expr Negated(const Expr& sum) const {
    std::vector<Expr> terms;
    for (const Expr& t : sum.args) {
      auto [c, rest] = SplitCoef(t);
      // A number has the rest 1, and Scale would turn it into a product with a factor 1, so it is
      // built directly.
      terms.push_back(IsNum(rest, 1) ? Num(-c) : Scale(-c, rest));
    }
    return SumOf(terms);
  }

  // Exponents are whole numbers, negative for divisors, so rules such as (u^2)^3 = u^6 and
  // (2*x0)^3 = 8*x0^3 need no condition on the sign of the base.
  Expr Power(const Expr& base, int e) const {
    if (e == 0) return Num(1);
    if (e == 1) return base;
    if (LeadsNegative(base)) {
      const Expr p = Power(Negated(base), e);
      return e % 2 == 0 ? p : Mul(Num(-1), p);
    }
    if (base.kind == Kind::kNum) return Num(std::pow(base.num, e));
    if (base.kind == Kind::kPow) return Power(base.args[0], base.exponent * e);
    if (base.kind == Kind::kProd) {
      std::vector<Expr> fs;
      for (const Expr& f : base.args) fs.push_back(Power(f, e));
      return ProdOf(fs);
    }
    // sqrt(u)^2k = u^k where u is never negative.
    if (base.kind == Kind::kFunc && base.func == Op::kSqrt && e % 2 == 0 && NonNegative(base.args[0])) {
      // The condition matters because sqrt takes the magnitude: at u = -4 the squared root is 4,
      // not u.
      return Power(base.args[0], e / 2);
    }
    Expr p;
    p.kind = Kind::kPow;
    p.exponent = e;
    p.args = {base};
    return p;
  }

  Expr Func(Op op, const Expr& u) const {
    if (u.kind == Kind::kNum) {
      // Numbers are folded by the search's own evaluator, so special cases agree with it: log of 0
      // becomes 0. The small program has no input node, so the row is never read.
      const double row = 0;
      Program one = {{Op::kConst, 0, u.num}, {op, 0, 0}};
      return Num(Evaluator::One(one, &row));
    }
    if (op == Op::kLog && u.kind == Kind::kFunc && u.func == Op::kExp) return u.args[0];
    // exp(u + c) = e^c exp(u): the number joins the scale outside.
    if (op == Op::kExp && u.kind == Kind::kSum && u.args.back().kind == Kind::kNum) {
      // Depends on SumOf keeping the number last: exp(x0 + 2) becomes e^2 times exp(x0).
      std::vector<Expr> rest(u.args.begin(), u.args.end() - 1);
      return Mul(Num(std::exp(u.args.back().num)), Func(op, SumOf(rest)));
    }
    if (op == Op::kSqrt && u.kind == Kind::kPow && u.exponent % 4 == 0) {
      // A multiple of 4 leaves an even power, which cannot be negative: sqrt(u^4) = u^2. With an
      // exponent of 2 the result would be the magnitude of u, so that case keeps its root.
      return Power(u.args[0], u.exponent / 2);
    }
    Expr f;
    f.kind = Kind::kFunc;
    f.func = op;
    f.args = {u};
    return f;
  }

  // Replays the postfix program with expressions in place of numbers, so the program must be well
  // formed; an empty one gives 0.
  Expr FromProgram(const Program& p) const {
    std::vector<Expr> stack;
    for (const Node& n : p) {
      switch (n.op) {
        case Op::kConst:
          stack.push_back(Num(n.value));
          break;
        case Op::kVar: {
          Expr v;
          v.kind = Kind::kVar;
          v.var = n.var;
          stack.push_back(v);
          break;
        }
        case Op::kAdd:
        case Op::kSub:
        case Op::kMul:
        case Op::kDiv: {
          Expr r = std::move(stack.back());
          stack.pop_back();
          Expr l = std::move(stack.back());
          stack.pop_back();
          // Subtraction and division have no kind of their own: they become a term with the factor
          // -1 and a factor with the exponent -1, so that SumOf and ProdOf can cancel them.
          if (n.op == Op::kAdd) stack.push_back(Add(l, r));
          if (n.op == Op::kSub) stack.push_back(Add(l, Mul(Num(-1), r)));
          if (n.op == Op::kMul) stack.push_back(Mul(l, r));
          if (n.op == Op::kDiv) stack.push_back(Mul(l, Power(r, -1)));
          break;
        }
        case Op::kSquare:
          stack.back() = Power(stack.back(), 2);
          break;
        case Op::kCube:
          stack.back() = Power(stack.back(), 3);
          break;
        default:
          stack.back() = Func(n.op, stack.back());
          break;
      }
    }
    return stack.empty() ? Num(0) : stack.back();
  }

 private:
  const InputFacts& facts_;
  bool expand_;
};

// The same form rebuilt bottom up by a canon (one that expands).
Expr Rebuilt(const Canon& c, const Expr& e) {
  switch (e.kind) {
    case Kind::kNum:
    case Kind::kVar:
      return e;
    case Kind::kPow:
      return c.Power(Rebuilt(c, e.args[0]), e.exponent);
    case Kind::kFunc:
      return c.Func(e.func, Rebuilt(c, e.args[0]));
    case Kind::kSum: {
      Expr acc = Num(0);
      for (const Expr& t : e.args) acc = c.Add(acc, Rebuilt(c, t));
      return acc;
    }
    case Kind::kProd: {
      Expr acc = Num(1);
      for (const Expr& f : e.args) acc = c.Mul(acc, Rebuilt(c, f));
      return acc;
    }
  }
  return e;
}

// Printing.

struct Style {
  Notation n;
  const std::vector<std::string>& names;
  const Canon& canon;
};

std::string Name(const Style& s, uint32_t var) {
  std::string name = var < s.names.size() && !s.names[var].empty() ? s.names[var] : "x" + std::to_string(var);
  if (s.n == Notation::kPython || s.n == Notation::kC) {
    // Makes an identifier of a column name: "2nd col" becomes _2nd_col.
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    if (std::isdigit(static_cast<unsigned char>(name[0]))) name = "_" + name;
  } else if (s.n == Notation::kLatex) {
    std::string t;
    for (char c : name) {
      if (c == '_' || c == '%' || c == '&' || c == '#' || c == '$') t += '\\';
      t += c;
    }
    // x1 reads x_{1}; longer names stand upright.
    size_t letters = 0;
    while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
    const bool indexed = letters > 0 && letters < name.size() &&
                         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(letters), name.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // x12 gives x_{12}. The unescaped name serves here because it consists of letters and digits
    // alone.
    if (indexed) {
      const std::string head = name.substr(0, letters);
      name = (letters > 1 ? "\\mathrm{" + head + "}" : head) + "_{" + name.substr(letters) + "}";
    } else {
      name = name.size() > 1 ? "\\mathrm{" + t + "}" : t;
    }
  }
  return name;
}

std::string Text(const Expr& e, const Style& s);

std::string Wrapped(const Expr& e, const Style& s) {
  const std::string t = Text(e, s);
  // A negative number needs parentheses, or -2 squared would read as the negative of 2 squared.
  const bool simple = e.kind == Kind::kVar || e.kind == Kind::kFunc || (e.kind == Kind::kNum && e.num >= 0);
  if (simple) return t;
  return s.n == Notation::kLatex ? "\\left(" + t + "\\right)" : "(" + t + ")";
}

// e is positive here: TermText moves negative exponents to the denominator and drops their sign.
std::string PowerText(const Expr& base, int e, const Style& s) {
  if (e == 1) return base.kind == Kind::kSum || base.kind == Kind::kProd ? Wrapped(base, s) : Text(base, s);
  const std::string k = std::to_string(e);
  switch (s.n) {
    case Notation::kInfix:
      return Wrapped(base, s) + "^" + k;
    case Notation::kPython:
      return Wrapped(base, s) + "**" + k;
    case Notation::kC:
      return "pow(" + Text(base, s) + ", " + k + ")";
    case Notation::kLatex:
      if (base.kind == Kind::kFunc && base.func == Op::kSqrt) return "\\left(" + Text(base, s) + "\\right)^{" + k + "}";
      return "{" + Wrapped(base, s) + "}^{" + k + "}";
  }
  return "";
}

std::string Joined(const std::vector<std::string>& parts, const Style& s) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += s.n == Notation::kLatex ? " " : "*";
    out += p;
  }
  return out;
}

// coef * rest for a positive coef.
std::string TermText(double coef, const Expr& rest, const Style& s) {
  std::vector<std::string> up, down;
  if (!IsNum(rest, 1)) {
    for (const Expr& f : Parts(rest, Kind::kProd)) {
      auto [base, e] = SplitPow(f);
      if (e > 0) up.push_back(PowerText(base, e, s));
      else down.push_back(PowerText(base, -e, s));
    }
  }
  // An empty numerator still needs a number: x0^-1 alone prints as 1/x0.
  if (coef != 1 || up.empty()) up.insert(up.begin(), FormatNumber(coef, s.n));
  const std::string top = Joined(up, s);
  if (down.empty()) return top;
  if (s.n == Notation::kLatex) return "\\frac{" + top + "}{" + Joined(down, s) + "}";
  // Several divisors share one pair of parentheses, since a/b*c would multiply by c:
  // 3*x0*x1^-1*x2^-2 prints as 3*x0/(x1*x2^2).
  return top + "/" + (down.size() == 1 ? down[0] : "(" + Joined(down, s) + ")");
}

std::string FuncText(const Expr& e, const Style& s) {
  const Expr& u = e.args[0];
  // Log and sqrt act on the magnitude, which the text must show unless the argument is known to be
  // nonnegative.
  const bool magnitude = (e.func == Op::kLog || e.func == Op::kSqrt) && !s.canon.NonNegative(u);
  std::string arg = Text(u, s);
  const char* name = OpName(e.func);
  switch (s.n) {
    case Notation::kInfix:
      if (magnitude) arg = "abs(" + arg + ")";
      return std::string(name) + "(" + arg + ")";
    case Notation::kPython:
      if (magnitude) arg = "np.abs(" + arg + ")";
      return std::string("np.") + name + "(" + arg + ")";
    case Notation::kC:
      if (magnitude) arg = "fabs(" + arg + ")";
      return std::string(name) + "(" + arg + ")";
    case Notation::kLatex:
      if (magnitude) arg = "\\left|" + arg + "\\right|";
      if (e.func == Op::kSqrt) return "\\sqrt{" + arg + "}";
      return std::string("\\") + name + "\\left(" + arg + "\\right)";
  }
  return "";
}

std::string Text(const Expr& e, const Style& s) {
  switch (e.kind) {
    case Kind::kNum:
      return FormatNumber(e.num, s.n);
    case Kind::kVar:
      return Name(s, e.var);
    case Kind::kFunc:
      return FuncText(e, s);
    case Kind::kPow:
    case Kind::kProd:
    case Kind::kSum: {
      std::string out;
      bool first = true;
      // A power or product counts as a sum of one term, so the three kinds share the sign
      // handling: the terms x0 and -2*x1 print as x0 - 2*x1.
      for (const Expr& t : Parts(e, Kind::kSum)) {
        auto [c, rest] = SplitCoef(t);
        const std::string body = TermText(std::fabs(c), rest, s);
        if (first) out = (c < 0 ? "-" : "") + body;
        else out += (c < 0 ? " - " : " + ") + body;
        first = false;
      }
      return out;
    }
  }
  return "";
}

}  // namespace

std::string FormatNumber(double v, Notation notation) {
  char buf[40];
  // Takes the fewest digits that read back as v within a relative 1e-12: 0.1 + 0.2 prints as 0.3.
  // The equality test ends the loop for infinity, where the difference is NaN.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    const double back = std::strtod(buf, nullptr);
    if (back == v || std::fabs(back - v) <= 1e-12 * std::fabs(v)) break;
  }
  std::string t = buf;
  const size_t e = t.find('e');
  if (e == std::string::npos) {
    // C and Python read "2" as a whole number; both divide it as a double here, but
    // a literal with a point says so.
    if (notation == Notation::kC && t.find('.') == std::string::npos && t.find("inf") == std::string::npos &&
        t.find("nan") == std::string::npos) {
      t += ".0";
    }
    return t;
  }
  const std::string mant = t.substr(0, e);
  // Reading the exponent as a number drops its plus sign and leading zeros: 1e-07 becomes 1e-7.
  // Whole numbers can come this way too, as one digit turns 20 into 2e+01, printed 2e1.
  const int exp10 = std::atoi(t.c_str() + e + 1);
  if (notation == Notation::kLatex) return mant + " \\cdot 10^{" + std::to_string(exp10) + "}";
  return mant + "e" + std::to_string(exp10);
}

// For f = x0 + 3, a = 2 and b = 1 the expanding pass turns 2*(x0 + 3) into 2*x0 + 6, and adding b
// gives 2*x0 + 7. The first pass keeps factors whole, so (x0 + 1)*x1/(x0 + 1) has shrunk to x1
// before anything is multiplied out.
Expr Simplify(const Program& p, double a, double b, const InputFacts& facts) {
  Canon kept(facts);
  const Expr f = kept.FromProgram(p);
  Canon expanding(facts, true);
  return expanding.Add(expanding.Mul(Num(a), Rebuilt(expanding, f)), Num(b));
}

double Evaluate(const Expr& e, const double* row) {
  switch (e.kind) {
    case Kind::kNum:
      return e.num;
    case Kind::kVar:
      return row[e.var];
    case Kind::kSum: {
      double s = 0;
      for (const Expr& a : e.args) s += Evaluate(a, row);
      return s;
    }
    case Kind::kProd: {
      double s = 1;
      for (const Expr& a : e.args) s *= Evaluate(a, row);
      return s;
    }
    case Kind::kPow:
      return std::pow(Evaluate(e.args[0], row), e.exponent);
    case Kind::kFunc: {
      const double u = Evaluate(e.args[0], row);
      // Square and cube do not occur as functions, since FromProgram makes them powers, so the
      // default is cos.
      switch (e.func) {
        case Op::kExp: return std::exp(u);
        case Op::kLog: return std::log(std::fabs(u));
        case Op::kSqrt: return std::sqrt(std::fabs(u));
        case Op::kSin: return std::sin(u);
        default: return std::cos(u);
      }
    }
  }
  return 0;
}

// x0 + x1 + x2 counts 1 for the sum, 3 for its arguments and 3 - 2 = 1 more, which equals three
// leaves and two additions.
size_t Nodes(const Expr& e) {
  size_t n = 1;
  if (e.kind == Kind::kPow) n = 2;  // the power and its exponent
  for (const Expr& a : e.args) n += Nodes(a);
  // n-ary sums and products count as the binary operations they stand for.
  if ((e.kind == Kind::kSum || e.kind == Kind::kProd) && !e.args.empty()) n += e.args.size() - 2;
  return n;
}

std::string Print(const Expr& e, Notation notation, const std::vector<std::string>& names,
                  const InputFacts& facts) {
  // Serves to answer NonNegative, which decides where a magnitude is printed; nothing is rebuilt
  // here.
  Canon canon(facts);
  return Text(e, Style{notation, names, canon});
}

}  // namespace formulas
