/*
 * Scores predictions against true values, with optional row weights, and supplies gradients for
 * some of the losses. Regression and probability metrics sum over the rows directly, while most
 * label metrics first build a confusion matrix and then combine its per-class counts. Each Apply
 * returns a Score that pairs the number with a status, so callers must test the status before
 * using the number. ParseMetric turns a metric name into an object and wraps it in Negative when
 * the name asks for the opposite sign.
 */
#include "engine/symreg/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace metrics {

namespace {

// Failure score of the error metrics: where lower is better, no real score can lose to it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks the lengths of yTrue, yPred and (when given) the weights.
kova::Status CheckLengths(std::span<const double> y_true, std::span<const double> y_pred,
                          std::span<const double> w) {
  if (y_true.size() != y_pred.size()) return errMismatchedLengths(y_true.size(), y_pred.size());
  // Empty weights are valid and mean weight 1 for every row. Empty data passes too, so averages
  // over no rows come out as 0/0, which is NaN.
  if (!w.empty() && w.size() != y_true.size()) return errMismatchedLengths(y_true.size(), w.size());
  return kova::Status::Ok();
}

Score Fail(kova::Status s, double score) { return Score{score, std::move(s)}; }

inline double Wt(std::span<const double> w, size_t i) { return w.empty() ? 1.0 : w[i]; }

// Keeps both log(p) and log(1 - p) finite. At the limit a fully wrong row costs -log(0.00001),
// about 11.5, instead of infinity.
double Clip(double p) { return std::min(std::max(p, 0.00001), 0.99999); }

// Label metrics: the confusion matrix of the rows, or the failure with score 0.
struct Matrix {
  // Meaningful only when status is ok; on failure it is left empty.
  ConfusionMatrix cm;
  kova::Status status;
};
Matrix MakeMatrix(std::span<const double> t, std::span<const double> p,
                  std::span<const double> w) {
  auto cm = MakeConfusionMatrix(t, p, w);
  if (!cm.ok()) return Matrix{{}, cm.error()};
  return Matrix{std::move(cm).value(), kova::Status::Ok()};
}

// Of the weight predicted as c, the share that is right: 3 right and 1 wrong give 0.75. A class
// that is never predicted scores 0 instead of 0/0.
double PrecisionOf(const ConfusionMatrix& cm, double c) {
  double tp = cm.TruePositives(c), fp = cm.FalsePositives(c);
  return tp + fp == 0 ? 0 : tp / (tp + fp);
}
double RecallOf(const ConfusionMatrix& cm, double c) {
  double tp = cm.TruePositives(c), fn = cm.FalseNegatives(c);
  return tp + fn == 0 ? 0 : tp / (tp + fn);
}
double F1Of(const ConfusionMatrix& cm, double c) {
  double tp = cm.TruePositives(c);
  double p = tp / (tp + cm.FalsePositives(c));  // 0/0 gives NaN
  double r = tp / (tp + cm.FalseNegatives(c));
  // A class with rows but no predictions has p NaN and r 0, and the test on r turns that into 0.
  // The test also keeps 0/0 out of the formula below. With p 0.5 and r 1 the result is 0.667.
  if (p == 0 || r == 0) return 0;
  return 2 * p * r / (p + r);
}

// Gives every class the same say, however few rows it has. Classes come from the true labels, so a
// label that is only ever predicted is not averaged in.
double MacroOf(const ConfusionMatrix& cm, double (*per_class)(const ConfusionMatrix&, double)) {
  double sum = 0;
  auto classes = cm.Classes();
  for (double c : classes) sum += per_class(cm, c);
  return sum / static_cast<double>(classes.size());
}

double WeightedOf(const ConfusionMatrix& cm,
                  double (*per_class)(const ConfusionMatrix&, double)) {
  double num = 0, den = 0;
  for (double c : cm.Classes()) {
    // The total weight of the rows whose true label is c. Classes scoring 0.9 and 0.4 with
    // supports 8 and 2 give (7.2 + 0.8) / 10 = 0.8.
    double support = cm.TruePositives(c) + cm.FalseNegatives(c);
    num += per_class(cm, c) * support;
    den += support;
  }
  return num / den;
}

// Adds the counts of all classes before dividing, so large classes dominate. The sums run over
// true labels only: for true 0, 1 and predicted 0, 2 they are tp 1 and fp 0.
double MicroPrecisionOf(const ConfusionMatrix& cm) {
  double tp = 0, fp = 0;
  for (double c : cm.Classes()) {
    tp += cm.TruePositives(c);
    fp += cm.FalsePositives(c);
  }
  return tp / (tp + fp);
}
// Here tp + fn is the weight of all rows, as each row has one true label, so the result is the
// same ratio as Accuracy.
double MicroRecallOf(const ConfusionMatrix& cm) {
  double tp = 0, fn = 0;
  for (double c : cm.Classes()) {
    tp += cm.TruePositives(c);
    fn += cm.FalseNegatives(c);
  }
  return tp / (tp + fn);
}

// Shared frame of the label metrics: it builds the matrix, passes a failure on with score 0, and
// calls the formula only on a valid matrix.
template <typename F>
Score FromMatrix(std::span<const double> t, std::span<const double> p, std::span<const double> w,
                 F score) {
  Matrix m = MakeMatrix(t, p, w);
  if (!m.status.ok()) return Fail(m.status, 0);
  return Score{score(m.cm), kova::Status::Ok()};
}

}  // namespace

