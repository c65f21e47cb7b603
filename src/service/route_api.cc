// The JSON API under "/api/v1": JSON in and out, errors as {"error": {"code", "message"}}
// with their HTTP status. It sits beside the older routes and answers through the
// same caches, batch path, jobs and training pipeline.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/driver.h"
#include "batchpredict/batchpredict.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "encryption/encryption.h"
#include "kovdb/kovdb.h"
#include "leaderboard/leaderboard.h"
#include "learning/pipeline.h"
#include "learning/table.h"
#include "modelset/modelset.h"
#include "registry/description.h"
#include "service/api_core.h"
#include "service/drivers.h"
#include "service/query.h"
#include "service/route_handlers.h"
#include "service/watch.h"

namespace service {
namespace {

using kova::json::Json;
// Answer, ApiPredict and ApiOpenApi share this content type; the event stream and the exports set
// their own.
constexpr const char* kJson = "application/json";
constexpr const char* kMaxRowsEnv = "KOVA_API_MAX_ROWS";
constexpr size_t kDefaultMaxRows = 100000;

// Error codes by status, so clients branch on the code, never on the text.
const char* CodeOf(int status) {
  // Listed statuses have their own code; any other one from 500 up reads "internal" and the rest
  // read "error", so 500 gives "internal" and 418 gives "error".
  switch (status) {
    case 400: return "bad_request";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 409: return "conflict";
    case 413: return "too_large";
    case 503: return "busy";
    default: return status >= 500 ? "internal" : "error";
  }
}

// Sets status and body together, replacing what the response held, so a handler can still turn to
// Fail after it has begun to build another answer.
void Answer(Response& res, int status, const Json& j) {
  res.status = status;
  res.set_content(kova::json::Dump(j), kJson);
}

// Handlers write `return Fail(...)`: both are void, so answering and leaving are one statement.
// The status picks the code, and the message is free text for people.
void Fail(Response& res, int status, const std::string& message) {
  Json e;
  e["code"] = CodeOf(status);
  e["message"] = message;
  Json j;
  j["error"] = e;
  Answer(res, status, j);
}

// An unset or empty variable, a zero, or digits followed by other characters give the default:
// "2000" allows 2000 rows, while "0" and "12k" give 100000.
size_t MaxRows() {
  const char* v = std::getenv(kMaxRowsEnv);
  if (v == nullptr || *v == '\0') return kDefaultMaxRows;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return *end == '\0' && n > 0 ? static_cast<size_t>(n) : kDefaultMaxRows;
}

// One value of a row: a finite number, or a text holding one.
kova::Result<double> ValueOf(const Json& v, const std::string& name, size_t row) {
  // `read` tells a parsed value from the initial 0, so null, an array or an object ends in the
  // error below instead of passing as zero.
  double d = 0;
  bool read = false;
  if (v.is_number()) {
    d = v.get<double>();
    read = true;
  } else if (v.is_boolean()) {
    // Booleans count as 1 and 0 here, while CellOf refuses them for a model with an input schema.
    d = v.get<bool>() ? 1 : 0;
    read = true;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed: "59.5" gives 59.5 and "59x" is refused. The empty text
    // needs its own check, because strtod stops at its terminator and would look finished with a
    // 0.
    read = !s.empty() && *end == '\0';
  }
  // strtod also reads "inf" and "nan", and turns "1e999" into infinity. This check keeps all of
  // them out of the model's input. Rows are counted from 1 in messages, from 0 in code.
  if (read && std::isfinite(d)) return d;
  return kova::MakeError("row " + std::to_string(row + 1) + ": input \"" + name +
                         "\" is not a finite number");
}

// One input of a model with an input schema as the cell text its encoding reads: a
// text as it is, a number with every digit, null a blank.
kova::Result<std::string> CellOf(const Json& v, const std::string& name, size_t row) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  if (v.is_number()) {
    char buf[40];
    // Seventeen significant digits are enough for a double to read back as the same double: 0.1
    // becomes "0.10000000000000001". The longest such text, sign and exponent included, is 24
    // characters, so the buffer holds it.
    std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
    return std::string(buf);
  }
  return kova::MakeError("row " + std::to_string(row + 1) + ": input \"" + name +
                         "\" must be a number, a text or null");
}

// The rows of a body as numbers in the model's input order, one row after another; a
// model with an input schema gets its encoded features (text for categories and
// dates, null for a blank).
class RowReader {
 public:
  // Keeps a reference to the names and a bare pointer to the schema, copying neither, so both must
  // outlive the reader. ApiPredict holds them as locals for as long as it reads. A null schema
  // selects the plain numeric path.
  RowReader(const std::vector<std::string>& inputs, const base::InputSchema* schema)
      : inputs_(inputs), schema_(schema) {}

