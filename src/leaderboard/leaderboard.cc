/*
 * Scores trained learners on the test rows and turns the outcomes into a JSON board, one file per
 * algorithm key. TrainingStarted must run before LearnerFinished, because it sets the actual
 * values and the kind of scores later outcomes are measured with; a mutex guards this shared
 * state. ToJson joins the collected entries with the driver's own results by model key, and Save
 * and Load move the board to and from its file. A figure that is undefined travels as NaN and
 * becomes null in the JSON.
 */
#include "leaderboard/leaderboard.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/files.h"

namespace leaderboard {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Keeps the logarithm finite for a probability of 0 or 1: one fully wrong row adds at most about
// 34.5 to the loss sum.
constexpr double kProbabilityFloor = 1e-15;

// JSON has no NaN or infinity, so both are written as null.
kova::json::Json Number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// A request's metric name and the board's own Metrics member holding it.
constexpr std::pair<const char*, const char*> kMetricMembers[] = {
    {"r2", "R2"}, {"rmse", "RMSE"}, {"mae", "MAE"}, {"logloss", "LogLoss"}, {"auc", "AUC"}};

// These names rank by the entry's own score, so ToJson needs no lookup for them.
bool IsDefaultMetric(const std::string& metric) {
  return metric.empty() || metric == "fa" || metric == "accuracy";
}

// The entry's value on a non-default choice metric: the driver's figure, the one
// it chose by, else the board's own.
double ScoreOn(const std::string& metric, const Entry& e,
               const std::vector<base::TrainResult>& learners) {
  // A figure from the driver wins even if the board has computed its own, so the board shows the
  // value the choice was based on.
  for (const auto& l : learners) {
    if (l.model_key != e.model_key) continue;
    if (auto it = l.scores.find(metric); it != l.scores.end()) return it->second;
  }
  // Maps the request's name to the member's, "rmse" to "RMSE" for example. A metric of the other
  // kind, such as "auc" on a regression board, is not among the entry's metrics and ends as NaN.
  for (const auto& [name, member] : kMetricMembers) {
    if (metric != name) continue;
    for (const auto& [m, v] : e.metrics)
      if (m == member) return v;
  }
  return kNaN;
}

}  // namespace

// Lists of different length, or empty ones, give NaN for all three. For actual 1, 2, 3 and
// predicted 1, 2, 4 the mean is 2, sse 1, sst 2 and sae 1, so R2 is 0.5, RMSE about 0.577 and MAE
// about 0.333.
Scores RegressionScores(const std::vector<double>& actual, const std::vector<double>& predicted) {
  const size_t n = std::min(actual.size(), predicted.size());
  if (n == 0 || actual.size() != predicted.size()) {
    return {{"R2", kNaN}, {"RMSE", kNaN}, {"MAE", kNaN}};
  }
  const double mean = std::accumulate(actual.begin(), actual.end(), 0.0) / n;
  double sse = 0, sst = 0, sae = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = actual[i] - predicted[i];
    sse += e * e;
    sae += std::fabs(e);
    sst += (actual[i] - mean) * (actual[i] - mean);
  }
  // With equal actual values there is no variance to explain and the division would be by zero, so
  // R2 is undefined.
  const double r2 = sst > 0 ? 1 - sse / sst : kNaN;
  return {{"R2", r2}, {"RMSE", std::sqrt(sse / n)}, {"MAE", sae / n}};
}

Scores ClassificationScores(const std::vector<double>& actual,
                            const std::vector<double>& probability) {
  const size_t n = actual.size();
  if (n == 0 || probability.size() != n) {
    return {{"Accuracy", kNaN}, {"LogLoss", kNaN}, {"AUC", kNaN}};
  }
  size_t right = 0;
  double loss = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool positive = actual[i] >= 0.5;
    // Clamped for the logarithm only; the accuracy and the ranking below use the probability as
    // given.
    const double p = std::clamp(probability[i], kProbabilityFloor, 1 - kProbabilityFloor);
    right += (probability[i] >= 0.5) == positive ? 1 : 0;
    loss -= positive ? std::log(p) : std::log(1 - p);
  }
  // AUC as the share of (positive, negative) pairs ranked right, ties counting half.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return probability[a] < probability[b]; });
  double rank_sum = 0;
  size_t positives = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && probability[order[j]] == probability[order[i]]) ++j;
    // For sorted probabilities 0.2, 0.5, 0.5, 0.9 the tie has i = 1 and j = 3, so both rows get (1
    // + 1 + 3) / 2 = 2.5, the mean of ranks 2 and 3. This makes the result independent of how the
    // sort orders equals.
    const double mid_rank = (i + 1 + j) / 2.0;  // ranks i+1..j share their mean
    for (size_t k = i; k < j; ++k) {
      if (actual[order[k]] >= 0.5) {
        rank_sum += mid_rank;
        ++positives;
      }
    }
    i = j;
  }
  const size_t negatives = n - positives;
  // Subtracts the smallest rank sum the positives could have, which leaves the number of pairs
  // won. If the rows of that example are labelled 0, 0, 1, 1 in sorted order, the sum is 2.5 + 4 =
  // 6.5, less 3 is 3.5, and over 4 pairs gives 0.875. With one class only there are no pairs and
  // the value is undefined.
  const double auc =
      positives > 0 && negatives > 0
          ? (rank_sum - positives * (positives + 1) / 2.0) / (double(positives) * negatives)
          : kNaN;
  return {{"Accuracy", static_cast<double>(right) / n}, {"LogLoss", loss / n}, {"AUC", auc}};
}