kova::Error errMismatchedLengths(long long y_true_len, long long y_pred_len) {
  return kova::MakeError("Mismatched lengths: len(yTrue) != len(yPred) (" +
                         std::to_string(y_true_len) + " != " + std::to_string(y_pred_len) + ")");
}

kova::Error errUnknownMetric(const std::string& metric_name) {
  return kova::MakeError("Unknown metric name: '" + metric_name + "'");
}

// ---- Regression ----

Score MSE::Apply(std::span<const double> t, std::span<const double> p,
                 std::span<const double> w) const {
  if (auto s = CheckLengths(t, p, w); !s.ok()) return Fail(s, kInf);
  double sum = 0, ws = 0;
  // The unweighted loop skips the multiplication by 1. True 1, 2 against predicted 2, 4 gives (1 +
  // 4) / 2 = 2.5; weights 3 and 1 give (3 + 4) / 4 = 1.75.
  if (w.empty()) {
    for (size_t i = 0; i < t.size(); ++i) {
      double d = t[i] - p[i];
      sum += d * d;
    }
    ws = static_cast<double>(t.size());
  } else {
    for (size_t i = 0; i < t.size(); ++i) {
      double d = t[i] - p[i];
      sum += w[i] * d * d;
      ws += w[i];
    }
  }
  return Score{sum / ws, kova::Status::Ok()};
}

kova::Result<std::vector<double>> MSE::Gradients(std::span<const double> t,
                                                 std::span<const double> p) const {
  if (t.size() != p.size()) return errMismatchedLengths(t.size(), p.size());
  std::vector<double> g(t.size());
  // Slope of the squared error for each row by itself, not divided by the row count. True 3 and
  // predicted 5 give 4, positive because the prediction must come down.
  for (size_t i = 0; i < t.size(); ++i) g[i] = 2 * (p[i] - t[i]);
  return g;
}

Score MAE::Apply(std::span<const double> t, std::span<const double> p,
                 std::span<const double> w) const {
  if (auto s = CheckLengths(t, p, w); !s.ok()) return Fail(s, kInf);
  double sum = 0, ws = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    double wi = Wt(w, i);
    sum += wi * std::fabs(t[i] - p[i]);
    ws += wi;
  }
  return Score{sum / ws, kova::Status::Ok()};
}

kova::Result<std::vector<double>> MAE::Gradients(std::span<const double> t,
                                                 std::span<const double> p) const {
  if (t.size() != p.size()) return errMismatchedLengths(t.size(), p.size());
  std::vector<double> g(t.size());
  // The absolute error has no slope where both values are equal; such a row gets -1.
  for (size_t i = 0; i < t.size(); ++i) g[i] = t[i] < p[i] ? 1.0 : -1.0;
  return g;
}

Score RMSE::Apply(std::span<const double> t, std::span<const double> p,
                  std::span<const double> w) const {
  // Goes through MSE for the length check and the weighting, and takes the root only after
  // averaging.
  Score s = MSE().Apply(t, p, w);
  if (!s.ok()) return Fail(s.status, kInf);
  return Score{std::sqrt(s.score), kova::Status::Ok()};
}

Score R2::Apply(std::span<const double> t, std::span<const double> p,
                std::span<const double> w) const {
  if (auto s = CheckLengths(t, p, w); !s.ok()) return Fail(s, kInf);
  double sy = 0, ws = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    sy += Wt(w, i) * t[i];
    ws += Wt(w, i);
  }
  // The weighted mean has to be complete before the second loop, since den measures the spread
  // around it.
  double mean = sy / ws;
  double num = 0, den = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    double wi = Wt(w, i);
    num += wi * (p[i] - t[i]) * (p[i] - t[i]);
    den += wi * (t[i] - mean) * (t[i] - mean);
  }
  // 1 is a perfect fit, 0 is no better than predicting the mean, and worse fits go negative. A
  // constant target makes den 0, so the result is then NaN or minus infinity.
  return Score{1 - num / den, kova::Status::Ok()};
}