  // Named records: every input present, no other name.
  kova::Status Records(const Json& records) {
    // An empty array passes and leaves the reader with zero rows; the result is Ok, not an error.
    if (!records.is_array()) return kova::MakeError("records must be an array of objects");
    for (size_t r = 0; r < records.size(); ++r) {
      const Json& rec = records[r];
      if (!rec.is_object()) {
        return kova::MakeError("row " + std::to_string(r + 1) + " is not an object of named inputs");
      }
      // Unknown names are looked for before missing ones, so a misspelt input is reported by the
      // name the client sent rather than as an absent one.
      for (const auto& [name, _] : rec.items()) {
        if (std::find(inputs_.begin(), inputs_.end(), name) == inputs_.end()) return Unknown(name);
      }
      std::vector<const Json*> values;
      // Walking the model's inputs, not the record's members, puts the values in model order
      // whatever order the client used. The pointers refer into the body, which has to stay
      // unchanged until Add returns.
      for (const auto& name : inputs_) {
        auto it = rec.find(name);
        if (it == rec.end()) return Missing(name, r);
        values.push_back(&*it);
      }
      if (auto st = Add(values, r); !st.ok()) return st;
    }
    return kova::Status::Ok();
  }

  // Columns and rows: every input among the columns, no other column.
  kova::Status Split(const Json& split) {
    // Both members are checked for presence and type before anything indexes them. ReadBody may
    // pass the whole body here, so other members are left unread.
    if (!split.is_object() || !split.contains("columns") || !split["columns"].is_array() ||
        !split.contains("data") || !split["data"].is_array()) {
      return kova::MakeError("the split form needs \"columns\" (names) and \"data\" (rows)");
    }
    std::vector<std::string> columns;
    for (const auto& c : split["columns"]) {
      if (!c.is_string()) return kova::MakeError("\"columns\" must hold names");
      columns.push_back(c.get<std::string>());
      if (std::find(inputs_.begin(), inputs_.end(), columns.back()) == inputs_.end()) {
        return Unknown(columns.back());
      }
    }
    // For inputs a, b and columns ["b", "a"] this becomes {1, 0}, so the row [5, 7] is added as 7,
    // 5.
    std::vector<size_t> at;  // column of each input
    for (const auto& name : inputs_) {
      auto it = std::find(columns.begin(), columns.end(), name);
      // A column missing from the header is missing for the whole request, so the message names no
      // row.
      if (it == columns.end()) return Missing(name, std::nullopt);
      at.push_back(static_cast<size_t>(it - columns.begin()));
    }
    const Json& data = split["data"];
    for (size_t r = 0; r < data.size(); ++r) {
      // Equal lengths make each index in `at` valid for this row; without the check a short row
      // would be read past its end.
      if (!data[r].is_array() || data[r].size() != columns.size()) {
        return kova::MakeError("row " + std::to_string(r + 1) + " must hold " +
                               std::to_string(columns.size()) + " values, one per column");
      }
      std::vector<const Json*> values;
      for (size_t c : at) values.push_back(&data[r][c]);
      if (auto st = Add(values, r); !st.ok()) return st;
    }
    return kova::Status::Ok();
  }

  // Named columns of values ({"age": [59, 61], ...}), as tensor-style inputs come.
  kova::Status Columns(const Json& cols) {
    // The columns are turned into the split form and handed to Split, which keeps the checks on
    // names and values in one place. The price is a second copy of the data as JSON.
    Json split;
    split["columns"] = Json::array();
    split["data"] = Json::array();
    size_t rows = 0;
    bool first = true;
    for (const auto& [name, values] : cols.items()) {
      // A bare value counts as a column of one: {"age": 59, "bmi": 21} is a single row. It isn't
      // repeated to fit longer columns, so {"age": [59, 61], "bmi": 21} fails with 1 value against
      // 2.
      const Json column = values.is_array() ? values : Json::array({values});
      // The first column sets the length and is not compared, since `rows` still holds 0 at that
      // point.
      if (!first && column.size() != rows) {
        return kova::MakeError("input \"" + name + "\" has " + std::to_string(column.size()) +
                               " values, others " + std::to_string(rows));
      }
      rows = column.size();
      first = false;
      split["columns"].push_back(name);
    }
    for (size_t r = 0; r < rows; ++r) {
      Json row = Json::array();
      // This second walk over `cols` visits the members in the same order as the first, which is
      // what lines each value up with its name in "columns". A value that is no array gets here
      // only when there is one row.
      for (const auto& [name, values] : cols.items()) row.push_back(values.is_array() ? values[r] : values);
      split["data"].push_back(row);
    }
    return Split(split);
  }

  // One row after another without gaps, size() times width() values once a read has succeeded.
  const std::vector<double>& values() const { return values_; }
  size_t size() const { return rows_; }
  // Values per row.
  size_t width() const { return schema_ != nullptr ? schema_->Features() : inputs_.size(); }

