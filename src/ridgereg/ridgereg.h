// Ridge regression solved through a thin SVD of the training rows scaled by their
// column root mean squares; ten drawn penalties per model run, the best sealed as
// "./models/" + stem + "_jsonrdg". The learner fits an intercept (columns and
// target centred first); models stored without one predict without one.
#pragma once

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <optional>
#include <string>
#include <vector>

#include "base/dataset.h"
#include "base/learner.h"
#include "common/result.h"

namespace ridgereg {

inline constexpr const char* kSuffix = "rdg";  // model key = AlgoKeyFromPath + kSuffix

struct RidgeRegression {
  Eigen::MatrixXd X;                                   // rows x columns
  std::optional<Eigen::BDCSVD<Eigen::MatrixXd>> XSVD;  // of XScaled, once factorised
  Eigen::MatrixXd U;                                   // rows x k
  Eigen::MatrixXd D;                                   // k x k, shrunk inverse singular values
  Eigen::MatrixXd V;                                   // columns x k
  Eigen::MatrixXd XScaled;                             // X with columns divided by Scales
  Eigen::VectorXd Y;                                   // rows
  Eigen::VectorXd Scales;                              // root mean square of every column
  double L2Penalty = 0;
  Eigen::VectorXd Coefficients;  // for unscaled inputs
  std::vector<double> Fitted;
  std::vector<double> Residuals;
  std::vector<double> StdErrs;  // diagonal of the coefficients' covariance
  Eigen::MatrixXd UtU;          // U'U (k x k), kept with the factorisation
  // With an intercept the columns and the target are centred before scaling and
  // solving; the intercept puts the means back.
  bool FitIntercept = false;
  Eigen::VectorXd Means;  // of every column (zeros without an intercept)
  double YMean = 0;
  double Intercept = 0;

  // Scales, XScaled, the decomposition, U, D, V, Coefficients, Fitted,
  // Residuals and StdErrs. Fails on a column that is 0 in every row, a value
  // that is not a finite number, or a decomposition that does not converge.
  kova::Status Regress();

  // Forecast accuracy of `coefficients` (and `intercept`) on the test rows (rows
  // as long as the coefficients), predicted exactly as the stored model predicts.
  double predict(const Eigen::VectorXd& coefficients, const base::Rows& xtest,
                 const std::vector<double>& ytest, double intercept = 0) const;

  kova::Status scaleX();
  // Reuses a factorisation already held in XSVD, so a new penalty costs only
  // the small products.
  kova::Status solveSVD();
  void calcStdErr();
};

// A new problem with Fitted and Residuals zero.
RidgeRegression New(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double penalty);

std::vector<double> getDiag(const Eigen::MatrixXd& m);
void setDiag(Eigen::MatrixXd& m, const std::vector<double>& diag);

// A stored model: the coefficients and, in models that have one, the intercept.
struct StoredModel {
  std::vector<double> coefficients;
  std::optional<double> intercept;
};

// The stored text {"rows":n,"data":[...]} with "intercept":b after them when
// given; a value that is not a finite number cannot be encoded.
kova::Result<std::string> MarshalText(const Eigen::VectorXd& coefficients,
                                      std::optional<double> intercept = std::nullopt);
// The coefficients under "data" ("rows" is not read); "data" must be an array
// of numbers.
kova::Result<std::vector<double>> UnmarshalText(const std::string& text);
// UnmarshalText and the optional "intercept" (a number when present).
kova::Result<StoredModel> UnmarshalModel(const std::string& text);

// The value a stored model gives for one row of `n` values: the sum of value j x
// coefficient j, then plus the intercept when the model has one (so models stored
// without one give exactly what they always gave).
double PredictRow(const double* x, std::size_t n, const double* coef,
                  std::optional<double> intercept);

// Seals the coefficients (and intercept) as "./models/" + pkey (`path` carries
// the same text, unused).
kova::Status writeProgram(const Eigen::VectorXd& prog, const std::string& path,
                          const std::string& pkey, std::optional<double> intercept = std::nullopt);
// Opens and reads a sealed coefficient file.
kova::Result<StoredModel> readModel(const std::string& path);

// Trains 10 x modelruns sub-models and seals the best. The first has no penalty;
// the others' penalties are drawn on a log scale relative to the largest squared
// singular value of the scaled training rows, one draw per equal share of
// [1e-6, 10] x that value, so that they run from no shrinkage to heavy shrinkage.
base::TrainResult Run(const base::Rows& XTrain, const std::vector<double>& YTrain,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& depvar, int modelruns,
                      const base::TrainingContext& context = {});

// Opens the sealed model once; the callable predicts one input text
// ("v1,v2,..."; fewer values than coefficients use only those given; a piece that
// is not a number, or more values than coefficients, is an error with value -1).
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);

// OpenPredictor and one call; value -1 on error.
base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy);

}  // namespace ridgereg
