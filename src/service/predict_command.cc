// "kova predict ALGOKEY FILE.csv [USEDEPLOY]": batch predictions without a server.
#include <unistd.h>

#include <cstdio>

#include "batchpredict/batchpredict.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "modelcache/modelcache.h"
#include "registry/description.h"
#include "service/server.h"
#include "learning/table.h"

namespace service {

// Exit code 0 means that no row failed, 1 that the run stopped before predicting, and 2 that at
// least one row got an error instead of a value. Once fdopen succeeds, the stream owns `out_fd`:
// the fclose here or in `fail` closes it, so the caller must not use the descriptor afterwards.
int PredictCommand(const std::string& algokey, const std::string& file, int usedeploy, int out_fd) {
  std::FILE* out = ::fdopen(out_fd, "w");
  if (out == nullptr) {
    kova::log::Err("predict - cannot write the predictions");
    return 1;
  }
  auto fail = [out](const std::string& text) {
    kova::log::Err("predict - " + text);
    std::fclose(out);
    return 1;
  };
  auto body = kova::files::ReadFile(file);
  if (!body.ok()) return fail(file + ": " + body.message());
  auto rows = batchpredict::ParseRows(*body);
  if (!rows.ok()) return fail(file + ": " + rows.message());
  auto model_key = registry::readinfoalgosarvo(algokey, usedeploy);
  if (!model_key.ok()) return fail("cannot read algo file - " + model_key.message());
  const base::ModelKind* row = learning::FindModelKind(*model_key);
  if (row == nullptr) return fail("no learner answers the model key " + *model_key);
  // A model kept with an input schema takes the file's own kind of values.
  std::vector<std::string> encoded;
  modelcache::DescriptionCache described(0);
  // A schema that cannot be read does not end the run; the rows then go on as parsed. Encoding has
  // to come before PredictAll, which reads the same rows.
  if (auto schema = described.Schema(algokey); schema.ok() && *schema) {
    batchpredict::EncodeRows(**schema, rows->rows, encoded);
  }
  modelcache::ModelCache direct(0);
  auto predictor = direct.OpenShared(*row, *model_key, usedeploy);
  if (!predictor.ok()) return fail(predictor.message());

  const auto results = batchpredict::PredictAll(*predictor, rows->rows);
  bool all_ok = true;
  std::string text;
  // Writes one line per result, in order. A failed row keeps its place as an ERROR line, so the
  // results after it stay on their own lines.
  for (const auto& r : results) {
    if (r.status.ok()) {
      kova::json::AppendNumber(text, batchpredict::Rounded(r.value));
    } else {
      all_ok = false;
      text += "ERROR: " + r.status.message();
    }
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return all_ok ? 0 : 2;
}

}  // namespace service