 private:
  // `values` holds one pointer per input, in input order. A failure can leave part of the row in
  // values_ without counting it in rows_, so a reader that returned an error must not be used
  // further; ApiPredict answers 400 and drops it.
  kova::Status Add(const std::vector<const Json*>& values, size_t row) {
    if (schema_ != nullptr) return AddEncoded(values, row);
    for (size_t i = 0; i < values.size(); ++i) {
      auto v = ValueOf(*values[i], inputs_[i], row);
      if (!v.ok()) return v.error();
      values_.push_back(*v);
    }
    ++rows_;
    return kova::Status::Ok();
  }
  // The number of features can differ from the number of inputs, since the schema decides how many
  // values one row fills. This is why width() asks the schema instead of counting the inputs.
  kova::Status AddEncoded(const std::vector<const Json*>& values, size_t row) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < values.size(); ++i) {
      auto cell = CellOf(*values[i], inputs_[i], row);
      if (!cell.ok()) return cell.error();
      cells.push_back(std::move(*cell));
    }
    // The views are taken after the last cell is in place. Taken inside the loop, they could
    // dangle when the vector grows and moves its strings, short ones above all, as their
    // characters move with them.
    const std::vector<std::string_view> views(cells.begin(), cells.end());
    const size_t at = values_.size();
    // Makes room first, so that Encode writes straight into the new row. The pointer is computed
    // after the resize because growing may move the storage.
    values_.resize(at + schema_->Features());
    if (auto st = schema_->Encode(views, values_.data() + at); !st.ok()) {
      return kova::MakeError("row " + std::to_string(row + 1) + ": " + st.message());
    }
    ++rows_;
    return kova::Status::Ok();
  }
  kova::Status Unknown(const std::string& name) const {
    return kova::MakeError("unknown input \"" + name + "\"; the model takes " + Listed());
  }
  kova::Status Missing(const std::string& name, std::optional<size_t> row) const {
    // The row prefix appears only when a row is given: "row 3: missing input ..." for a record, no
    // prefix for a split header.
    return kova::MakeError((row ? "row " + std::to_string(*row + 1) + ": " : std::string()) +
                           "missing input \"" + name + "\"; the model takes " + Listed());
  }
  std::string Listed() const {
    std::string s;
    for (const auto& n : inputs_) s += (s.empty() ? "" : ", ") + n;
    return s;
  }

  // A reference to the caller's list, in the order in which the model takes its inputs.
  const std::vector<std::string>& inputs_;
  const base::InputSchema* schema_;
  std::vector<double> values_;
  size_t rows_ = 0;
};

// Every row's prediction: the model's own many-row form on the numbers when it has
// one, else the batch path on row texts, which read back to the same numbers.
std::vector<base::PredictResult> PredictValues(const base::SharedModel& model, const std::vector<double>& x,
                                               size_t rows, size_t inputs) {
  // The many-row form is used only if it expects exactly as many values per row as were read. On a
  // mismatch it would step through `x` with the wrong stride, so such models take the text path.
  const base::ValuesPredictor& direct = model.predict_values;
  if (direct.predict && direct.inputs == inputs) {
    std::vector<double> got(rows);
    try {
      // Fills `got` for all rows in one call. If it throws, `got` is discarded whole and no partly
      // filled result leaves this block.
      direct.predict(x.data(), rows, got.data());
      // The many-row form says itself whether its values are probabilities of class 1.
      const bool probability = direct.probabilities;
      std::vector<base::PredictResult> out(rows);
      for (size_t i = 0; i < rows; ++i) out[i] = base::PredictResult{kova::Status::Ok(), got[i], probability};
      return out;
    } catch (const std::exception&) {
      // The row-by-row path below gives each row its own answer or error.
    }
  }
  batchpredict::Batch batch;
  // Offset and length of each row's text. Views can't be made in this loop, because appending to
  // batch.texts may move the buffer under those already made.
  std::vector<std::pair<size_t, size_t>> spans;
  std::string text;
  for (size_t r = 0; r < rows; ++r) {
    text.clear();
    for (size_t c = 0; c < inputs; ++c) {
      if (c > 0) text += ',';
      // Row r starts at r * inputs: with 3 inputs, row 2 and column 1 read x[7].
      kova::json::AppendNumber(text, x[r * inputs + c]);
    }
    spans.emplace_back(batch.texts.size(), text.size());
    batch.texts.insert(batch.texts.end(), text.begin(), text.end());
  }
  // The texts are complete now and the buffer no longer moves, so views into it hold. `batch` owns
  // the characters and must stay alive until PredictAll has returned.
  batch.rows.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    batch.rows[r].text = std::string_view(batch.texts.data() + spans[r].first, spans[r].second);
  }
  return batchpredict::PredictAll(model, batch.rows);
}

// Reads any of the accepted body forms into `reader`.
kova::Status ReadBody(const Json& body, RowReader& reader) {
  // The order of these tests decides when a body carries several forms: "records" wins over
  // "columns", and "inputs" is tried last. A bare array is taken as named records.
  if (body.is_array()) return reader.Records(body);
  if (!body.is_object()) return kova::MakeError("the body must be a JSON array or object");
  if (body.contains("records")) return reader.Records(body["records"]);
  if (body.contains("dataframe_records")) return reader.Records(body["dataframe_records"]);
  if (body.contains("dataframe_split")) return reader.Split(body["dataframe_split"]);
  if (body.contains("columns")) return reader.Split(body);
  if (body.contains("inputs")) {
    const Json& in = body["inputs"];
    if (in.is_object()) return reader.Columns(in);
    // The first element decides how the array is taken; Records then checks each one. An empty
    // array, or one of plain numbers, has no names to match against the model and falls to the
    // error.
    if (in.is_array() && !in.empty() && in[0].is_object()) return reader.Records(in);
    return kova::MakeError("\"inputs\" must be named columns or named records");
  }
  return kova::MakeError(
      "the body holds no rows: send named records, {\"columns\", \"data\"}, \"dataframe_records\", "
      "\"dataframe_split\" or \"inputs\"");
}