// Does not check lengths: y, and w unless empty, must be at least as long as x. If either series
// is constant, the division is 0/0 and the result is NaN.
double WeightedPearson(std::span<const double> x, std::span<const double> y,
                       std::span<const double> w) {
  double ws = 0, sx = 0, sy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double wi = Wt(w, i);
    ws += wi;
    sx += wi * x[i];
    sy += wi * y[i];
  }
  double mx = sx / ws, my = sy / ws;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double wi = Wt(w, i);
    double dx = x[i] - mx, dy = y[i] - my;
    sxy += wi * dx * dy;
    sxx += wi * dx * dx;
    syy += wi * dy * dy;
  }
  return sxy / std::sqrt(sxx * syy);
}

Score AbsolutePearson::Apply(std::span<const double> t, std::span<const double> p,
                             std::span<const double> w) const {
  if (auto s = CheckLengths(t, p, w); !s.ok()) return Fail(s, 0);
  // Drops the sign, so a program that runs exactly opposite to the target scores as high as one
  // that follows it: -0.9 becomes 0.9.
  return Score{std::fabs(WeightedPearson(t, p, w)), kova::Status::Ok()};
}

// ---- Probabilities ----

Score LogLoss::Apply(std::span<const double> t, std::span<const double> p,
                     std::span<const double> w) const {
  if (auto s = CheckLengths(t, p, w); !s.ok()) return Fail(s, kInf);
  double sum = 0, ws = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    double wi = Wt(w, i);
    double q = Clip(p[i]);
    // With labels 0 and 1 just one of the two terms counts per row. The logs are at most 0, and
    // the minus sign in the result makes it a loss: true 1 with p 0.8 costs 0.223.
    sum += wi * (t[i] * std::log(q) + (1 - t[i]) * std::log(1 - q));
    ws += wi;
  }
  return Score{-sum / ws, kova::Status::Ok()};
}

kova::Result<std::vector<double>> LogLoss::Gradients(std::span<const double> t,
                                                     std::span<const double> p) const {
  if (t.size() != p.size()) return errMismatchedLengths(t.size(), p.size());
  std::vector<double> g(t.size());
  // The slope with respect to the raw value before the sigmoid, which is why it is so short. The
  // caller must pass probabilities but apply the result to raw values, as GradientBoosting::Fit
  // does.
  for (size_t i = 0; i < t.size(); ++i) g[i] = p[i] - t[i];
  return g;
}

// ---- Labels ----

Score Accuracy::Apply(std::span<const double> t, std::span<const double> p,
                      std::span<const double> w) const {
  if (auto s = CheckLengths(t, p, w); !s.ok()) return Fail(s, 0);
  double hit = 0, ws = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    double wi = Wt(w, i);
    // Exact comparison, so predictions must already be labels; a probability of 0.9 does not match
    // label 1.
    if (t[i] == p[i]) hit += wi;
    ws += wi;
  }
  return Score{hit / ws, kova::Status::Ok()};
}

Score Precision::Apply(std::span<const double> t, std::span<const double> p,
                       std::span<const double> w) const {
  return FromMatrix(t, p, w, [&](const ConfusionMatrix& cm) { return PrecisionOf(cm, Class); });
}
Score Recall::Apply(std::span<const double> t, std::span<const double> p,
                    std::span<const double> w) const {
  return FromMatrix(t, p, w, [&](const ConfusionMatrix& cm) { return RecallOf(cm, Class); });
}
Score F1::Apply(std::span<const double> t, std::span<const double> p,
                std::span<const double> w) const {
  return FromMatrix(t, p, w, [&](const ConfusionMatrix& cm) { return F1Of(cm, Class); });
}
Score MacroPrecision::Apply(std::span<const double> t, std::span<const double> p,
                            std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) { return MacroOf(cm, PrecisionOf); });
}
Score MacroRecall::Apply(std::span<const double> t, std::span<const double> p,
                         std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) { return MacroOf(cm, RecallOf); });
}
Score MicroPrecision::Apply(std::span<const double> t, std::span<const double> p,
                            std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) { return MicroPrecisionOf(cm); });
}
Score MicroRecall::Apply(std::span<const double> t, std::span<const double> p,
                         std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) { return MicroRecallOf(cm); });
}
Score WeightedPrecision::Apply(std::span<const double> t, std::span<const double> p,
                               std::span<const double> w) const {
  return FromMatrix(t, p, w,
                    [](const ConfusionMatrix& cm) { return WeightedOf(cm, PrecisionOf); });
}
Score WeightedRecall::Apply(std::span<const double> t, std::span<const double> p,
                            std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) { return WeightedOf(cm, RecallOf); });
}
Score WeightedF1::Apply(std::span<const double> t, std::span<const double> p,
                        std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) { return WeightedOf(cm, F1Of); });
}
Score MacroF1::Apply(std::span<const double> t, std::span<const double> p,
                     std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) {
    // The harmonic mean of the averaged precision and averaged recall, unlike WeightedF1, which
    // averages the F1 of the single classes. The two ways generally give different numbers.
    double pr = MacroOf(cm, PrecisionOf), re = MacroOf(cm, RecallOf);
    return 2 * pr * re / (pr + re);
  });
}
Score MicroF1::Apply(std::span<const double> t, std::span<const double> p,
                     std::span<const double> w) const {
  return FromMatrix(t, p, w, [](const ConfusionMatrix& cm) {
    double pr = MicroPrecisionOf(cm), re = MicroRecallOf(cm);
    return 2 * pr * re / (pr + re);
  });
}

