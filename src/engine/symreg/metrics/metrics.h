// Scoring predictions against targets: losses, label metrics and their names.
//
// Metrics hold no mutable state; one metric may be applied from any number of threads.
// Absent weights are passed as an empty span.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace metrics {

// Score and error value of Apply. On failure `score` holds the metric's score on error.
struct Score {
  double score = 0;
  kova::Status status;
  bool ok() const { return status.ok(); }
};

class Metric {
 public:
  virtual ~Metric() = default;
  virtual Score Apply(std::span<const double> y_true, std::span<const double> y_pred,
                      std::span<const double> weights = {}) const = 0;
  virtual bool BiggerIsBetter() const = 0;
  virtual bool Classification() const = 0;
  virtual bool NeedsProbabilities() const = 0;
  virtual std::string String() const = 0;
};

// A metric with per-prediction gradients of the loss (LogLoss, MAE, MSE).
// Test with std::dynamic_pointer_cast<const DiffMetric>.
class DiffMetric : public Metric {
 public:
  virtual kova::Result<std::vector<double>> Gradients(std::span<const double> y_true,
                                                      std::span<const double> y_pred) const = 0;
};

using MetricPtr = std::shared_ptr<const Metric>;
using DiffMetricPtr = std::shared_ptr<const DiffMetric>;

// "Mismatched lengths: len(yTrue) != len(yPred) (%d != %d)"
kova::Error errMismatchedLengths(long long y_true_len, long long y_pred_len);
// "Unknown metric name: '%s'"
kova::Error errUnknownMetric(const std::string& metric_name);

// ---- Regression ----
class MSE final : public DiffMetric {
 public:
  Score Apply(std::span<const double>, std::span<const double>,
              std::span<const double> = {}) const override;
  kova::Result<std::vector<double>> Gradients(std::span<const double>,
                                              std::span<const double>) const override;
  bool BiggerIsBetter() const override { return false; }
  bool Classification() const override { return false; }
  bool NeedsProbabilities() const override { return false; }
  std::string String() const override { return "mse"; }
};

class MAE final : public DiffMetric {
 public:
  Score Apply(std::span<const double>, std::span<const double>,
              std::span<const double> = {}) const override;
  kova::Result<std::vector<double>> Gradients(std::span<const double>,
                                              std::span<const double>) const override;
  bool BiggerIsBetter() const override { return false; }
  bool Classification() const override { return false; }
  bool NeedsProbabilities() const override { return false; }
  std::string String() const override { return "mae"; }
};

class RMSE final : public Metric {
 public:
  Score Apply(std::span<const double>, std::span<const double>,
              std::span<const double> = {}) const override;
  bool BiggerIsBetter() const override { return false; }
  bool Classification() const override { return false; }
  bool NeedsProbabilities() const override { return false; }
  std::string String() const override { return "rmse"; }
};

class R2 final : public Metric {
 public:
  Score Apply(std::span<const double>, std::span<const double>,
              std::span<const double> = {}) const override;
  bool BiggerIsBetter() const override { return true; }
  bool Classification() const override { return false; }
  bool NeedsProbabilities() const override { return false; }
  std::string String() const override { return "r2"; }
};

class AbsolutePearson final : public Metric {
 public:
  Score Apply(std::span<const double>, std::span<const double>,
              std::span<const double> = {}) const override;
  bool BiggerIsBetter() const override { return true; }
  bool Classification() const override { return false; }
  bool NeedsProbabilities() const override { return false; }
  std::string String() const override { return "pearson"; }
};

// ---- Probabilities ----
class LogLoss final : public DiffMetric {
 public:
  Score Apply(std::span<const double>, std::span<const double>,
              std::span<const double> = {}) const override;
  kova::Result<std::vector<double>> Gradients(std::span<const double>,
                                              std::span<const double>) const override;
  bool BiggerIsBetter() const override { return false; }
  bool Classification() const override { return true; }
  bool NeedsProbabilities() const override { return true; }
  std::string String() const override { return "logloss"; }
};