// The model's description, or the reason it has none (a 404).
struct Described {
  // In a value returned by Describe, `kind` is not null: a key without a learner becomes an error
  // there, and ApiPredict dereferences the pointer without a check.
  std::string model_key;
  std::vector<std::string> inputs;
  const base::ModelKind* kind = nullptr;
  int version = 0;
};

kova::Result<Described> Describe(modelcache::DescriptionCache& descriptions, const std::string& name) {
  // The name comes from the URL and goes into file paths below, so it is checked before anything
  // uses it.
  if (auto safe = registry::CheckAlgokey(name); !safe.ok()) return safe.error();
  auto described = descriptions.Describe(name);
  if (!described.ok()) {
    if (described.error().code == kova::ErrorCode::kNotFound) {
      return kova::MakeError(kova::ErrorCode::kNotFound, "model " + name + ": " + described.message());
    }
    // Separates a model that doesn't exist from one that can't be read: with neither description
    // file present the answer is 404, with either of them there it is 500.
    const bool absent = !kova::files::Exists(registry::InfoPath(name)) && !kova::files::Exists(registry::TwinPath(name));
    return absent ? kova::MakeError(kova::ErrorCode::kNotFound, "no model " + name)
                  : kova::MakeError(kova::ErrorCode::kInternal, "model " + name + ": " + described.message());
  }
  const std::string& key = described->algo;
  Described d{key, InputsOf(described->fieldnames), learning::FindModelKind(key), described->version};
  if (d.kind == nullptr) {
    return kova::MakeError(kova::ErrorCode::kNotFound, "no learner predicts model " + key + " of " + name);
  }
  return d;
}

// Codes not listed count as the caller's mistake and give 400, so an error that is the server's
// own has to carry kInternal to reach the client as 500.
int StatusOf(const kova::Error& e) {
  switch (e.code) {
    case kova::ErrorCode::kNotFound: return 404;
    case kova::ErrorCode::kInvalidArgument: return 400;
    case kova::ErrorCode::kFailedPrecondition: return 409;
    case kova::ErrorCode::kInternal: return 500;
    default: return 400;
  }
}

const char* StateText(const jobs::JobView& v) {
  // A job is in the running state before its learners are known. A learner count of 0 is therefore
  // shown as "queued", a word that ApiTrainingEvents also relies on to tell that the job isn't
  // over.
  if (v.state == jobs::State::kRunning) return v.learner_count == 0 ? "queued" : "running";
  return jobs::StateName(v.state);
}

}  // namespace

