/*
 * Trains, seals and applies ridge regression models. Run checks the rows, builds one
 * RidgeRegression and calls Regress for each penalty: the first call scales and factorises X,
 * later calls find XSVD filled and redo the products that depend on the penalty. Each fit is
 * scored on the test rows, and the best goes through MarshalText and writeProgram into a sealed
 * file. OpenPredictor takes the way back through readModel and UnmarshalModel and returns a
 * callable that holds the model.
 */
#include "ridgereg/ridgereg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/predict_once.h"
#include "base/sealed.h"
#include "algoutils/accuracy.h"
#include "base/input_row.h"
#include "base/observer.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"

namespace ridgereg {
namespace {

constexpr int kSubModelsPerRun = 10;
constexpr double kTinySingular = 1e-15;
// Penalties relative to the largest squared singular value, as powers of ten:
// 1e-6 leaves the fit as good as unpenalised, 10 shrinks every direction tenfold.
constexpr double kLogPenaltyMin = -6;
constexpr double kLogPenaltyMax = 1;
// A centred column whose spread is this small beside its size is constant.
constexpr double kConstantColumn = 1e-12;

// One sub-model as Run keeps it, copied out because the next Regress overwrites the fitted fields.
struct RidgeRun {
  std::vector<double> model;  // coefficients
  double accuracy = -1;           // forecast accuracy; larger is better
  double penalty = 0;
  double intercept = 0;
};

base::TrainResult Failed(kova::Error error) {
  base::TrainResult r;
  r.status = std::move(error);
  return r;
}
base::TrainResult Failed(std::string message) { return Failed(kova::MakeError(std::move(message))); }

// Sum of value j x coefficient j; the scoring in Run and PredictSarvo share it
// so they agree to the bit.
double Dot(const double* x, std::size_t n, const double* coef) {
  // Adds in index order starting from 0; summing in another order could round differently and
  // change what stored models answer.
  double s = 0;
  for (std::size_t j = 0; j < n; ++j) s += x[j] * coef[j];
  return s;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Run passes the width of the first training row for both sets. The copy into X indexes every
// training row up to that width unchecked, so a short row has to be refused here. The message
// counts rows from 1.
kova::Status CheckRows(const base::Rows& rows, std::size_t cols, const char* what) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != cols) {
      return kova::MakeError(std::string("Error: ") + what + " row " + std::to_string(r + 1) +
                             " has " + std::to_string(rows[r].size()) + " values, expected " +
                             std::to_string(cols) + " - rdg");
    }
  }
  return kova::Status::Ok();
}

}  // namespace

// FitIntercept stays false, so a caller who wants an intercept sets it before the first Regress.
RidgeRegression New(const Eigen::MatrixXd& X, const Eigen::VectorXd& Y, double penalty) {
  RidgeRegression r;
  r.X = X;
  r.Y = Y;
  r.L2Penalty = penalty;
  r.Fitted.assign(static_cast<std::size_t>(X.rows()), 0.0);
  r.Residuals.assign(static_cast<std::size_t>(X.rows()), 0.0);
  return r;
}