// ---- Labels ----
// Common flags of the label metrics: classification, bigger is better, score 0 on error.
class LabelMetric : public Metric {
 public:
  bool BiggerIsBetter() const override { return true; }
  bool Classification() const override { return true; }
  bool NeedsProbabilities() const override { return false; }
};

#define KOVA_LABEL_METRIC(Type, name)                                          \
  class Type final : public LabelMetric {                                      \
   public:                                                                     \
    Score Apply(std::span<const double>, std::span<const double>,              \
                std::span<const double> = {}) const override;                  \
    std::string String() const override { return name; }                       \
  };
#define KOVA_CLASS_METRIC(Type, name)                                          \
  class Type final : public LabelMetric {                                      \
   public:                                                                     \
    explicit Type(double cls = 1) : Class(cls) {}                              \
    Score Apply(std::span<const double>, std::span<const double>,              \
                std::span<const double> = {}) const override;                  \
    std::string String() const override { return name; }                       \
    double Class; /* the positive class */                                     \
  };

KOVA_LABEL_METRIC(Accuracy, "accuracy")
KOVA_CLASS_METRIC(Precision, "precision")
KOVA_LABEL_METRIC(MacroPrecision, "macro_precision")
KOVA_LABEL_METRIC(MicroPrecision, "micro_precision")
KOVA_LABEL_METRIC(WeightedPrecision, "weighted_precision")
KOVA_CLASS_METRIC(Recall, "recall")
KOVA_LABEL_METRIC(MacroRecall, "macro_recall")
KOVA_LABEL_METRIC(MicroRecall, "micro_recall")
KOVA_LABEL_METRIC(WeightedRecall, "weighted_recall")
KOVA_CLASS_METRIC(F1, "f1")
KOVA_LABEL_METRIC(MacroF1, "macro_f1")
KOVA_LABEL_METRIC(MicroF1, "micro_f1")
KOVA_LABEL_METRIC(WeightedF1, "weighted_f1")

#undef KOVA_LABEL_METRIC
#undef KOVA_CLASS_METRIC

// ---- Negation ----
// Negated score of the wrapped metric ("neg_" + name); opposite BiggerIsBetter; no gradients.
class Negative final : public Metric {
 public:
  explicit Negative(MetricPtr metric) : Metric_(std::move(metric)) {}
  Score Apply(std::span<const double>, std::span<const double>,
              std::span<const double> = {}) const override;
  bool BiggerIsBetter() const override { return !Metric_->BiggerIsBetter(); }
  bool Classification() const override { return Metric_->Classification(); }
  bool NeedsProbabilities() const override { return Metric_->NeedsProbabilities(); }
  std::string String() const override { return "neg_" + Metric_->String(); }
  const MetricPtr& metric() const { return Metric_; }

 private:
  MetricPtr Metric_;
};

// Metric by name ("mse", "neg_r2", ...); `cls` is the positive class of precision,
// recall and f1. Unknown names fail with errUnknownMetric.
kova::Result<MetricPtr> ParseMetric(const std::string& name, int cls);

// Weighted Pearson correlation of x and y (weights empty = all 1); NaN when either is constant.
double WeightedPearson(std::span<const double> x, std::span<const double> y,
                       std::span<const double> weights = {});

// ---- Confusion matrix ----
// M[true class][predicted class] = row count or sum of weights.
class ConfusionMatrix {
 public:
  std::map<double, std::map<double, double>> M;

  size_t NClasses() const { return M.size(); }
  // True classes in ascending order.
  std::vector<double> Classes() const;
  double TruePositives(double c) const;
  double FalsePositives(double c) const;
  double FalseNegatives(double c) const;
  double TrueNegatives(double c) const;
  // Tab-aligned table of totals.
  std::string String() const;
};

kova::Result<ConfusionMatrix> MakeConfusionMatrix(std::span<const double> y_true,
                                                  std::span<const double> y_pred,
                                                  std::span<const double> weights = {});

}  // namespace metrics