void RouteHandlers::ApiPredict(const Request& req, Response& res) {
  kova::log::ConsoleBatch console;  // the lookups' lines in one write, as "/sarvopredict" does
  const std::string name = req.matches[1];
  auto model = Describe(serving().caches.descriptions, name);
  if (!model.ok()) return Fail(res, StatusOf(model.error()), model.message());
  Json body;
  std::string err;
  if (!kova::json::Parse(req.body, body, &err)) return Fail(res, 400, "the body is not JSON: " + err);
  auto schema = serving().caches.descriptions.Schema(name);
  if (!schema.ok()) return Fail(res, 500, "model " + name + ": " + schema.message());
  // The reader borrows from `model` and `schema`, so both must remain in scope until the
  // predictions are made. A model without a schema passes null.
  RowReader reader(model->inputs, *schema ? &**schema : nullptr);
  if (auto st = ReadBody(body, reader); !st.ok()) return Fail(res, 400, st.message());
  // The limit counts rows after the body has been read, since the accepted forms state their row
  // count in different ways. It still comes before the model is opened and any prediction runs.
  if (reader.size() > MaxRows()) {
    return Fail(res, 413, std::to_string(reader.size()) + " rows; at most " + std::to_string(MaxRows()) +
                              " per request (" + kMaxRowsEnv + ")");
  }
  auto predictor = serving().caches.models.OpenShared(*model->kind, model->model_key, 0);
  if (!predictor.ok()) {
    kova::log::Err(model->kind->error_context + predictor.message());
    return Fail(res, 500, "model " + name + " does not open: " + predictor.message());
  }
  auto results = PredictValues(*predictor, reader.values(), reader.size(), reader.width());
  // Written straight: a large batch would pay for a JSON tree twice.
  std::string out = "{\"model\":";
  kova::json::AppendQuoted(out, name);
  out += ",\"version\":";
  out += std::to_string(model->version);
  out += ",\"predictions\":[";
  // A classifier's values are probabilities of class 1: the class is 1 from 0.5 on.
  bool probabilities = IsClassifier(*model->kind);
  // A full pass before any value is written. One failed row turns the whole request into a 400
  // that names it, and `probabilities` must be settled before the first prediction, since it
  // decides between classes and plain numbers.
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].status.ok()) {
      return Fail(res, 400, "row " + std::to_string(i + 1) + ": " + results[i].status.message());
    }
    probabilities = probabilities || results[i].probability;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ',';
    // A value of 0.5 gives class 1 and 0.49 gives class 0. Without probabilities the number is
    // written as predicted.
    if (probabilities) out += results[i].value >= 0.5 ? '1' : '0';
    else kova::json::AppendNumber(out, results[i].value);
  }
  out += ']';
  if (probabilities) {
    out += ",\"probabilities\":[";
    for (size_t i = 0; i < results.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"0\":";
      // The two entries add up to 1: a value of 0.8 is written as about 0.2 for "0" and 0.8 for
      // "1".
      kova::json::AppendNumber(out, 1.0 - results[i].value);
      out += ",\"1\":";
      kova::json::AppendNumber(out, results[i].value);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  // The status is left unset, which httplib sends as 200; RegisterApiRoutes counts it the same
  // way.
  res.set_content(out, kJson);
}

void RouteHandlers::ApiModels(const Request&, Response& res) { Answer(res, 200, Json{{"models", ListModels()}}); }

void RouteHandlers::ApiModel(const Request& req, Response& res) {
  const std::string name = req.matches[1];
  auto m = ModelSummary(name);
  if (!m) return Fail(res, 404, "no model " + name);
  // A leaderboard that can't be loaded is no error. Both members are still present, as null, so
  // clients find the same shape for each model.
  auto board = leaderboard::Load(name);
  if (board.ok()) {
    (*m)["metric"] = board->value("ChoiceMetric", Json(nullptr));
    (*m)["leaderboard"] = *board;
  } else {
    (*m)["metric"] = nullptr;
    (*m)["leaderboard"] = nullptr;
  }
  Answer(res, 200, *m);
}

void RouteHandlers::ApiModelDelete(const Request& req, Response& res) {
  const std::string name = req.matches[1];
  if (!ModelSummary(name)) return Fail(res, 404, "no model " + name);
  // Refused while a training started through this API still runs for the name, because that
  // training could write the description back after the removal.
  if (TrainingRuns(name)) return Fail(res, 409, "a training of model " + name + " is running");
  // The description is what makes a model known to every prediction route; its
  // sealed files stay until a training of the name replaces them.
  for (const auto& path : {registry::InfoPath(name), registry::TwinPath(name)}) {
    // A file that is already absent is skipped, so a model with just one of the two can be deleted
    // too.
    if (kova::files::Exists(path) && std::remove(path.c_str()) != 0) {
      return Fail(res, 500, "cannot remove " + path);
    }
  }
  kova::log::Info("api - model " + name + " deleted");
  Answer(res, 200, Json{{"name", name}, {"deleted", true}});
}

void RouteHandlers::ApiModelVersions(const Request& req, Response& res) {
  const std::string name = req.matches[1];
  if (!ModelSummary(name)) return Fail(res, 404, "no model " + name);
  Json versions = Json::array();
  for (const auto& v : modelset::Versions(name)) {
    Json rec;
    // A version whose description can't be read as an object is left out rather than failing the
    // list, so "versions" may be shorter than what is stored.
    if (!kova::json::Parse(v.description, rec) || !rec.is_object()) continue;
    versions.push_back(Json{{"version", v.number},
                            {"current", v.current},
                            {"model", Text(rec, "Algo")},
                            {"score", rec.value("Forecastaccuracy", Json(nullptr))},
                            {"created", Text(rec, "Created")},
                            {"target", Text(rec, "DependentVariable")}});
  }
  Answer(res, 200, Json{{"name", name}, {"current", VersionOf(name)}, {"kept", modelset::KeptVersions()},
                        {"versions", versions}});
}

// Rollback: the version becomes the model's set for every route at once.
void RouteHandlers::ApiModelPromote(const Request& req, Response& res) {
  const std::string name = req.matches[1];
  if (!ModelSummary(name)) return Fail(res, 404, "no model " + name);
  auto number = ParseInt(req.matches[2]);
  // The upper bound keeps the later cast to int within range; a negative or larger number gets a
  // 400 before the stored versions are touched.
  if (!number.ok() || *number < 0 || *number > 999999999) {
    return Fail(res, 400, "version " + std::string(req.matches[2]) + " is not a whole number");
  }
  if (TrainingRuns(name)) return Fail(res, 409, "a training of model " + name + " is running");
  if (auto st = modelset::Promote(name, static_cast<int>(*number)); !st.ok()) {
    return Fail(res, StatusOf(st.error()), st.message());
  }
  kova::log::Info("api - model " + name + " version " + std::to_string(*number) + " promoted");
  // The version is read back after the promotion instead of echoing the requested number, so the
  // answer shows what is current now.
  Answer(res, 200, Json{{"name", name}, {"version", VersionOf(name)}});
}

// A model in a form other tools read: the trees in XGBoost's own JSON model format,
// linear and ridge models as their intercept and coefficients on the raw inputs.
void RouteHandlers::ApiModelExport(const Request& req, Response& res) {
  // httplib returns an empty string for a query parameter that was not sent, so ExportModel
  // receives empty texts for those left out.
  auto exported = ExportModel(req.matches[1], req.get_param_value("format"), req.get_param_value("model"));
  if (!exported.ok()) return Fail(res, StatusOf(exported.error()), exported.message());
  res.status = 200;
  res.set_content(exported->body, exported->content_type);
}

// The caller must hold api_mu_. An entry whose job has left the running state no longer blocks its
// name, even though it stays in the list until its training function ends.
bool RouteHandlers::NameBusyLocked(const std::string& name) const {
  return std::any_of(api_training_.begin(), api_training_.end(), [&name](const auto& entry) {
    return entry.first == name && entry.second->View().state == jobs::State::kRunning;
  });
}

// The caller must hold api_mu_, and the job must still be listed, since erase needs a real
// element. The search goes by job, not by name: a finished job's entry can still be there when a
// new training of the same name adds its own, and only the right one may go.
void RouteHandlers::ReleaseNameLocked(const std::shared_ptr<jobs::Job>& job) {
  api_training_.erase(std::find_if(api_training_.begin(), api_training_.end(),
                                   [&job](const auto& entry) { return entry.second == job; }));
}

// Takes api_mu_ itself. A std::mutex can't be locked twice by one thread, so code that already
// holds it calls NameBusyLocked. The answer may be out of date once the lock is released.
bool RouteHandlers::TrainingRuns(const std::string& name) {
  std::lock_guard<std::mutex> lock(api_mu_);
  return NameBusyLocked(name);
}

void RouteHandlers::ApiTrainingStart(const Request& req, Response& res) {
  Json body;
  std::string err;
  if (!kova::json::Parse(req.body, body, &err) || !body.is_object()) {
    return Fail(res, 400, "the body must be a JSON object" + (err.empty() ? "" : ": " + err));
  }
  auto request = ReadTrainingRequest(body);
  if (!request.ok()) return Fail(res, 400, request.message());
  const std::string name = request->name;
  std::shared_ptr<jobs::Job> job;
  {
    // Checking the name, starting the job and listing it happen under one lock. With the lock
    // released in between, two requests for the same name could both find it free and both start.
    std::lock_guard<std::mutex> lock(api_mu_);
    if (NameBusyLocked(name)) return Fail(res, 409, "a training of model " + name + " is running");
    job = jobs_.Start(request->classify ? "classification" : "training", request->plan.filename,
                      request->plan.depvar);
    api_training_.emplace_back(name, job);
  }
  // Runs after this handler may have returned, so job, request and name are captured by value;
  // `this` is a bare pointer, and the handlers object must outlive the training.
  auto train = [this, job, request = *request, name] {
    RunTraining(request, job, &serving().trainings, [&](const base::DriverResult& r) {
      if (!r.status.ok()) kova::log::Err("api training " + name + " - " + r.status.message());
      // The version is looked up before the lock is taken, which keeps the lock down to the map
      // write. A failed training records no version.
      const std::optional<int> version = r.status.ok() ? modelset::CurrentVersion(name) : std::nullopt;
      std::lock_guard<std::mutex> lock(api_mu_);
      if (version) api_versions_[job->id()] = *version;
    });
    std::lock_guard<std::mutex> lock(api_mu_);
    // Pairs with the emplace_back above. Either this line or the refusal branch below removes the
    // entry, not both, since a refused function isn't run.
    ReleaseNameLocked(job);
  };
  // With no runner set, or one that refuses, the job is already registered. It is finished with an
  // error so that it doesn't stay "running", and its entry is removed so the name can be tried
  // again.
  if (!long_runner_ || !long_runner_(train)) {
    job->Finish(kova::MakeError("no worker could take the training"), "");
    std::lock_guard<std::mutex> lock(api_mu_);
    ReleaseNameLocked(job);
    return Fail(res, 503, "no worker can take a training now; try again later");
  }
  {
    std::lock_guard<std::mutex> lock(api_mu_);
    api_names_[job->id()] = name;
  }
  kova::log::Info("api - training " + name + " queued as job " + std::to_string(job->id()));
  // 202 means accepted, not trained: the client follows the id through the state or events route.
  Answer(res, 202, Json{{"id", job->id()}, {"name", name}});
}

namespace {

// Searches a snapshot of the registry and returns a copy, so the view doesn't change as the job
// goes on. Callers that need fresh state call it again. Text that is no number is treated like an
// unknown id, and both end as 404.
std::optional<jobs::JobView> FindJob(const jobs::JobRegistry& registry, const std::string& id_text) {
  auto id = ParseInt(id_text);
  if (!id.ok()) return std::nullopt;
  for (const auto& v : registry.List()) {
    if (v.id == *id) return v;
  }
  return std::nullopt;
}

}  // namespace

// Takes api_mu_ itself in two short blocks, so it must be called without that lock. Both the plain
// state route and the event stream use it, which keeps their JSON the same.
Json RouteHandlers::ApiTrainingState(const jobs::JobView& v) {
  Json j;
  j["id"] = v.id;
  {
    std::lock_guard<std::mutex> lock(api_mu_);
    auto named = api_names_.find(v.id);
    // A job with no recorded name, such as one started outside this API, is named after its file.
    j["name"] = named != api_names_.end() ? named->second : base::AlgoKeyFromPath(v.file);
  }
  j["state"] = StateText(v);
  // A finished job reports exactly 1.0 instead of relying on its last counters to add up to that.
  j["progress"] = v.state == jobs::State::kDone ? 1.0 : jobs::Progress(v.learner_index, v.learner_count, v.run, v.runs);
  if (!v.error.empty()) j["error"] = v.error;
  if (v.state == jobs::State::kDone) {
    {
      std::lock_guard<std::mutex> lock(api_mu_);
      auto committed = api_versions_.find(v.id);
      // The version recorded when the training ended is preferred: a later training or a promotion
      // may have changed the current one. Without a record the current version is shown.
      j["version"] = committed != api_versions_.end() ? committed->second : VersionOf(v.algokey);
    }
    j["model"] = v.algokey;
    auto board = leaderboard::Load(v.algokey);
    j["leaderboard"] = board.ok() ? *board : Json(nullptr);
  }
  return j;
}

void RouteHandlers::ApiTraining(const Request& req, Response& res) {
  auto v = FindJob(jobs_, req.matches[1]);
  if (!v) return Fail(res, 404, "no training " + std::string(req.matches[1]));
  Answer(res, 200, ApiTrainingState(*v));
}

// Server-sent events: the training's state as GET answers it, once at once and again
// whenever it changes; the last event is named after the final state. A comment line
// every few seconds tells a client that went away from one that waits.
void RouteHandlers::ApiTrainingEvents(const Request& req, Response& res) {
  auto v = FindJob(jobs_, req.matches[1]);
  if (!v) return Fail(res, 404, "no training " + std::string(req.matches[1]));
  const std::string id = std::to_string(v->id);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [this, id, last = std::string()](size_t, httplib::DataSink& sink) mutable {
        constexpr auto kPoll = std::chrono::milliseconds(200);
        constexpr int kPollsPerComment = 75;  // 15 s
        for (int polls = 0;; ++polls) {
          auto now = FindJob(jobs_, id);
          if (!now) {  // dropped from the recent list: nothing more to tell
            sink.done();
            return true;
          }
          const Json state = ApiTrainingState(*now);
          // Any state other than "queued" and "running" counts as final, so a new non-final state
          // would have to be added here or the stream would end early.
          const std::string name = state["state"];
          const bool final = name != "queued" && name != "running";
          std::string text = kova::json::Dump(state);
          // Compares the whole serialized state, so a change in any member, not just the progress,
          // sends an event.
          if (text != last) {
            const std::string event = "event: " + (final ? name : std::string("progress")) + "\ndata: " + text + "\n\n";
            last = std::move(text);
            // A failed write means the client is gone; returning false ends the stream. The
            // training itself goes on.
            if (!sink.write(event.data(), event.size())) return false;
            if (final) {
              sink.done();
              return true;
            }
            return sink.is_writable();  // sends the event now
          }
          // `polls` starts again at 0 with each call, so the wait is counted from the last event.
          // The first comment goes out at poll 74, after 74 sleeps of 200 ms, or about 14.8 s. The
          // 11 is the length of the text in bytes.
          if (polls % kPollsPerComment == kPollsPerComment - 1 &&
              (!sink.write(": waiting\n\n", 11) || !sink.is_writable())) {
            return false;
          }
          std::this_thread::sleep_for(kPoll);
        }
      });
}