std::vector<double> getDiag(const Eigen::MatrixXd& m) {
  const Eigen::Index n = std::min(m.rows(), m.cols());
  std::vector<double> d(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = m(i, i);
  return d;
}

// Writes as many entries as the shorter of diagonal and list allows and leaves all other cells
// alone, which is why solveSVD zeroes D first.
void setDiag(Eigen::MatrixXd& m, const std::vector<double>& diag) {
  const Eigen::Index n =
      std::min<Eigen::Index>(std::min(m.rows(), m.cols()), static_cast<Eigen::Index>(diag.size()));
  for (Eigen::Index i = 0; i < n; ++i) m(i, i) = diag[static_cast<std::size_t>(i)];
}

// Fills Scales, Means and XScaled from X. With an intercept, a column that varies ends with mean 0
// and root mean square 1: (1, 7) has mean 4 and spread 3 and becomes (-1, 1). Without one the mean
// stays in, and the same column is divided by its root mean square 5, giving (0.2, 1.4).
kova::Status RidgeRegression::scaleX() {
  const Eigen::Index rows = X.rows();
  if (rows == 0 || X.cols() == 0) return kova::MakeError("Error: no training data - rdg");
  // Checked first, so an infinity found in Scales below can only come from squares that
  // overflowed.
  if (!X.allFinite())
    return kova::MakeError("Error: a training value is not a finite number - rdg");
  const Eigen::RowVectorXd mean_row =
      Eigen::RowVectorXd::Constant(rows, 1.0 / static_cast<double>(rows));
  Scales = (mean_row * X.cwiseProduct(X)).transpose().cwiseSqrt();
  for (Eigen::Index j = 0; j < Scales.size(); ++j) {
    // This test comes before the centring, so a column of zeros is refused with an intercept too,
    // although other constant columns are let through there.
    if (Scales(j) == 0) {
      return kova::MakeError("Error: training column " + std::to_string(j + 1) +
                             " is 0 in every row - rdg");
    }
    if (!std::isfinite(Scales(j))) {
      return kova::MakeError("Error: training column " + std::to_string(j + 1) +
                             " is too large to scale - rdg");
    }
  }
  if (!FitIntercept) {
    Means = Eigen::VectorXd::Zero(X.cols());
    XScaled = X.array().rowwise() / Scales.transpose().array();
    return kova::Status::Ok();
  }
  Means = (mean_row * X).transpose();
  Eigen::MatrixXd centred = X.rowwise() - Means.transpose();
  const Eigen::VectorXd spread = (mean_row * centred.cwiseProduct(centred)).transpose().cwiseSqrt();
  for (Eigen::Index j = 0; j < spread.size(); ++j) {
    // A constant column is the intercept's business: it gets no coefficient.
    if (!(spread(j) > kConstantColumn * Scales(j))) {
      // Exact zeros remove what rounding left of the column, and scale 1 avoids dividing by a
      // spread of about 0. The test is relative: a column of values near 1000 counts as constant
      // when its spread is about 1e-9 or less.
      centred.col(j).setZero();
      Scales(j) = 1;
    } else {
      Scales(j) = spread(j);
    }
  }
  XScaled = centred.array().rowwise() / Scales.transpose().array();
  return kova::Status::Ok();
}

// Needs XScaled, Scales and Means from scaleX. The solution is V D U'y, divided by Scales. D
// depends on the penalty and is rebuilt on each call, while U, V and UtU stay valid as long as
// XSVD is held.
kova::Status RidgeRegression::solveSVD() {
  if (!XSVD) {
    XSVD.emplace(XScaled, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (XSVD->info() != Eigen::Success) {
      // Dropping the failed decomposition makes the next Regress start again from scaleX instead
      // of reusing it.
      XSVD.reset();
      return kova::MakeError("Error: the singular value decomposition did not converge - rdg");
    }
    U = XSVD->matrixU();
    V = XSVD->matrixV();
    UtU = U.transpose() * U;
  }
  const Eigen::VectorXd& sigma = XSVD->singularValues();
  const Eigen::Index k = sigma.size();
  std::vector<double> d(static_cast<std::size_t>(k));
  for (Eigen::Index i = 0; i < k; ++i) {
    const double s = sigma(i);
    // The shrunk inverse: s = 2 gives 2 / 4 = 0.5 without a penalty and 2 / (4 + 4) = 0.25 with
    // penalty 4. The zero branch matters at penalty 0: a constant column set to zeros can produce
    // a singular value of 0, and the formula would then be 0 / 0.
    d[static_cast<std::size_t>(i)] = s < kTinySingular ? 0.0 : s / (s * s + L2Penalty);
  }
  D = Eigen::MatrixXd::Zero(k, k);
  setDiag(D, d);
  if (FitIntercept) {
    YMean = Y.mean();
    const Eigen::VectorXd centred = Y.array() - YMean;
    // The brackets make each step a matrix times a vector. Dividing by Scales turns a coefficient
    // per scaled unit into one per input unit: 6 at scale 3 becomes 2.
    Coefficients = (V * (D * (U.transpose() * centred))).cwiseQuotient(Scales);
    // Makes the mean row predict the mean target: with YMean 10, a column mean of 4 and
    // coefficient 2, the intercept is 10 - 8 = 2.
    Intercept = YMean - Means.dot(Coefficients);
  } else {
    const Eigen::VectorXd gamma = V * (D * (U.transpose() * Y));
    Coefficients = gamma.cwiseQuotient(Scales);
    Intercept = 0;
  }
  return kova::Status::Ok();
}

// Reads Residuals and D as the current penalty left them, so Regress calls it last.
void RidgeRegression::calcStdErr() {
  const double rows = static_cast<double>(X.rows());
  const double cols = static_cast<double>(X.cols());
  double ss = 0;
  for (double r : Residuals) ss += r * r;
  const double e = ss / (rows - cols - (FitIntercept ? 1 : 0));
  // A = V D U' (columns x rows). A A' = (V D) (U'U) (V D)', so the error
  // variance times the identity never has to be formed at rows x rows.
  const Eigen::MatrixXd VD = V * D;
  const Eigen::MatrixXd cov = e * (VD * UtU * VD.transpose());
  StdErrs = getDiag(cov);
}

// A filled XSVD means X is already scaled and factorised. For another penalty it is enough to set
// L2Penalty and call again; after a change to X or FitIntercept, XSVD must be reset first, or the
// old scaling and decomposition are used.
kova::Status RidgeRegression::Regress() {
  if (!XSVD) {
    if (auto st = scaleX(); !st.ok()) return st;
  }
  if (auto st = solveSVD(); !st.ok()) return st;
  const std::size_t rows = static_cast<std::size_t>(X.rows());
  const Eigen::VectorXd fitted = (X * Coefficients).array() + Intercept;
  Fitted.resize(rows);
  Residuals.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    Fitted[i] = fitted(static_cast<Eigen::Index>(i));
    Residuals[i] = Y(static_cast<Eigen::Index>(i)) - Fitted[i];
  }
  calcStdErr();
  return kova::Status::Ok();
}

// n may be below the number of coefficients: values (2, 3) with coefficients (1, 0.5, 4) and
// intercept 1 give 2 + 1.5 + 1 = 4.5, and the third coefficient plays no part.
double PredictRow(const double* x, std::size_t n, const double* coef,
                  std::optional<double> intercept) {
  const double s = Dot(x, n, coef);
  return intercept ? s + *intercept : s;
}

double RidgeRegression::predict(const Eigen::VectorXd& coefficients, const base::Rows& xtest,
                                const std::vector<double>& ytest, double intercept) const {
  std::vector<double> preds(xtest.size());
  const std::size_t n = static_cast<std::size_t>(coefficients.size());
  for (std::size_t r = 0; r < xtest.size(); ++r) {
    preds[r] = PredictRow(xtest[r].data(), std::min(n, xtest[r].size()), coefficients.data(),
                          intercept);
  }
  return algoutils::Forecastaccuracy(ytest, preds);
}

// JSON has no NaN or infinity, so a single such value fails the whole text.
kova::Result<std::string> MarshalText(const Eigen::VectorXd& coefficients,
                                      std::optional<double> intercept) {
  kova::json::Json data = kova::json::Json::array();
  for (Eigen::Index i = 0; i < coefficients.size(); ++i) {
    const double v = coefficients(i);
    if (!std::isfinite(v)) return kova::MakeError("json: unsupported value: " + NonFinite(v));
    data.push_back(v);
  }
  kova::json::Json j = kova::json::Json::object();
  j["rows"] = static_cast<int64_t>(coefficients.size());
  j["data"] = std::move(data);
  if (intercept) {
    if (!std::isfinite(*intercept)) {
      return kova::MakeError("json: unsupported value: " + NonFinite(*intercept));
    }
    j["intercept"] = *intercept;
  }
  return kova::json::Dump(j);
}

kova::Result<StoredModel> UnmarshalModel(const std::string& text) {
  auto coefs = UnmarshalText(text);
  if (!coefs.ok()) return coefs.error();
  StoredModel m;
  m.coefficients = std::move(coefs).value();
  // This second parse cannot fail: UnmarshalText has already accepted the same text and found an
  // object, so find can be used on j.
  kova::json::Json j;
  (void)kova::json::Parse(text, j);
  if (auto it = j.find("intercept"); it != j.end()) {
    if (!it->is_number()) return kova::MakeError("\"intercept\" is not a number");
    m.intercept = it->get<double>();
  }
  return m;
}

// The object check has to come before find, and each element is checked before get. An empty
// "data" array passes and gives no coefficients.
kova::Result<std::vector<double>> UnmarshalText(const std::string& text) {
  kova::json::Json j;
  std::string err;
  if (!kova::json::Parse(text, j, &err)) return kova::MakeError(err);
  if (!j.is_object()) return kova::MakeError("model text is not a JSON object");
  auto it = j.find("data");
  if (it == j.end() || !it->is_array()) {
    return kova::MakeError("model text has no \"data\" array");
  }
  std::vector<double> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number()) return kova::MakeError("\"data\" holds a value that is not a number");
    out.push_back(v.get<double>());
  }
  return out;
}

