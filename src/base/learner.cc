/*
 * Helpers around the learners: reading rows and group lists, forming model keys, predicting many
 * rows and describing a sealed model. ParseInputRow and ParseLearnerGroups split a comma list with
 * the same loop but differ on a bad piece: the first puts 0 in its place, the second returns an
 * error. PredictRows tries to open the model once and otherwise makes a single-row call per row.
 * ReadSealedJson decrypts a model file before parsing it, and a failure at either step comes back
 * as an error.
 */
#include "base/learner.h"

#include "base/input_row.h"

namespace base {

std::vector<double> ParseInputRow(const std::string& text) {
  std::vector<double> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                       : comma - start);
    double v = 0;
    // The row keeps one value per piece: "1,abc,3" gives 1, 0, 3 and empty text gives a single 0.
    // NaN and infinity pass, as finiteness is not tested here.
    if (!ParseNumber(piece, v)) v = 0;
    out.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

kova::Result<std::vector<std::string>> ParseLearnerGroups(const std::string& text,
                                                          const std::vector<std::string>& known) {
  std::string names;
  for (const auto& k : known) names += (names.empty() ? "" : ", ") + k;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
    const size_t b = name.find_first_not_of(" \t");
    const size_t e = name.find_last_not_of(" \t");
    // A name of blanks only becomes empty, so "a, ,b" is refused below. For " a b " b is 1 and e
    // is 3, which keeps "a b" with its inner blank.
    name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
    if (name.empty()) {
      return kova::MakeError("learners: empty learner group in \"" + text + "\" (known: " +
                             names + ")");
    }
    if (!InGroups(name, known)) {
      return kova::MakeError("learners: unknown learner group \"" + name + "\" (known: " +
                             names + ")");
    }
    // A repeated name keeps its first place: "b,a,b" gives b, a.
    if (!InGroups(name, out)) out.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool InGroups(const std::string& group, const std::vector<std::string>& groups) {
  for (const auto& g : groups) {
    if (g == group) return true;
  }
  return false;
}

std::string AlgoKeyFromPath(const std::string& filepath) {
  auto slash = filepath.find_last_of('/');
  std::string name = slash == std::string::npos ? filepath : filepath.substr(slash + 1);
  // Searched after the folders are cut off, so a dot in a folder name does no harm:
  // "runs.v1/my.data.csv" becomes "my.data_json".
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  return name + "_json";
}

}  // namespace base

#include <filesystem>

namespace base {

std::vector<double> PredictRows(const OpenFn& open, const PredictFn& predict,
                                const std::string& model_key, const Rows& rows,
                                const std::function<std::string(const std::vector<double>&)>& input_text) {
  // An empty open is turned into a failed result, so the loop needs one test for both cases.
  auto opened = open ? open(model_key, 0)
                     : kova::Result<RowPredictor>(kova::MakeError("no prediction operation"));
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& x : rows) {
    // One value goes out per row even on errors, which keeps out aligned with rows; -1 stands in
    // when there is no single-row operation either.
    if (opened.ok()) out.push_back((*opened)(input_text(x)).value);
    else out.push_back(predict ? predict(model_key, input_text(x), 0).value : -1.0);
  }
  return out;
}


}  // namespace base

#include "encryption/encryption.h"

namespace base {

kova::Status Learner::Explain(const std::string&, const std::vector<std::string>&,
                              kova::json::Json& out) const {
  out["Kind"] = "other";
  return kova::Status::Ok();
}

kova::Result<kova::json::Json> ReadSealedJson(const std::string& path) {
  auto text = encryption::DecryptFile(path, encryption::ModelPassphrase());
  if (!text.ok()) return text.error();
  kova::json::Json j;
  std::string err;
  if (!kova::json::Parse(*text, j, &err)) return kova::MakeError("unreadable model: " + err);
  return j;
}

kova::json::Json NamedCoefficients(const std::vector<std::string>& inputs,
                                   const std::vector<double>& weights) {
  kova::json::Json out = kova::json::Json::array();
  for (size_t i = 0; i < weights.size(); ++i) {
    kova::json::Json c;
    // The weights set the length: inputs {"a"} with weights {2, 5} gives a = 2 and x1 = 5, and
    // surplus names are dropped.
    c["Input"] = i < inputs.size() ? inputs[i] : "x" + std::to_string(i);
    c["Value"] = weights[i];
    out.push_back(c);
  }
  return out;
}

}  // namespace base
