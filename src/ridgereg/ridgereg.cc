#include "ridgereg/ridgereg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "algoutils/accuracy.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"

namespace ridgereg {
namespace {

constexpr double kPenaltyMin = -1180000.001;
constexpr double kPenaltyMax = 1180000.106459;
constexpr int kCandidates = 10000;
constexpr int kSubModelsPerRun = 10;
constexpr double kTinySingular = 1e-15;

struct noder {
  std::vector<double> model;  // coefficients
  double mape = -1;           // forecast accuracy; larger is better
  double penalty = 0;
};

base::TrainResult Failed(std::string message) {
  base::TrainResult r;
  r.status = kova::MakeError(std::move(message));
  return r;
}

// Sum of value j x coefficient j; the scoring in Run and PredictSarvo share it
// so they agree to the bit.
double Dot(const double* x, std::size_t n, const double* coef) {
  double s = 0;
  for (std::size_t j = 0; j < n; ++j) s += x[j] * coef[j];
  return s;
}

// The whole text as a 64-bit float; anything else reads as 0.
double ParseOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return 0;
  }
  if (s.empty()) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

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

void setDiag(Eigen::MatrixXd& m, const std::vector<double>& diag) {
  const Eigen::Index n =
      std::min<Eigen::Index>(std::min(m.rows(), m.cols()), static_cast<Eigen::Index>(diag.size()));
  for (Eigen::Index i = 0; i < n; ++i) m(i, i) = diag[static_cast<std::size_t>(i)];
}

kova::Status RidgeRegression::scaleX() {
  const Eigen::Index rows = X.rows();
  if (rows == 0 || X.cols() == 0) return kova::MakeError("Error: no training data - rdg");
  if (!X.allFinite())
    return kova::MakeError("Error: a training value is not a finite number - rdg");
  const Eigen::RowVectorXd mean_row =
      Eigen::RowVectorXd::Constant(rows, 1.0 / static_cast<double>(rows));
  Scales = (mean_row * X.cwiseProduct(X)).transpose().cwiseSqrt();
  for (Eigen::Index j = 0; j < Scales.size(); ++j) {
    if (Scales(j) == 0) {
      return kova::MakeError("Error: training column " + std::to_string(j + 1) +
                             " is 0 in every row - rdg");
    }
    if (!std::isfinite(Scales(j))) {
      return kova::MakeError("Error: training column " + std::to_string(j + 1) +
                             " is too large to scale - rdg");
    }
  }
  XScaled = X.array().rowwise() / Scales.transpose().array();
  return kova::Status::Ok();
}

kova::Status RidgeRegression::solveSVD() {
  if (!XSVD) {
    XSVD.emplace(XScaled, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (XSVD->info() != Eigen::Success) {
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
    d[static_cast<std::size_t>(i)] = s < kTinySingular ? 0.0 : s / (s * s + L2Penalty);
  }
  D = Eigen::MatrixXd::Zero(k, k);
  setDiag(D, d);
  const Eigen::VectorXd gamma = V * (D * (U.transpose() * Y));
  Coefficients = gamma.cwiseQuotient(Scales);
  return kova::Status::Ok();
}

void RidgeRegression::calcStdErr() {
  const double rows = static_cast<double>(X.rows());
  const double cols = static_cast<double>(X.cols());
  double ss = 0;
  for (double r : Residuals) ss += r * r;
  const double e = ss / (rows - cols);
  // A = V D U' (columns x rows). A A' = (V D) (U'U) (V D)', so the error
  // variance times the identity never has to be formed at rows x rows.
  const Eigen::MatrixXd VD = V * D;
  const Eigen::MatrixXd cov = e * (VD * UtU * VD.transpose());
  StdErrs = getDiag(cov);
}

kova::Status RidgeRegression::Regress() {
  if (!XSVD) {
    if (auto st = scaleX(); !st.ok()) return st;
  }
  if (auto st = solveSVD(); !st.ok()) return st;
  const std::size_t rows = static_cast<std::size_t>(X.rows());
  const Eigen::VectorXd fitted = X * Coefficients;
  Fitted.resize(rows);
  Residuals.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    Fitted[i] = fitted(static_cast<Eigen::Index>(i));
    Residuals[i] = Y(static_cast<Eigen::Index>(i)) - Fitted[i];
  }
  calcStdErr();
  return kova::Status::Ok();
}

double RidgeRegression::predict(const Eigen::VectorXd& coefficients, const base::Rows& xtest,
                                const std::vector<double>& ytest) const {
  std::vector<double> preds(xtest.size());
  const std::size_t n = static_cast<std::size_t>(coefficients.size());
  for (std::size_t r = 0; r < xtest.size(); ++r) {
    preds[r] = Dot(xtest[r].data(), std::min(n, xtest[r].size()), coefficients.data());
  }
  return algoutils::Forecastaccuracy(ytest, preds);
}

kova::Result<std::string> MarshalText(const Eigen::VectorXd& coefficients) {
  kova::json::Json data = kova::json::Json::array();
  for (Eigen::Index i = 0; i < coefficients.size(); ++i) {
    const double v = coefficients(i);
    if (!std::isfinite(v)) return kova::MakeError("json: unsupported value: " + NonFinite(v));
    data.push_back(v);
  }
  kova::json::Json j = kova::json::Json::object();
  j["rows"] = static_cast<int64_t>(coefficients.size());
  j["data"] = std::move(data);
  return kova::json::Dump(j);
}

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

kova::Status writeProgram(const Eigen::VectorXd& prog, const std::string& /*path*/,
                          const std::string& pkey) {
  auto text = MarshalText(prog);
  if (!text.ok()) {
    kova::log::ErrShort("MarshalText ridge - " + text.message());
    return text.error();
  }
  kova::log::InfoShort("writeProgram ridge");
  auto st =
      encryption::EncryptFile("./models/" + pkey, text.value(), encryption::ModelPassphrase());
  if (!st.ok()) {
    kova::log::ErrShort("writeProgram ridge - " + st.message());
    return kova::MakeError("Error: encrypting - rdg");
  }
  return kova::Status::Ok();
}

kova::Result<std::vector<double>> readModel(const std::string& path) {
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
  auto coefs = UnmarshalText(text.value());
  if (!coefs.ok()) {
    kova::log::ErrShort("UnMarshalText ridge - " + coefs.message());
    kova::log::ErrShort("readModel ridge - " + coefs.message());
    return coefs.error();
  }
  return coefs;
}

base::TrainResult Run(const base::Rows& XTrain, const std::vector<double>& YTrain,
                      const base::Rows& XTest, const std::vector<double>& YTest,
                      const std::string& filepath, const std::string& /*depvar*/, int modelruns) {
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

  const std::vector<double> penalties =
      algoutils::RandFloats(kPenaltyMin, kPenaltyMax, kCandidates);

  // The decomposition does not depend on the penalty: one problem is factorised
  // once and re-solved for every drawn penalty.
  RidgeRegression rr = New(X, Y, 0);
  std::vector<noder> records;
  const int total = kSubModelsPerRun * modelruns;
  records.reserve(static_cast<std::size_t>(total));
  for (int k = 1; k <= total; ++k) {
    const int64_t i = kova::GlobalRandom().Intn(kCandidates - 1);
    rr.L2Penalty = penalties[static_cast<std::size_t>(i + 1)];
    if (auto st = rr.Regress(); !st.ok()) {
      kova::log::ErrShort("Run ridge - " + st.message());
      return Failed(st.message());
    }
    const double acc = rr.predict(rr.Coefficients, XTest, YTest);
    char buf[200];
    std::snprintf(buf, sizeof buf, "Sub-Model %d - Mape:%.5f, Penalty: %.5f\n", k, acc,
                  rr.L2Penalty);
    kova::log::InfoShort(std::string("Run ridge - ") + buf);
    records.push_back({std::vector<double>(rr.Coefficients.data(),
                                           rr.Coefficients.data() + rr.Coefficients.size()),
                       acc, rr.L2Penalty});
  }
  std::stable_sort(records.begin(), records.end(), [](const noder& a, const noder& b) {
    return algoutils::BetterAccuracy(a.mape, b.mape);
  });
  const noder& best = records.front();
  kova::log::Out("Best Ridge Mape:  " + kova::json::FormatNumber(best.mape) + " " +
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
  if (auto st = writeProgram(coefs, "./models/" + key, key); !st.ok()) {
    kova::log::ErrShort("Run ridge - " + st.message());
    return Failed("Error: Cannot write algorithm - rdg");
  }
  base::TrainResult r;
  r.model_key = key;
  r.accuracy = best.mape;
  return r;
}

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
  auto model = std::make_shared<const std::vector<double>>(std::move(coefs).value());
  return base::RowPredictor([model](const std::string& inputdata) -> base::PredictResult {
    const std::vector<double>& c = *model;
    std::vector<double> x;
    x.reserve(c.size());
    std::string_view rest(inputdata);
    while (true) {
      auto comma = rest.find(',');
      x.push_back(ParseOrZero(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (x.size() > c.size()) {
      return {kova::MakeError("ERROR: the input has " + std::to_string(x.size()) +
                              " values, the model " + std::to_string(c.size())),
              -1};
    }
    return {kova::Status::Ok(), Dot(x.data(), x.size(), c.data())};
  });
}

base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy) {
  auto predictor = OpenPredictor(model_key, usedeploy);
  if (!predictor.ok()) return {predictor.error(), -1};
  return predictor.value()(inputdata);
}

}  // namespace ridgereg