// The text is made first, so a value that cannot be encoded stops here before anything is sealed.
// For a sealing failure the caller gets a general message and the log gets the cause.
kova::Status writeProgram(const Eigen::VectorXd& prog, const std::string& /*path*/,
                          const std::string& pkey, std::optional<double> intercept) {
  auto text = MarshalText(prog, intercept);
  if (!text.ok()) {
    kova::log::ErrShort("MarshalText ridge - " + text.message());
    return text.error();
  }
  kova::log::InfoShort("writeProgram ridge");
  auto st = base::SealModel(pkey, text.value());
  if (!st.ok()) {
    kova::log::ErrShort("writeProgram ridge - " + st.message());
    return kova::MakeError("Error: encrypting - rdg");
  }
  return kova::Status::Ok();
}

kova::Result<StoredModel> readModel(const std::string& path) {
  if (path.empty()) {
    kova::log::ErrShort("readModel ridge no path");
    return kova::MakeError(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. "
        "Try it with a valid filepath");
  }
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) {
    kova::log::ErrShort("readModel ridge - " + text.message());
    return text.error();
  }
  auto model = UnmarshalModel(text.value());
  if (!model.ok()) {
    kova::log::ErrShort("UnMarshalText ridge - " + model.message());
    kova::log::ErrShort("readModel ridge - " + model.message());
    return model.error();
  }
  return model;
}