void RouteHandlers::ApiTrainingCancel(const Request& req, Response& res) {
  auto v = FindJob(jobs_, req.matches[1]);
  if (!v) return Fail(res, 404, "no training " + std::string(req.matches[1]));
  // Cancelling is a request: 202 says it was taken, and the job's state shows when it has stopped.
  // A job that can't be cancelled gives 409 with the registry's reason.
  if (auto st = jobs_.Cancel(v->id); !st.ok()) return Fail(res, 409, st.message());
  kova::log::Info("api - cancel requested for job " + std::to_string(v->id));
  Answer(res, 202, Json{{"id", v->id}, {"cancel_requested", true}});
}

void RouteHandlers::ApiOpenApi(const Request&, Response& res) { res.set_content(OpenApiDocument(), kJson); }

// The single list behind both RegisterApiRoutes and ApiChangesState. The last field marks routes
// that change stored state, so a new route needs it set correctly. Being a function-local static,
// the list is built on first use.
const std::vector<ApiRoute>& ApiRoutes() {
  static const std::vector<ApiRoute> routes = {
      {"GET", "/api/v1/openapi.json", &RouteHandlers::ApiOpenApi, false},
      {"GET", "/api/v1/models", &RouteHandlers::ApiModels, false},
      {"GET", "/api/v1/models/{name}", &RouteHandlers::ApiModel, false},
      {"DELETE", "/api/v1/models/{name}", &RouteHandlers::ApiModelDelete, true},
      {"GET", "/api/v1/models/{name}/export", &RouteHandlers::ApiModelExport, false},
      {"GET", "/api/v1/models/{name}/versions", &RouteHandlers::ApiModelVersions, false},
      {"POST", "/api/v1/models/{name}/versions/{n}/promote", &RouteHandlers::ApiModelPromote, true},
      // Computes only: a prediction changes nothing stored.
      {"POST", "/api/v1/models/{name}/predict", &RouteHandlers::ApiPredict, false},
      {"POST", "/api/v1/trainings", &RouteHandlers::ApiTrainingStart, true},
      {"GET", "/api/v1/trainings/{id}", &RouteHandlers::ApiTraining, false},
      {"DELETE", "/api/v1/trainings/{id}", &RouteHandlers::ApiTrainingCancel, true},
      {"GET", "/api/v1/trainings/{id}/events", &RouteHandlers::ApiTrainingEvents, false},
  };
  return routes;
}

