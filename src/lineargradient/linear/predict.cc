/*
 * Predicts with a fitted linear model and converts it to and from its JSON text. Stored models
 * take one path: OpenModel checks the key, resolves the path, decrypts the file and parses it into
 * a shared, read-only predictSlice. OpenPredictor wraps that model in a callable for text input,
 * while OpenShared adds a second callable for rows of numbers; both compute through RowValue.
 * Batch prediction during learning works instead on the rows predictData points to.
 */
#include "lineargradient/linear/predict.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <span>

#include "store/models_folder.h"
#include "base/predict_once.h"
#include "base/input_row.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "encryption/encryption.h"
#include "lineargradient/linear/hypothesis.h"

namespace predict {
namespace {

// Expects a non-finite v; a finite one would be named an infinity as well.
std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// JSON has no notation for NaN or infinities, so they are refused before encoding, with the first
// offender named in the message.
kova::Status CheckFinite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return kova::MakeError("json: unsupported value: " + NonFinite(v));
  }
  return kova::Status::Ok();
}

// A missing key, a non-array and a non-numeric element each get their own message. An empty array
// is accepted here; whether the lengths fit is decided by UnmarshalModel.
kova::Result<std::vector<double>> NumberArray(const kova::json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return kova::MakeError(std::string("model has no \"") + key + "\"");
  if (!it->is_array()) return kova::MakeError(std::string("\"") + key + "\" is not an array");
  std::vector<double> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number()) {
      return kova::MakeError(std::string("\"") + key + "\" holds a value that is not a number");
    }
    out.push_back(v.get<double>());
  }
  return out;
}

}  // namespace

// Any donorm other than 1 uses the rows as given, which suits rows already normalised. Without
// predictData the length is 0, so the pointer is not dereferenced and the sink ends up empty.
void predictSlice::PredictValues(std::vector<double>& sink, int donorm) const {
  const std::size_t n = PredictLength();
  sink.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto& row = (*predictData)[r];
    sink[r] = donorm == 1 ? hypothesis::ComputeHypothesisNormalized(row, Theta, M, S)
                          : hypothesis::ComputeHypothesis(row, Theta);
  }
}

kova::Result<std::string> MarshalModel(const predictSlice& model) {
  for (const auto* v : {&model.Theta, &model.M, &model.S}) {
    auto st = CheckFinite(*v);
    if (!st.ok()) return st.error();
  }
  kova::json::Json j = kova::json::Json::object();
  j["Theta"] = model.Theta;
  j["M"] = model.M;
  j["S"] = model.S;
  return kova::json::Dump(j, 1);
}

// The result has no predictData, so it serves single rows and reports a PredictLength of 0 until
// rows are attached.
kova::Result<predictSlice> UnmarshalModel(const std::string& text) {
  kova::json::Json j;
  std::string err;
  if (!kova::json::Parse(text, j, &err)) return kova::MakeError(err);
  if (!j.is_object()) return kova::MakeError("model text is not a JSON object");
  predictSlice model;
  auto theta = NumberArray(j, "Theta");
  if (!theta.ok()) {
    kova::log::Out("Error: " + theta.message() + "\n");
    return theta.error();
  }
  auto m = NumberArray(j, "M");
  if (!m.ok()) return m.error();
  auto s = NumberArray(j, "S");
  if (!s.ok()) return s.error();
  model.Theta = std::move(theta).value();
  model.M = std::move(m).value();
  model.S = std::move(s).value();
  // Prediction walks Theta and reads M and S at index i - 1 without bounds checks, so this test
  // keeps those reads in range. Theta of 3 needs M and S of 2. It also rules out an empty Theta.
  if (model.Theta.size() != model.M.size() + 1 || model.S.size() != model.M.size()) {
    return kova::MakeError("model arrays do not fit together");
  }
  return model;
}

namespace {

// One row's value; kept out of line so a row read alone and rows read together
// run the very same instructions (and give the same bits).
[[gnu::noinline]] double RowValue(const predictSlice& model, std::span<const double> x) {
  return hypothesis::ComputeHypothesisNormalized(x, model.Theta, model.M, model.S);
}

kova::Result<std::shared_ptr<const predictSlice>> OpenModel(const std::string& model_key,
                                                            int usedeploy) {
  // Must come before the path is built, since the key becomes part of a file name.
  if (!kova::files::IsSafeName(model_key)) {
    return kova::MakeError("ERROR: model key is not a plain file name");
  }
  std::string path;
  // Turns exceptions from the path lookup into an error result, the form in which the other
  // failures here are reported.
  try {
    path = store::ModelPath(model_key, usedeploy);
  } catch (const std::exception& e) {
    return kova::MakeError(e.what());
  }
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) return text.error();
  auto parsed = UnmarshalModel(text.value());
  if (!parsed.ok()) return parsed.error();
  return std::make_shared<const predictSlice>(std::move(parsed).value());
}

base::RowPredictor RowPredictorOf(std::shared_ptr<const predictSlice> model) {
  // Capturing the shared_ptr keeps the model alive as long as any copy of the callable exists.
  return base::RowPredictor([model](const std::string& inputdata) -> base::PredictResult {
    const std::size_t cols = model->M.size();
    // Builds the message for a wrong number of values, used both by ReadInputRow and by the check
    // after it.
    auto count = [cols](std::size_t given) {
      return "ERROR: the input has " + std::to_string(given) + " values, the model " +
             std::to_string(cols);
    };
    auto x = base::ReadInputRow(inputdata, cols, count);
    if (!x.ok()) return {x.error(), -1};
    // RowValue reads one value per model column, so a row of another length must not reach it.
    if (x->size() != cols) return {kova::MakeError(count(x->size())), -1};
    return {kova::Status::Ok(), RowValue(*model, *x)};
  });
}

}  // namespace

kova::Result<base::RowPredictor> OpenPredictor(const std::string& model_key, int usedeploy) {
  auto model = OpenModel(model_key, usedeploy);
  if (!model.ok()) return model.error();
  return RowPredictorOf(*model);
}

kova::Result<base::SharedModel> OpenShared(const std::string& model_key, int usedeploy) {
  auto model = OpenModel(model_key, usedeploy);
  if (!model.ok()) return model.error();
  base::SharedModel shared;
  // Both callables hold the same model instance, so it is read and decrypted once for the two of
  // them.
  shared.predict = RowPredictorOf(*model);
  // A row of exactly M.size() finite values is what the single-row form answers
  // without an error.
  shared.predict_values.inputs = (*model)->M.size();
  // x holds the rows back to back, M.size() values each, and out needs room for one result per
  // row. With 3 columns, row 2 starts at x + 6. Lengths and finiteness are not tested here; the
  // caller ensures them.
  shared.predict_values.predict = [m = *model](const double* x, std::size_t rows, double* out) {
    const std::size_t cols = m->M.size();
    for (std::size_t r = 0; r < rows; ++r) out[r] = RowValue(*m, {x + r * cols, cols});
  };
  return shared;
}

base::PredictResult PredictSarvo(const std::string& model_key, const std::string& inputdata,
                                 int usedeploy) {
  // OpenPredictor is passed as the way to open the model; for repeated requests, OpenShared gives
  // a predictor that can be kept.
  return base::PredictOnce(OpenPredictor, model_key, inputdata, usedeploy);
}

}  // namespace predict
