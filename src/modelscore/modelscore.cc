/*
 * Scores predictions against actual values, for regression or classification, and picks the best
 * of several candidates. One table gives each metric's name, kind and direction; parsing, the name
 * lookup and the comparison read it. Scores keep their natural sign, and Better alone decides
 * whether higher or lower wins. NaN stands for a score that could not be computed and loses to any
 * number.
 */
#include "modelscore/modelscore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "algoutils/accuracy.h"

namespace modelscore {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Probabilities are kept this far from 0 and 1 so that one confident miss costs
// a large but finite log loss.
constexpr double kProbabilityFloor = 1e-15;

struct Entry {
  Metric metric;
  const char* name;
  bool classification;
  bool higher_is_better;
};

// A new metric needs a row here, a place in MetricsFor and a case in Score. The row order is also
// the order of the choices in ParseMetric's error.
constexpr Entry kEntries[] = {
    {Metric::kFa, "fa", false, true},
    {Metric::kR2, "r2", false, true},
    {Metric::kRmse, "rmse", false, false},
    {Metric::kMae, "mae", false, false},
    {Metric::kAccuracy, "accuracy", true, true},
    {Metric::kLogloss, "logloss", true, false},
    {Metric::kAuc, "auc", true, true},
};

const Entry& Find(Metric m) {
  for (const Entry& e : kEntries)
    if (e.metric == m) return e;
  // A metric without a row is answered with the first one, fa.
  return kEntries[0];
}

// Class of an actual value the way the logistic learner counts it: 0, 1 or neither (-1).
int ActualClass(double y) {
  // Truncation goes toward zero: 1.9 counts as 1, 0.7 and -0.5 as 0, and 2 or NaN as neither.
  double t = std::trunc(y);
  return t == 1 ? 1 : (t == 0 ? 0 : -1);
}

double R2(const std::vector<double>& y, const std::vector<double>& p, size_t n) {
  double mean = 0;
  for (size_t i = 0; i < n; ++i) mean += y[i];
  // Needs n above 0, which Score has checked.
  mean /= static_cast<double>(n);
  double ss = 0, se = 0;
  for (size_t i = 0; i < n; ++i) {
    ss += (y[i] - mean) * (y[i] - mean);
    se += (y[i] - p[i]) * (y[i] - p[i]);
  }
  // Constant actual values: a perfect answer scores 1, any other 0.
  if (ss == 0) return se == 0 ? 1.0 : 0.0;
  // Actual values 1, 2, 3 with predictions 1, 2, 4 give ss 2 and se 1, so 0.5. Predictions worse
  // than the plain mean go below 0.
  return 1 - se / ss;
}

// Area under the ROC curve: the share of (positive, negative) pairs ranked the
// right way round, ties counting half (mean ranks over tied predictions).
double Auc(const std::vector<double>& y, const std::vector<double>& p, size_t n) {
  std::vector<size_t> idx;
  for (size_t i = 0; i < n; ++i)
    if (ActualClass(y[i]) >= 0) idx.push_back(i);
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
  double pos = 0, neg = 0, rank_sum = 0;
  for (size_t i = 0; i < idx.size();) {
    size_t j = i;
    while (j < idx.size() && p[idx[j]] == p[idx[i]]) ++j;
    // Ranks start at 1 and the tied group covers i+1 to j: with i 1 and j 3, ranks 2 and 3 both
    // become 2.5.
    const double mean_rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;
    for (size_t k = i; k < j; ++k) {
      if (ActualClass(y[idx[k]]) == 1) {
        rank_sum += mean_rank;
        ++pos;
      } else {
        ++neg;
      }
    }
    i = j;
  }
  // With one class absent there are no pairs to rank, and the division would be by zero.
  if (pos == 0 || neg == 0) return kNaN;
  // Takes off the least rank sum the positives could have. Positives at 0.8 and 0.4 with negatives
  // at 0.4 and 0.1 have ranks 4 and 2.5: 6.5 less 3 is 3.5, over 4 pairs 0.875.
  return (rank_sum - pos * (pos + 1) / 2) / (pos * neg);
}

}  // namespace

const char* Name(Metric m) { return Find(m).name; }
bool IsClassification(Metric m) { return Find(m).classification; }
bool HigherIsBetter(Metric m) { return Find(m).higher_is_better; }

// Empty text picks the default of the kind. Names must match exactly, and a metric of the other
// kind is refused like an unknown one.
kova::Result<Metric> ParseMetric(const std::string& text, bool classification) {
  if (text.empty()) return classification ? Metric::kAccuracy : Metric::kFa;
  std::string choices;
  for (const Entry& e : kEntries) {
    if (e.classification != classification) continue;
    if (text == e.name) return e.metric;
    choices += choices.empty() ? "" : ", ";
    choices += e.name;
  }
  return kova::MakeError("Error: unknown metric \"" + text + "\" for " +
                         (classification ? "classification" : "regression") +
                         " - choose one of " + choices);
}