// Checks the rows, fits and scores the sub-models, then seals the one with the best test accuracy.
// The models folder and the key are checked after training, so a bad name fails late.
base::TrainResult Run(const base::Rows& XTrain, const std::vector<double>& YTrain,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& /*depvar*/, int modelruns,
                      const base::TrainingContext& context) {
  kova::log::InfoShort("Run ridge");
  if (modelruns <= 0) return Failed("Error: no model runs requested - rdg");
  if (XTrain.empty() || YTrain.size() != XTrain.size()) {
    return Failed("Error: no training rows, or rows and targets differ in number - rdg");
  }
  if (XTest.empty() || YTest.size() != XTest.size()) {
    return Failed("Error: no test rows, or rows and targets differ in number - rdg");
  }
  const std::size_t cols = XTrain[0].size();
  if (cols == 0) return Failed("Error: training rows have no values - rdg");
  if (auto st = CheckRows(XTrain, cols, "training"); !st.ok()) return Failed(st.message());
  if (auto st = CheckRows(XTest, cols, "test"); !st.ok()) return Failed(st.message());

  const Eigen::Index rows = static_cast<Eigen::Index>(XTrain.size());
  Eigen::MatrixXd X(rows, static_cast<Eigen::Index>(cols));
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) X(i, static_cast<Eigen::Index>(j)) = XTrain[i][j];
  }
  const Eigen::VectorXd Y = Eigen::Map<const Eigen::VectorXd>(YTrain.data(), rows);

  const int total = kSubModelsPerRun * modelruns;
  // All draws are made before the loop, so where training stops has no influence on the penalty of
  // a given sub-model. The first draw goes unused, as sub-model 1 has no penalty.
  const std::vector<double> draws =
      algoutils::RandFloats(0, 1, total, context.Random(), context.SeedValue());

  // The decomposition does not depend on the penalty: one problem is factorised
  // once (by the unpenalised first sub-model) and re-solved for every penalty.
  RidgeRegression rr = New(X, Y, 0);
  rr.FitIntercept = true;
  std::vector<RidgeRun> records;
  records.reserve(static_cast<std::size_t>(total));
  double top = 0;  // largest squared singular value
  for (int k = 1; k <= total; ++k) {
    // A spent budget leaves the loop and goes on to seal the best sub-model so far; a cancel
    // returns at once and drops them all.
    if (context.BudgetSpent(k, kSubModelsPerRun)) break;
    if (context.RunBoundary(k, total)) return Failed(base::CancelledError());
    if (k > 1) {
      // Sub-model k draws its power of ten within the (k-1)th of total-1 equal
      // shares of the range, so the sub-models cover all of it.
      const double share = (k - 2 + draws[static_cast<std::size_t>(k - 1)]) / (total - 1);
      // With total 10, k = 6 and a draw of 0.5 the share is (4 + 0.5) / 9 = 0.5 and the power of
      // ten is -6 + 0.5 x 7 = -2.5, so the penalty is about 0.00316 x top.
      rr.L2Penalty =
          top * std::pow(10.0, kLogPenaltyMin + share * (kLogPenaltyMax - kLogPenaltyMin));
    }
    if (auto st = rr.Regress(); !st.ok()) {
      kova::log::ErrShort("Run ridge - " + st.message());
      return Failed(st.message());
    }
    if (k == 1) {
      // Eigen sorts singular values from largest to smallest, so the first one is the largest.
      // Later penalties are multiples of top, which is why the unpenalised fit has to run first.
      const double s = rr.XSVD->singularValues().size() ? rr.XSVD->singularValues()(0) : 0;
      top = s * s;
    }
    const double acc = rr.predict(rr.Coefficients, XTest, YTest, rr.Intercept);
    char buf[200];
    std::snprintf(buf, sizeof buf, "Sub-Model %d - Mape:%.5f, Penalty: %.5f\n", k, acc,
                  rr.L2Penalty);
    kova::log::InfoShort(std::string("Run ridge - ") + buf);
    records.push_back({std::vector<double>(rr.Coefficients.data(),
                                           rr.Coefficients.data() + rr.Coefficients.size()),
                       acc, rr.L2Penalty, rr.Intercept});
  }
  // Stable, so among equally accurate sub-models the one trained first wins.
  std::stable_sort(records.begin(), records.end(), [](const RidgeRun& a, const RidgeRun& b) {
    return algoutils::BetterAccuracy(a.accuracy, b.accuracy);
  });
  const RidgeRun& best = records.front();
  kova::log::Out("Best Ridge Mape:  " + kova::json::FormatNumber(best.accuracy) + " " +
                 kova::json::FormatNumber(best.penalty) + "\n");

  if (auto st = kova::files::EnsureDir("models"); !st.ok()) {
    kova::log::ErrShort("Run ridge - Message: Cannot create directory: models, resulting error: " +
                        st.message());
    return Failed("Error: Cannot create directory: Models or Deploy");
  }
  const std::string key = base::AlgoKeyFromPath(filepath) + kSuffix;
  if (!kova::files::IsSafeName(key)) {
    kova::log::ErrShort("Run ridge - model key is not a plain file name");
    return Failed("Error: model key is not a plain file name - rdg");
  }
  const Eigen::VectorXd coefs = Eigen::Map<const Eigen::VectorXd>(
      best.model.data(), static_cast<Eigen::Index>(best.model.size()));
  if (auto st = writeProgram(coefs, "./models/" + key, key, best.intercept); !st.ok()) {
    kova::log::ErrShort("Run ridge - " + st.message());
    return Failed("Error: Cannot write algorithm - rdg");
  }
  base::TrainResult r;
  r.model_key = key;
  r.accuracy = best.accuracy;
  r.runs_done = base::RunsOf(records.size(), kSubModelsPerRun);
  return r;
}