std::string ApiPattern(const std::string& path) {
  // "{name}" takes one path segment; everything else matches itself.
  static const std::regex param(R"(\{[a-z]+\})");
  // Dots are escaped so that they match only themselves: "/api/v1/openapi.json" becomes
  // "/api/v1/openapi\.json".
  std::string escaped = std::regex_replace(path, std::regex(R"([.])"), R"(\.)");
  // Each parameter becomes a capture group, numbered from 1, which handlers read as req.matches[1]
  // and [2]. The group stops at "/", so "/models/{name}" doesn't swallow "/models/churn/export".
  return std::regex_replace(escaped, param, "([^/]+)");
}

namespace {

// Whether `path` is the route's path, "{name}" standing for one non-empty segment
// ("/" ends it), as ApiPattern's expression says, without an expression engine.
bool MatchesRoute(std::string_view route, std::string_view path) {
  // `r` and `p` advance through route and path side by side. For "/api/v1/models/{name}" and
  // "/api/v1/models/churn" both reach 15, then the segment moves `p` to 20, the end of the path,
  // and they match.
  size_t r = 0, p = 0;
  while (r < route.size()) {
    if (route[r] == '{') {
      const size_t close = route.find('}', r);
      // With no further "/", find returns npos and min cuts it to the path's length, so the last
      // segment runs to the end.
      const size_t end = std::min(path.find('/', p), path.size());
      if (end == p) return false;
      r = close + 1;
      p = end;
    } else {
      if (p >= path.size() || path[p] != route[r]) return false;
      ++r;
      ++p;
    }
  }
  // The route is used up, so the path must be too; "/api/v1/models/churn/versions" fails here for
  // the route "/api/v1/models/{name}".
  return p == path.size();
}

}  // namespace