const std::vector<Metric>& MetricsFor(bool classification) {
  static const std::vector<Metric> regression = {Metric::kFa, Metric::kR2, Metric::kRmse,
                                                 Metric::kMae};
  static const std::vector<Metric> classes = {Metric::kAccuracy, Metric::kLogloss, Metric::kAuc};
  return classification ? classes : regression;
}

double Score(Metric m, const std::vector<double>& ytrue, const std::vector<double>& ypred) {
  // Lists of different length are scored over the shorter one.
  const size_t n = std::min(ytrue.size(), ypred.size());
  if (n == 0) return kNaN;
  switch (m) {
    case Metric::kFa:
      return algoutils::Forecastaccuracy(
          std::vector<double>(ytrue.begin(), ytrue.begin() + static_cast<ptrdiff_t>(n)), ypred);
    case Metric::kR2: return R2(ytrue, ypred, n);
    case Metric::kRmse:
    case Metric::kMae: {
      double sum = 0;
      for (size_t i = 0; i < n; ++i) {
        double d = ytrue[i] - ypred[i];
        // Errors of 3 and 4 give an mae of 3.5 and an rmse of about 3.54, the root of 12.5.
        sum += m == Metric::kRmse ? d * d : std::fabs(d);
      }
      sum /= static_cast<double>(n);
      return m == Metric::kRmse ? std::sqrt(sum) : sum;
    }
    case Metric::kAccuracy:
    case Metric::kLogloss: {
      double sum = 0;
      size_t counted = 0;
      for (size_t i = 0; i < n; ++i) {
        const int c = ActualClass(ytrue[i]);
        // A row of neither class is left out of the sum and of the count it is divided by.
        if (c < 0) continue;
        ++counted;
        if (m == Metric::kAccuracy) {
          // A prediction of exactly 0.5 counts as class 1.
          sum += (ypred[i] >= 0.5 ? 1 : 0) == c ? 1 : 0;
        } else {
          // NaN stays NaN through the clamp's comparisons, and so does the loss.
          double p = std::isnan(ypred[i])
                         ? ypred[i]
                         : std::clamp(ypred[i], kProbabilityFloor, 1 - kProbabilityFloor);
          // For class 1, a prediction of 0.8 adds about 0.22, while 0 is raised to the floor and
          // adds about 34.5.
          sum -= c == 1 ? std::log(p) : std::log(1 - p);
        }
      }
      return counted ? sum / static_cast<double>(counted) : kNaN;
    }
    case Metric::kAuc: return Auc(ytrue, ypred, n);
  }
  return kNaN;
}

std::map<std::string, double> Scores(bool classification, const std::vector<double>& ytrue,
                                     const std::vector<double>& ypred) {
  std::map<std::string, double> out;
  for (Metric m : MetricsFor(classification)) out[Name(m)] = Score(m, ytrue, ypred);
  return out;
}

// Strict, so equal scores are not better in either direction; Choose relies on this for ties.
bool Better(Metric m, double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return HigherIsBetter(m) ? a > b : a < b;
}

// Tells whether the predictions are all finite and differ enough to say anything about the rows.
// Fewer than two finite predictions pass, as there is nothing to compare.
bool Usable(bool classification, const std::vector<double>& ytrue,
            const std::vector<double>& ypred) {
  for (double p : ypred)
    if (!std::isfinite(p)) return false;
  if (ypred.size() < 2) return true;
  if (classification) {
    bool has[2] = {false, false};
    for (size_t i = 0; i < ytrue.size() && i < ypred.size(); ++i) {
      int c = ActualClass(ytrue[i]);
      if (c >= 0) has[c] = true;
    }
    // When the actual values do not show both classes, one answer for every row is acceptable.
    if (!has[0] || !has[1]) return true;
    const bool first = ypred[0] >= 0.5;
    return std::any_of(ypred.begin(), ypred.end(), [first](double p) { return (p >= 0.5) != first; });
  }
  auto [lo, hi] = std::minmax_element(ypred.begin(), ypred.end());
  // The needed spread grows with the values: predictions near 1000000 must differ by more than
  // about 0.001, those within 1 of zero by more than 1e-9.
  const double scale = std::max(1.0, std::max(std::fabs(*lo), std::fabs(*hi)));
  return *hi - *lo > 1e-9 * scale;
}

// Returns an index into candidates, which must not be empty. Unusable candidates take part only
// when none is usable.
size_t Choose(const std::vector<Candidate>& candidates, Metric m) {
  const bool any_usable = std::any_of(candidates.begin(), candidates.end(),
                                      [](const Candidate& c) { return c.usable; });
  std::vector<size_t> order;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].usable || !any_usable) order.push_back(i);
  // Lower ranks come first and equal ranks keep their given order. As only a strictly better score
  // replaces the best, two candidates at 0.9 with ranks 2 and 1 give the one with rank 1.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return candidates[a].rank < candidates[b].rank;
  });
  size_t best = order.front();
  for (size_t i : order)
    if (Better(m, candidates[i].score, candidates[best].score)) best = i;
  return best;
}

}  // namespace modelscore