// ---- Negation ----

Score Negative::Apply(std::span<const double> t, std::span<const double> p,
                      std::span<const double> w) const {
  Score s = Metric_->Apply(t, p, w);
  // The status is passed on and the score set to 0, so the inner metric's failure score is not
  // negated into an apparently excellent one.
  if (!s.ok()) return Fail(s.status, 0);
  return Score{-s.score, kova::Status::Ok()};
}

// ---- Parsing ----

kova::Result<MetricPtr> ParseMetric(const std::string& name, int cls) {
  std::string n = name;
  bool negate = false;
  // A search limited to position 0 can match only at the start, so this is a prefix test.
  if (n.rfind("neg_", 0) == 0) {
    negate = true;
    size_t k = 0;
    while (k < n.size() && (n[k] == 'n' || n[k] == 'e' || n[k] == 'g' || n[k] == '_')) ++k;
    n.erase(0, k);
  }
  // Labels are doubles throughout, so the class number is converted once for the metrics that
  // score a single class.
  double c = static_cast<double>(cls);
  const MetricPtr candidates[] = {
      std::make_shared<LogLoss>(),           std::make_shared<Accuracy>(),
      std::make_shared<Precision>(c),        std::make_shared<MacroPrecision>(),
      std::make_shared<MicroPrecision>(),    std::make_shared<WeightedPrecision>(),
      std::make_shared<Recall>(c),           std::make_shared<MacroRecall>(),
      std::make_shared<MicroRecall>(),       std::make_shared<WeightedRecall>(),
      std::make_shared<F1>(c),               std::make_shared<MacroF1>(),
      std::make_shared<MicroF1>(),           std::make_shared<WeightedF1>(),
      std::make_shared<MAE>(),               std::make_shared<MSE>(),
      std::make_shared<RMSE>(),              std::make_shared<R2>(),
      std::make_shared<AbsolutePearson>(),
  };
  for (const auto& m : candidates) {
    // A name must equal the String() of a candidate exactly, so a new metric can be parsed only
    // once it is in this list.
    if (m->String() == n) {
      if (negate) return MetricPtr(std::make_shared<Negative>(m));
      return m;
    }
  }
  return errUnknownMetric(n);
}

// ---- Confusion matrix ----

kova::Result<ConfusionMatrix> MakeConfusionMatrix(std::span<const double> t,
                                                  std::span<const double> p,
                                                  std::span<const double> w) {
  if (auto s = CheckLengths(t, p, w); !s.ok()) return s.error();
  ConfusionMatrix cm;
  // The outer key is the true label and the inner key the predicted one. True 1, 1, 0 with
  // predicted 1, 0, 0 fills M[1][1], M[1][0] and M[0][0] with 1 each; with weights, cells hold
  // sums of weight.
  for (size_t i = 0; i < t.size(); ++i) cm.M[t[i]][p[i]] += Wt(w, i);
  return cm;
}

// Lists true labels only, as a label that is merely predicted has no row in M.
std::vector<double> ConfusionMatrix::Classes() const {
  std::vector<double> out;
  out.reserve(M.size());
  for (const auto& [c, row] : M) out.push_back(c);
  return out;
}

// Looks cells up with find, because operator[] would insert missing ones and cannot be used in a
// const method.
double ConfusionMatrix::TruePositives(double c) const {
  auto row = M.find(c);
  if (row == M.end()) return 0;
  auto cell = row->second.find(c);
  return cell == row->second.end() ? 0 : cell->second;
}

