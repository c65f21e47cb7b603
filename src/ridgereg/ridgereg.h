// Ridge regression without intercept, solved through a thin SVD of the
// training rows scaled by their column root mean squares; ten drawn penalties
// per model run, the best sealed as "./models/" + stem + "_jsonrdg".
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

  // Scales, XScaled, the decomposition, U, D, V, Coefficients, Fitted,
  // Residuals and StdErrs. Fails on a column that is 0 in every row, a value
  // that is not a finite number, or a decomposition that does not converge.
  kova::Status Regress();

  // Forecast accuracy of `coefficients` on the test rows (rows as long as the
  // coefficients).
  double predict(const Eigen::VectorXd& coefficients, const base::Rows& xtest,
                 const std::vector<double>& ytest) const;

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

// The stored text {"rows":n,"data":[...]}; a coefficient that is not a finite
// number cannot be encoded.
kova::Result<std::string> MarshalText(const Eigen::VectorXd& coefficients);
// The coefficients under "data" ("rows" is not read); "data" must be an array
// of numbers.
kova::Result<std::vector<double>> UnmarshalText(const std::string& text);

// Seals the coefficients as "./models/" + pkey (`path` carries the same text, unused).
kova::Status writeProgram(const Eigen::VectorXd& prog, const std::string& path,
                          const std::string& pkey);
// Opens and reads a sealed coefficient file.
kova::Result<std::vector<double>> readModel(const std::string& path);

// Trains 10 x modelruns sub-models with drawn penalties and seals the best.
base::TrainResult Run(const base::Rows& XTrain, const std::vector<double>& YTrain,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& depvar, int modelruns);

// Opens the sealed model once; the callable predicts one input text
// ("v1,v2,..."; a piece that is not a number counts as 0; fewer values than
// coefficients use only those given; more is an error with value -1).
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy);

// OpenPredictor and one call; value -1 on error.
base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy);

}  // namespace ridgereg
