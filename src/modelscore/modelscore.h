// Choice metrics: how a training driver ranks the models its learners sealed,
// scored on the held-out rows. Forecast accuracy (regression) and 0/1 accuracy
// (classification) stay the defaults; the others are chosen per request.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace modelscore {

enum class Metric { kFa, kR2, kRmse, kMae, kAccuracy, kLogloss, kAuc };

// The request texts: "fa", "r2", "rmse", "mae", "accuracy", "logloss", "auc".
const char* Name(Metric m);
bool IsClassification(Metric m);
// rmse, mae and logloss are losses: lower is better.
bool HigherIsBetter(Metric m);

// The metric a request names for its kind of training; empty text gives the
// default ("fa" or "accuracy"). Anything else is an error naming the choices.
kova::Result<Metric> ParseMetric(const std::string& text, bool classification);
// The metrics of one kind, default first.
const std::vector<Metric>& MetricsFor(bool classification);

// Score of predictions against actual values. Classification predictions are
// probabilities of class 1; actual classes are 0 and 1 (others are not counted).
// NaN when the rows give no answer (none, or one class only for auc).
double Score(Metric m, const std::vector<double>& ytrue, const std::vector<double>& ypred);

// Every metric of one kind, by name.
std::map<std::string, double> Scores(bool classification, const std::vector<double>& ytrue,
                                     const std::vector<double>& ypred);

// a strictly better than b; a NaN score is never better, and anything beats NaN.
bool Better(Metric m, double a, double b);

// A model a driver may choose while any other qualifies: every prediction finite,
// and the predictions not constant. A classifier is constant when it answers the
// same class for every row although the rows hold both classes.
bool Usable(bool classification, const std::vector<double>& ytrue,
            const std::vector<double>& ypred);

// One model a driver may choose: its learner's place in the preference order
// (lower is preferred on ties), its score on the choice metric, and Usable.
struct Candidate {
  int rank = 0;
  double score = 0;
  bool usable = true;
};

// Index of the chosen candidate: among the usable ones (all, when none is), the
// most preferred unless one later in the preference order scores strictly
// better. `candidates` must not be empty.
size_t Choose(const std::vector<Candidate>& candidates, Metric m);

}  // namespace modelscore