// Clearing the entries lets one collector serve several trainings in turn. The test values are
// copied, so the dataset need not outlive this call.
void Collector::TrainingStarted(const base::Dataset& data, bool classify, int) {
  std::lock_guard<std::mutex> lock(mu_);
  actual_ = data.YTest;
  classify_ = classify;
  entries_.clear();
}

// Entries are kept in the order learners finish. The lock is taken only once the shared members
// are needed; a failed learner is kept with its error text and no metrics.
void Collector::LearnerFinished(const base::LearnerOutcome& o) {
  Entry e;
  e.learner = o.suffix;
  e.model_key = o.model_key;
  e.failed = !o.status.ok();
  if (e.failed) e.error = o.status.message();
  e.score = o.accuracy;
  e.runs = o.runs;
  e.fit_seconds = o.fit_seconds;
  std::lock_guard<std::mutex> lock(mu_);
  if (!e.failed) {
    // For a classification the predictions are read as probabilities of the positive class.
    e.metrics = classify_ ? ClassificationScores(actual_, o.predictions)
                          : RegressionScores(actual_, o.predictions);
  }
  entries_.push_back(std::move(e));
}

// Gives a copy, so the caller can walk it while further learners finish.
std::vector<Entry> Collector::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

bool Collector::classify() const {
  std::lock_guard<std::mutex> lock(mu_);
  return classify_;
}

// Entries keep their order; nothing is ranked here. `learners` supplies the driver's figure for a
// non-default metric and the validation scores.
kova::json::Json ToJson(const std::string& algokey, const std::string& chosen, bool classify,
                        const std::vector<Entry>& entries, const std::string& metric,
                        const std::vector<base::TrainResult>& learners) {
  const bool by_default = IsDefaultMetric(metric);
  kova::json::Json board;
  board["Algokey"] = algokey;
  board["Chosen"] = chosen;
  board["ChoiceMetric"] = by_default ? (classify ? "Accuracy" : "Forecastaccuracy") : metric;
  // Readers cannot tell the kind from a non-default metric's name alone.
  board["Classification"] = classify;
  kova::json::Json rows = kova::json::Json::array();
  for (const auto& e : entries) {
    kova::json::Json r;
    r["Learner"] = e.learner;
    r["Model"] = e.model_key;
    // A failed learner is never marked chosen, even if its model key matches.
    r["Chosen"] = !e.failed && e.model_key == chosen;
    r["Score"] = e.failed      ? kova::json::Json(nullptr)
                 : by_default ? Number(e.score)
                              : Number(ScoreOn(metric, e, learners));
    kova::json::Json m = kova::json::Json::object();
    for (const auto& [name, v] : e.metrics) m[name] = Number(v);
    r["Metrics"] = m;
    // Chosen on validation rows: the figure it was ranked by beside its test rows' scores.
    for (const auto& l : learners) {
      // "ChoiceRows" is therefore present only when at least one learner that did not fail has a
      // selection score.
      if (l.model_key != e.model_key || !l.selection_score || e.failed) continue;
      r["ValidationScore"] = Number(*l.selection_score);
      board["ChoiceRows"] = "validation";
    }
    r["Runs"] = e.runs;
    r["FitSeconds"] = e.fit_seconds;
    r["Failed"] = e.failed;
    r["Error"] = e.error;
    rows.push_back(r);
  }
  board["Entries"] = rows;
  return board;
}

// The key becomes part of a file name, so it is checked before a path is built. The folder lies
// under the working directory and is ensured before each write.
kova::Status Save(const std::string& algokey, const kova::json::Json& board) {
  if (!kova::files::IsSafeName(algokey)) return kova::MakeError("invalid algorithm key " + algokey);
  if (auto st = kova::files::EnsureDir(kFolder); !st.ok()) return st;
  return kova::files::WriteFileAtomic(std::string("./") + kFolder + "/" + algokey + ".json",
                                      kova::json::Dump(board, 1), 0644);
}

// Applies the same key check as Save. Any failure to read is reported as a missing board, while
// text that does not parse gets its own message.
kova::Result<kova::json::Json> Load(const std::string& algokey) {
  if (!kova::files::IsSafeName(algokey)) return kova::MakeError("invalid algorithm key " + algokey);
  auto text = kova::files::ReadFile(std::string("./") + kFolder + "/" + algokey + ".json");
  if (!text.ok()) return kova::MakeError("no leaderboard for " + algokey);
  kova::json::Json j;
  if (!kova::json::Parse(*text, j)) return kova::MakeError("unreadable leaderboard of " + algokey);
  return j;
}

}  // namespace leaderboard