bool ApiChangesState(const std::string& method, const std::string& path) {
  // Asked for every request the service answers: other paths leave at once.
  if (path.rfind("/api/v1/", 0) != 0) return false;
  for (const auto& r : ApiRoutes()) {
    // The method counts as well as the path: DELETE on a model changes state, GET on the same path
    // doesn't.
    if (r.changes_state && method == r.method && MatchesRoute(r.path, path)) return true;
  }
  return false;
}

void RegisterApiRoutes(httplib::Server& server, RouteHandlers& store) {
  for (const auto& r : ApiRoutes()) {
    // The route's template, not the requested path, goes to ObserveRequest, so requests for
    // different models are counted together.
    const std::string route = r.path;
    // Captures `store` by reference, so it must live as long as the server can call the handler.
    auto h = [&store, fn = r.handler, route](const Request& req, Response& res) {
      const auto start = std::chrono::steady_clock::now();
      try {
        (store.*fn)(req, res);
      } catch (const std::exception& e) {
        // An exception from a handler becomes a JSON 500 here and is still measured below like
        // other answers.
        Fail(res, 500, e.what());
      }
      // For the event stream this covers just the setup: httplib runs the provider after the
      // handler has returned.
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // A status of -1 is httplib's mark for one not set, which it sends as 200.
      store.serving().ObserveRequest(route, res.status == -1 ? 200 : res.status, took.count());
    };
    const std::string pattern = ApiPattern(r.path);
    const std::string method = r.method;
    // A method other than these three registers nothing, so a table entry with a new one needs a
    // branch here as well.
    if (method == "GET") server.Get(pattern, h);
    else if (method == "POST") server.Post(pattern, h);
    else if (method == "DELETE") server.Delete(pattern, h);
  }
}

bool AnswerApiError(const Request& req, Response& res) {
  // Steps in only for API paths whose answer has no body yet. An error that a handler wrote
  // through Fail keeps its own message, and false leaves other paths to the caller.
  if (req.path.rfind("/api/v1/", 0) != 0 || !res.body.empty()) return false;
  Fail(res, res.status, res.status == 404   ? "no route " + req.method + " " + req.path
                        : res.status == 413 ? "the request body is too large"
                                            : "the request failed");
  return true;
}

}  // namespace service
