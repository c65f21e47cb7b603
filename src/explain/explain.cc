#include "explain/explain.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "encryption/encryption.h"
#include "engine/symreg/meta/boosting.h"
#include "engine/symreg/program.h"
#include "lineargradient/linear/predict.h"
#include "neuralnet/neuralkov.h"
#include "ridgereg/ridgereg.h"

namespace explain {
namespace {

using kova::json::Json;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string InputName(const std::vector<std::string>& inputs, size_t i) {
  return i < inputs.size() ? inputs[i] : "x" + std::to_string(i);
}

Json Coefficients(const std::vector<std::string>& inputs, const std::vector<double>& weights) {
  Json out = Json::array();
  for (size_t i = 0; i < weights.size(); ++i) {
    Json c;
    c["Input"] = InputName(inputs, i);
    c["Value"] = weights[i];
    out.push_back(c);
  }
  return out;
}

kova::Result<Json> Sealed(const std::string& path) {
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) return text.error();
  Json j;
  std::string err;
  if (!kova::json::Parse(*text, j, &err)) return kova::MakeError("unreadable model: " + err);
  return j;
}

void DescribeProgram(const symreg::Program& p, const std::vector<std::string>& inputs, Json& out) {
  out["Formula"] = NameInputs(p.String(), inputs);
  out["Simplified"] = p.Op ? NameInputs(op::Simplify(p.Op)->String(), inputs) : "";
}

kova::Status DescribeEvolved(const std::string& path, const std::vector<std::string>& inputs,
                             Json& out) {
  auto j = Sealed(path);
  if (!j.ok()) return j.error();
  const std::string flavor = j->value("flavor", "");
  const Json stored = j->contains("model") ? (*j)["model"] : Json();
  if (flavor == "vanilla") {
    symreg::Program p;
    if (auto st = p.UnmarshalJSON(stored); !st.ok()) return st;
    out["Kind"] = "program";
    DescribeProgram(p, inputs, out);
    return kova::Status::Ok();
  }
  if (flavor == "boosting") {
    meta::GradientBoosting gb;
    if (auto st = gb.UnmarshalJSON(stored); !st.ok()) return st;
    out["Kind"] = "boosting";
    // The sum the model predicts: the mean, then each round's program times its step.
    std::string formula = kova::json::FormatNumber(gb.YMean);
    std::string simplified = formula;
    for (size_t i = 0; i < gb.Programs.size(); ++i) {
      const double w = gb.LearningRate * (i < gb.Steps.size() ? gb.Steps[i] : 1.0);
      const auto& p = gb.Programs[i];
      const std::string w_text = kova::json::FormatNumber(w);
      formula += " + " + w_text + "*(" + NameInputs(p.String(), inputs) + ")";
      if (p.Op) simplified += " + " + w_text + "*(" + NameInputs(op::Simplify(p.Op)->String(), inputs) + ")";
    }
    out["Formula"] = formula;
    out["Simplified"] = simplified;
    out["Rounds"] = gb.Programs.size();
    return kova::Status::Ok();
  }
  return kova::MakeError("unknown program flavor \"" + flavor + "\"");
}

}  // namespace

