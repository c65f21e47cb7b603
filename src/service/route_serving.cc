// Additions for serving at volume: "/sarvopredictbatch", "/health" and "/metrics".
#include <malloc.h>

#include <filesystem>
#include <system_error>

#include "base/driver.h"
#include "batchpredict/batchpredict.h"
#include "common/json.h"
#include "common/log.h"
#include "service/route_handlers.h"
#include "service/query.h"
#include "learning/table.h"

namespace service {
namespace {

constexpr const char* kMaxBatchRowsEnv = "KOVA_MAX_BATCH_ROWS";
constexpr uint64_t kDefaultMaxBatchRows = 1000000;
constexpr size_t kTrimAfterBytes = 8u << 20;

// The working folder's place on this machine is none of a client's business: the
// answer names files from the working folder ("./models/...").
std::string WithoutWorkingFolder(std::string text) {
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string() + "/";
  if (ec || folder == "/") return text;
  for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 2)) {
    text.replace(at, folder.size(), "./");
  }
  return text;
}

void AnswerError(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(kova::json::ErrorObject(WithoutWorkingFolder(text)), "application/json");
}

}  // namespace

void RouteHandlers::sarvopredictbatch(const Request& req, Response& res) {
  AnswerBatch(req, res);
  // A large batch's rows and answers are freed by now: give their pages back, or
  // the process keeps its peak size while idle.
  if (req.body.size() >= kTrimAfterBytes) ::malloc_trim(0);
}

void RouteHandlers::AnswerBatch(const Request& req, Response& res) {
  kova::log::ConsoleBatch console;
  kova::log::Info("sarvopredictbatch");
  // The rows are the body, so only the query carries parameters.
  Request query_only;
  query_only.method = "GET";
  query_only.target = req.target;
  std::string algokey;
  int64_t usedeploy = 0;
  std::string error_text;
  if (!Decode(query_only, res, {{"algokey", &algokey}, {"usedeploy", &usedeploy}}, &error_text)) {
    AnswerError(res, 400, error_text);
    return;
  }
  const uint64_t most = base::PositiveSetting(kMaxBatchRowsEnv, kDefaultMaxBatchRows);
  if (const size_t n = batchpredict::MostRows(req.body); n > most) {
    AnswerError(res, 413, "the body holds up to " + std::to_string(n) + " rows, more than " +
                              kMaxBatchRowsEnv + " (" + std::to_string(most) +
                              "); send them in parts");
    return;
  }
  auto rows = batchpredict::ParseRows(req.body);
  if (!rows.ok()) {
    AnswerError(res, 400, rows.message());
    return;
  }
  const int deploy_flag = static_cast<int>(usedeploy);
  auto model_key = serving().caches.descriptions.Algo(algokey, deploy_flag);
  if (!model_key.ok()) {
    kova::log::Err("sarvopredictbatch Cannot read algo file - " + model_key.message());
    AnswerError(res, 404, model_key.message());
    return;
  }
  const base::ModelKind* row = learning::FindModelKind(*model_key);
  if (row == nullptr) {
    AnswerError(res, 404, "no learner answers the model key " + *model_key);
    return;
  }
  // A model kept with an input schema takes the file's own kind of values.
  std::vector<std::string> encoded;
  auto schema = serving().caches.descriptions.Schema(algokey);
  if (schema.ok() && *schema) batchpredict::EncodeRows(**schema, rows->rows, encoded);
  auto predictor = serving().caches.models.OpenShared(*row, *model_key, deploy_flag);
  if (!predictor.ok()) {
    kova::log::Err(row->error_context + predictor.message());
    AnswerError(res, 404, predictor.message());
    return;
  }
  auto results = batchpredict::PredictAll(*predictor, rows->rows);
  size_t failed = 0;
  for (const auto& r : results) failed += r.status.ok() ? 0 : 1;
  kova::log::Info("sarvopredictbatch - " + *model_key + ": " + std::to_string(results.size()) +
                  " rows, " + std::to_string(failed) + " failed");
  res.set_content(batchpredict::RenderAnswers(results), "application/json");
}

void RouteHandlers::health(const Request&, Response& res) {
  res.set_content("{\"status\":\"ok\"}", "application/json");
}

void RouteHandlers::metrics(const Request&, Response& res) {
  res.set_content(serving().registry.Render(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace service