// Sums column c without its diagonal cell. A label with no true rows answers 0, even if some rows
// were predicted as it.
double ConfusionMatrix::FalsePositives(double c) const {
  if (M.find(c) == M.end()) return 0;
  double sum = 0;
  for (const auto& [t, row] : M) {
    if (t == c) continue;
    auto cell = row.find(c);
    if (cell != row.end()) sum += cell->second;
  }
  return sum;
}

// Sums row c without its diagonal cell: rows that are c but were predicted as something else.
double ConfusionMatrix::FalseNegatives(double c) const {
  auto row = M.find(c);
  if (row == M.end()) return 0;
  double sum = 0;
  for (const auto& [q, v] : row->second) {
    if (q != c) sum += v;
  }
  return sum;
}

// Sums everything outside both row c and column c.
double ConfusionMatrix::TrueNegatives(double c) const {
  double sum = 0;
  for (const auto& [t, row] : M) {
    if (t == c) continue;
    for (const auto& [q, v] : row) {
      if (q != c) sum += v;
    }
  }
  return sum;
}

namespace {

// fmt must hold exactly one conversion for a double. Text beyond 511 characters is cut off.
std::string Fmt0(const char* fmt, double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Elastic tab stops with tabs as padding: each tab-terminated cell of a column is
// padded with tabs to the column's width, rounded up to the tab width of 8.
std::string AlignTabs(const std::string& text) {
  constexpr size_t kTab = 8;
  std::vector<std::vector<std::string>> lines;  // terminated cells per line
  std::vector<std::string> tails;               // text after the last tab
  std::vector<bool> newline;
  size_t start = 0;
  // The bound includes text.size() so that text ending in a newline yields one last empty line,
  // which has no newline of its own and ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    bool has_nl = nl != std::string::npos;
    std::string line = text.substr(start, has_nl ? nl - start : std::string::npos);
    std::vector<std::string> cells;
    size_t s = 0;
    // Only text closed by a tab is a cell and counts towards a column's width; what follows the
    // last tab is kept as the tail.
    for (size_t tab; (tab = line.find('\t', s)) != std::string::npos; s = tab + 1) {
      cells.push_back(line.substr(s, tab - s));
    }
    lines.push_back(cells);
    tails.push_back(line.substr(s));
    newline.push_back(has_nl);
    if (!has_nl) break;
    start = nl + 1;
  }
  size_t ncols = 0;
  for (const auto& l : lines) ncols = std::max(ncols, l.size());
  std::vector<size_t> width(ncols, 0);
  for (const auto& l : lines) {
    for (size_t k = 0; k < l.size(); ++k) width[k] = std::max(width[k], l[k].size());
  }
  // Rounds up to a multiple of 8: a widest cell of 11 characters gives 16, and one of 6 gives 8.
  for (auto& wd : width) wd = (wd + kTab - 1) / kTab * kTab;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t k = 0; k < lines[i].size(); ++k) {
      out += lines[i][k];
      size_t cellw = lines[i][k].size();
      // Tabs needed to get from the end of the cell to the column's edge. In a column of 16, a
      // cell of 11 characters takes 1 tab and a cell of 1 character takes 2.
      size_t tabs = width[k] > cellw ? (width[k] - cellw + kTab - 1) / kTab : 0;
      out.append(tabs, '\t');
    }
    out += tails[i];
    if (newline[i]) out += '\n';
  }
  return out;
}

}  // namespace

std::string ConfusionMatrix::String() const {
  auto classes = Classes();
  std::string raw;
  // The leading tab leaves an empty first cell above the row labels. Both rows and columns are the
  // true labels, so weight predicted as any other label does not show up.
  for (double c : classes) raw += Fmt0("\tPredicted %0.f", c);
  raw += "\t\n";
  for (size_t i = 0; i < classes.size(); ++i) {
    raw += Fmt0("True %0.f", classes[i]);
    const auto& row = M.at(classes[i]);
    for (double q : classes) {
      auto cell = row.find(q);
      // A pair that never occurred has no cell and prints as 0. Values are printed without
      // decimals, so weighted sums appear rounded.
      raw += Fmt0("\t%0.f", cell == row.end() ? 0.0 : cell->second);
    }
    // The closing tab makes the last value a cell too, so it is aligned like the others; the final
    // row gets no newline.
    raw += i + 1 < classes.size() ? "\t\n" : "\t";
  }
  return AlignTabs(raw);
}

}  // namespace metrics