std::string NameInputs(const std::string& formula, const std::vector<std::string>& inputs) {
  std::string out;
  for (size_t i = 0; i < formula.size();) {
    const bool starts = formula[i] == 'x' && i + 1 < formula.size() &&
                        std::isdigit(static_cast<unsigned char>(formula[i + 1])) &&
                        (i == 0 || !std::isalnum(static_cast<unsigned char>(formula[i - 1])));
    if (!starts) {
      out += formula[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < formula.size() && std::isdigit(static_cast<unsigned char>(formula[j]))) ++j;
    out += InputName(inputs, std::stoul(formula.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}

kova::Result<Json> DescribeModel(const std::string& model_key,
                                 const std::vector<std::string>& inputs, int usedeploy) {
  std::string path;
  try {
    path = base::ModelPath(model_key, usedeploy);
  } catch (const std::exception& e) {
    return kova::MakeError(e.what());
  }
  Json out;
  out["Algo"] = model_key;
  if (EndsWith(model_key, "_jsongp") || EndsWith(model_key, "_jsongb")) {
    if (auto st = DescribeEvolved(path, inputs, out); !st.ok()) return st.error();
  } else if (EndsWith(model_key, "_jsonlgr")) {
    auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
    if (!text.ok()) return text.error();
    auto m = predict::UnmarshalModel(*text);
    if (!m.ok()) return m.error();
    // Stored on inputs scaled by (x - mean) / range; given back on the inputs as they come.
    double intercept = m->Theta[0];
    std::vector<double> weights;
    for (size_t i = 0; i < m->M.size(); ++i) {
      const double w = m->S[i] != 0 ? m->Theta[i + 1] / m->S[i] : 0;
      weights.push_back(w);
      intercept -= w * m->M[i];
    }
    out["Kind"] = "linear";
    out["Intercept"] = intercept;
    out["Coefficients"] = Coefficients(inputs, weights);
  } else if (EndsWith(model_key, "_jsonrdg")) {
    auto stored = ridgereg::readModel(path);
    if (!stored.ok()) return stored.error();
    out["Kind"] = "ridge";
    out["Intercept"] = stored->intercept.value_or(0.0);
    out["Coefficients"] = Coefficients(inputs, stored->coefficients);
  } else if (EndsWith(model_key, "_jsonlgt")) {
    auto j = Sealed(path);
    if (!j.ok()) return j.error();
    const Json params = j->is_object() && j->contains("Parameters") ? (*j)["Parameters"] : *j;
    std::vector<double> theta;
    if (params.is_array()) {
      for (const auto& v : params)
        if (v.is_number()) theta.push_back(v.get<double>());
    }
    if (theta.empty()) return kova::MakeError("the logistic model holds no parameters");
    out["Kind"] = "logistic";
    out["Intercept"] = theta[0];
    out["Coefficients"] = Coefficients(inputs, std::vector<double>(theta.begin() + 1, theta.end()));
    out["Note"] = "weights of the inputs after each row is scaled to unit range";
  } else if (EndsWith(model_key, "_jsonnn")) {
    auto n = neuralkov::readModel(path);
    if (!n.ok()) return n.error();
    out["Kind"] = "network";
    out["Layout"] = n->config().Layout;
  } else if (EndsWith(model_key, "_jsonxgr") || EndsWith(model_key, "_jsonxgc")) {
    auto j = Sealed(path);
    if (!j.ok()) return j.error();
    // The library keeps its counts as texts.
    const Json learner = j->value("learner", Json::object());
    const Json booster = learner.value("gradient_booster", Json::object());
    const Json param = booster.value("model", Json::object()).value("gbtree_model_param", Json::object());
    out["Kind"] = "trees";
    out["Trees"] = std::atoi(param.value("num_trees", "0").c_str());
    out["Objective"] = learner.value("objective", Json::object()).value("name", "");
  } else {
    out["Kind"] = "other";
  }
  return out;
}

std::string RowText(const std::vector<double>& row) {
  std::string s;
  char buf[40];
  for (size_t i = 0; i < row.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.17g", row[i]);
    if (i) s += ',';
    s += buf;
  }
  return s;
}

std::vector<double> PermutationImportance(const base::RowPredictor& predict,
                                          const std::vector<std::vector<double>>& rows,
                                          const std::vector<double>& actual, bool classify,
                                          kova::RandomSource& rng, int repeats) {
  const size_t n = std::min(rows.size(), actual.size());
  const size_t cols = rows.empty() ? 0 : rows[0].size();
  std::vector<double> out(cols, 0);
  if (n == 0 || repeats <= 0) return out;
  auto error = [&](const std::vector<std::vector<double>>& x) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) {
      const double p = predict(RowText(x[i])).value;
      if (classify) {
        e += (p >= 0.5) != (actual[i] >= 0.5) ? 1 : 0;
      } else {
        e += (p - actual[i]) * (p - actual[i]);
      }
    }
    return classify ? e / n : std::sqrt(e / n);
  };
  const double base_error = error(rows);
  std::vector<std::vector<double>> shuffled(rows.begin(), rows.begin() + n);
  for (size_t c = 0; c < cols; ++c) {
    double sum = 0;
    for (int r = 0; r < repeats; ++r) {
      std::vector<double> column(n);
      for (size_t i = 0; i < n; ++i) column[i] = rows[i][c];
      for (size_t i = n - 1; i > 0; --i) {
        std::swap(column[i], column[static_cast<size_t>(rng.Intn(static_cast<int64_t>(i + 1)))]);
      }
      for (size_t i = 0; i < n; ++i) shuffled[i][c] = column[i];
      sum += error(shuffled) - base_error;
    }
    for (size_t i = 0; i < n; ++i) shuffled[i][c] = rows[i][c];
    out[c] = sum / repeats;
  }
  return out;
}

}  // namespace explain
