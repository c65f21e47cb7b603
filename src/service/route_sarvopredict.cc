// "/sarvopredict": one prediction from a stored model.
#include <chrono>
#include <cmath>

#include "common/json.h"
#include "common/log.h"
#include "service/route_handlers.h"
#include "service/query.h"
#include "learning/table.h"

namespace service {

// Answers a single prediction as indented text. The request's algokey is resolved to a model key,
// the key to its row in the model table, and that row with the input goes to the shared model
// cache. Each step needs the one before it, so the first failure writes its own error text and
// returns. Successful answers are built by hand, key by key, then sent and echoed to the console.
// The description and model caches come from serving(), which other routes use too.
void RouteHandlers::sarvopredict(const Request& req, Response& res) {
  kova::log::ConsoleBatch console;
  kova::log::Info("sarvopredict");
  std::string algokey, inputdata;
  int64_t usedeploy = 0;
  std::string error_text;
  if (!Decode(req, res, {{"algokey", &algokey}, {"inputdata", &inputdata}, {"usedeploy", &usedeploy}},
              &error_text)) {
    res.body += error_text;
    return;
  }
  // This has to come before the schema step and Predict, since both read inputdata as plain text.
  UnescapeIfDoubleEncoded(inputdata);
  const int deploy_flag = static_cast<int>(usedeploy);
  auto model_key = serving().caches.descriptions.Algo(algokey, deploy_flag);
  if (!model_key.ok()) {
    kova::log::Err("sarvopredict Cannot read algo file - " + model_key.message());
    res.set_content("{Error: Cannot read algo file - " + model_key.message() + "}",
                    "text/plain; charset=utf-8");
    return;
  }
  const base::ModelKind* row = learning::FindModelKind(*model_key);
  if (row == nullptr) {
    res.set_content("{Error: no learner predicts model " + *model_key + " of " + algokey + "}",
                    "text/plain; charset=utf-8");
    return;
  }

  // A model kept with an input schema takes the file's own kind of values.
  auto schema = serving().caches.descriptions.Schema(algokey);
  // A schema that fails to load or is null is no error here: inputdata then goes to Predict as the
  // client sent it.
  if (schema.ok() && *schema) {
    auto encoded = (*schema)->EncodeText(inputdata);
    if (!encoded.ok()) {
      res.set_content("{Error: " + encoded.message() + "}", "text/plain; charset=utf-8");
      kova::log::Err(row->error_context + encoded.message());
      return;
    }
    inputdata = std::move(*encoded);
  }

  base::PredictResult p = serving().caches.models.Predict(*row, *model_key, inputdata, deploy_flag);
  if (!p.status.ok()) {
    // Only rows flagged echoes_errors print the failure to the console output; the client's answer
    // and the error log get it either way.
    if (row->echoes_errors) kova::log::Out("Error:  " + p.status.message() + "\n");
    res.set_content(p.status.message(), "text/plain; charset=utf-8");
    kova::log::Err(row->error_context + p.status.message());
    return;
  }
  if (!std::isfinite(p.value)) {
    // JSON has no such number: the answer would say null.
    const std::string text = "{Error: the prediction of " + *model_key +
                             " is not a finite number; the inputs overflow the model's arithmetic}";
    res.set_content(text, "text/plain; charset=utf-8");
    kova::log::Err(row->error_context + text);
    return;
  }
  // The record as DumpIndented writes it, one blank per level, written straight.
  const double rounded = kova::RoundHalfAway(p.value, 3);
  std::string text = "{\n \"Sarvoprediction\": ";
  kova::json::AppendNumber(text, rounded);
  // Either the model's kind or this one prediction can mark the value as a probability; otherwise
  // the record goes straight on to Algokey.
  if (row->answer == base::AnswerKind::kPredictionLog || p.probability) {
    text += ",\n \"Probability1\": ";
    kova::json::AppendNumber(text, rounded);
    text += ",\n \"Probability0\": ";
    kova::json::AppendNumber(text, 1.0 - rounded);
    // Labels of the file other than 0 and 1: the class as written, and each one's probability.
    if (const auto classes = serving().caches.descriptions.Classes(algokey); !classes.empty()) {
      text += ",\n \"Class\": ";
      // The cut is made on the rounded value: 0.4996 rounds to 0.5 and so names classes[1]. The
      // order of the labels matters, as classes[1] pairs with the predicted probability and
      // classes[0] with its complement.
      kova::json::AppendQuoted(text, classes[rounded >= 0.5 ? 1 : 0]);
      text += ",\n \"Probabilities\": {\n  ";
      kova::json::AppendQuoted(text, classes[0]);
      text += ": ";
      kova::json::AppendNumber(text, 1.0 - rounded);
      text += ",\n  ";
      kova::json::AppendQuoted(text, classes[1]);
      text += ": ";
      kova::json::AppendNumber(text, rounded);
      text += "\n }";
    }
  }
  text += ",\n \"Algokey\": ";
  kova::json::AppendQuoted(text, algokey);
  text += ",\n \"Algo\": ";
  kova::json::AppendQuoted(text, *model_key);
  text += ",\n \"Usedeploy\": " + std::to_string(usedeploy);
  text += ",\n \"Created\": ";
  kova::json::AppendQuoted(text, kova::FormatRfc3339Nano(std::chrono::system_clock::now()));
  text += "\n}";
  res.set_content(text, "text/plain; charset=utf-8");
  kova::log::Out(text + "\n");
}

}  // namespace service