// Decrypts the file once. The callable and its copies share the model through the shared_ptr,
// which keeps it alive after this function returns.
kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  if (!kova::files::IsSafeName(model_key)) {
    kova::log::ErrShort("PredictSarvo ridge - model key is not a plain file name");
    return kova::MakeError("ERROR: model key is not a plain file name");
  }
  std::string path;
  try {
    path = base::ModelPath(model_key, usedeploy);
  } catch (const std::exception& e) {
    kova::log::ErrShort(std::string("PredictSarvo ridge - ") + e.what());
    return kova::MakeError(e.what());
  }
  auto coefs = readModel(path);
  if (!coefs.ok()) {
    kova::log::ErrShort("PredictSarvo ridge - " + coefs.message());
    return coefs.error();
  }
  auto model = std::make_shared<const StoredModel>(std::move(coefs).value());
  return base::RowPredictor([model](const std::string& inputdata) -> base::PredictResult {
    const std::vector<double>& c = model->coefficients;
    auto x = base::ReadInputRow(inputdata, c.size(), [&c](std::size_t given) {
      return "ERROR: the input has " + std::to_string(given) + " values, the model " +
             std::to_string(c.size());
    });
    // -1 is also a possible prediction, so callers must look at the status.
    if (!x.ok()) return {x.error(), -1};
    return {kova::Status::Ok(), PredictRow(x->data(), x->size(), c.data(), model->intercept)};
  });
}

// Opens the model again on each call; to predict many rows, keep the callable from OpenPredictor.
base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy) {
  return base::PredictOnce(OpenPredictor, model_key, inputdata, usedeploy);
}

}  // namespace ridgereg
