// The input optimiser: a two-phase random search of a trained model's inputs
// for the smallest or largest prediction, within bounds taken from the model's
// training file and the caller's constraints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/learner.h"
#include "common/random.h"
#include "common/result.h"

namespace kovaoptimize {

inline constexpr int kFirstPhaseCount = 50000;
inline constexpr int kSecondPhaseCount = 20000;
// Value of a candidate when the model key names no known learner.
inline constexpr double kNoLearnerValue = -999;

// The four texts of the model information record the search needs.
struct AlgoInfo {
  std::string Fieldnames;
  std::string Filename;
  std::string DependentVariable;
  std::string Algo;
};

// One request's settings, as decoded by the route.
struct Settings {
  std::string algokey;
  int64_t ismin = 1;          // 1 minimises, anything else maximises
  std::string constraints;    // "name:min:max,..." or "Best"
  int64_t a1constype = 1;     // bound type 1, 2 or 3
  int64_t stretchbounds = 0;  // percent, bound type 3
  int64_t timeout = 120;      // seconds for reading the model record; 0 or less: no limit
  int64_t usedeploy = 0;
  int64_t epsilon = 10;       // percent, second-phase neighbourhood
  std::string host_header;    // the request's Host header ("KOVAHOST")
};

// Opens a model once for many predictions (by default through the prediction
// dispatch table). Returning a null predictor means "no learner for this key":
// every candidate then predicts kNoLearnerValue.
using Opener =
    std::function<kova::Result<base::RowPredictor>(const std::string& model_key, int usedeploy)>;
Opener DispatchOpener();

// Reads the model information record of an algorithm key. The service gives
// its own registry reading; the optimiser knows nothing of where records live.
using RecordReader =
    std::function<kova::Result<AlgoInfo>(const std::string& algokey, int usedeploy)>;

// What the route answers; the route writes it unchanged.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Route body: reads the record, runs the search and gives the answer (or an
// {"ERROR":...} object).
Answer Dooptimize(const Settings& settings, const RecordReader& read,
                  const Opener& opener = DispatchOpener());

// Everything after reading the record: the answer text, or the message for
// the "ERROR" object. Stores the answer with writetodb.
kova::Result<std::string> Optimize(const Settings& settings, const AlgoInfo& info,
                                   const Opener& opener);

// The record through `read`, given up after `timeout` seconds (0 or less: no
// limit).
kova::Result<AlgoInfo> getalgoinfo(const std::string& algokey, int64_t timeout,
                                   int64_t usedeploy, const RecordReader& read);

// The four texts of a record as "/algoinfo" answers it (`text`); an error
// quoting the text when it is no record.
kova::Result<AlgoInfo> ParseRecord(const std::string& algokey, const std::string& text);

// The rows of the training file (header first) without the dependent
// variable's column and then without the first remaining column. Every record
// must have the header's field count.
kova::Result<std::vector<std::vector<std::string>>> Readcsv(const std::string& filename,
                                                            const std::string& depvar);

// Statistics text {"DescriptiveStats":[...],"Constraints":[...]} of the rows'
// columns, three decimals; an error when there is no variable or no data row.
kova::Result<std::string> Getstats(const std::vector<std::vector<std::string>>& rows);

// Smallest and largest of a non-empty list.
std::pair<double, double> findMinAndMax(const std::vector<double>& values);
// Population standard deviation: sqrt(sum((v - mean)^2) / n).
double Getstd(const std::vector<double>& values, double mean, double n);

// The statistics text re-encoded (keys sorted, shortest numbers) with the
// caller's bounds applied; an error when it is not a JSON object.
kova::Result<std::string> checkconstraints(const std::string& constraints,
                                           const std::string& stats);

// Sets "Min" or "Max" (`key`) of the variable's "Constraints" element to
// `value` read as a number (0 when it is not one); the element is found by the
// variable's position in "DescriptiveStats". Unknown names change nothing.
std::string setjson(const std::string& json, const std::string& variable, const std::string& key,
                    const std::string& value);

struct Drawn {
  std::vector<double> values;
  double lo = 0;
  double hi = 0;
};

// Reseeds `rng` from the clock and draws `count` values in [lo, hi) for bound
// type 1 (min, max), 2 (min - std, max + std), 3 (stretched by stretch
// percent) or 4 (centre +- stretch percent of the centre). Other types draw
// nothing and give min and max.
Drawn floatrandom(double min, double max, int count, int64_t boundtype, double stddev,
                  int64_t stretch, const std::string& centre,
                  kova::RandomSource& rng = kova::ProcessRandom());

struct Generated {
  std::vector<std::vector<double>> values;  // per variable, `count` candidates
  std::vector<std::string> names;
  std::string stats;  // with each variable's sampling bounds as its constraints
};

// Candidates for every variable of the statistics text. `centre` is a row text
// "v1,v2,..." (bound type 4) or empty.
kova::Result<Generated> Generatevars(const std::string& stats, int64_t boundtype,
                                     int64_t stretch, int count, const std::string& centre);

// The single-row prediction for a model key through the dispatch table,
// rounded to three decimals (halves away from zero); kNoLearnerValue without
// error for a key no learner answers.
kova::Result<double> dosarvopredict(const std::string& model_key, const std::string& row,
                                    int64_t usedeploy);

// Row text of candidate d: every variable's value with three decimals, comma-separated.
std::string FormatRow(const std::vector<std::vector<double>>& values, size_t d);

struct Best {
  double prediction = 0;  // three decimals
  std::string row;
};

// Predicts every candidate row and keeps the best: the smallest prediction
// (first of equals) when ismin is 1, else the largest (last of equals).
// Failed and non-finite predictions are skipped; an error when none is left.
kova::Result<Best> PickBest(const std::vector<std::vector<double>>& values, int64_t ismin,
                            const base::RowPredictor& predictor);

// The second phase: the best of the candidates drawn around the first-phase best row.
kova::Result<Best> epsilonoptimizemain(const std::vector<std::vector<double>>& values,
                                       int64_t ismin, const base::RowPredictor& predictor);

// Stores the answer as the entry "Optimal" of the algorithm key's bucket.
kova::Status writetodb(const std::string& algokey, const std::string& answer);

}  // namespace kovaoptimize
