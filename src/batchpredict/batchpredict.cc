/*
 * Turns a body, either a JSON array or lines of text, into rows, runs them through a model on
 * several threads and renders the answers as one JSON array. A row that cannot be read keeps its
 * place and carries its error, so answer i belongs to row i all the way through. EncodeRows, where
 * used, comes between parsing and predicting, since it replaces the text of the rows. Rows hold
 * views rather than copies, so what they point into has to outlive the prediction.
 */
#include "batchpredict/batchpredict.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "base/input_row.h"
#include "common/json.h"

namespace batchpredict {
namespace {

// The row count is divided by this and rounded down, so a second thread joins only from 2048 rows
// on.
constexpr size_t kRowsPerThreadMin = 1024;
constexpr const char* kNotFinite =
    "the prediction is not a finite number; the inputs overflow the model's arithmetic";

kova::Result<Batch> ParseJsonRows(std::string_view body) {
  kova::json::Json j;
  std::string err;
  if (!kova::json::Parse(std::string(body), j, &err)) return kova::MakeError("the body is not JSON: " + err);
  if (!j.is_array()) return kova::MakeError("the body is not a JSON array of rows");
  Batch batch;
  batch.rows.resize(j.size());
  // Each row's text goes to `texts` first; the views are taken once it stops growing.
  std::vector<std::pair<size_t, size_t>> spans(j.size(), {0, 0});
  std::string text;
  for (size_t i = 0; i < j.size(); ++i) {
    const auto& r = j[i];
    Row& row = batch.rows[i];
    if (!r.is_array()) {
      row.error = "row " + std::to_string(i + 1) + " is not an array";
      continue;
    }
    text.clear();
    for (size_t k = 0; k < r.size(); ++k) {
      if (k > 0) text += ',';
      if (r[k].is_number()) {
        text += kova::json::FormatNumber(r[k].get<double>());
      } else if (r[k].is_string() && r[k].get<std::string>().find(',') == std::string::npos) {
        text += r[k].get<std::string>();
      } else if (r[k].is_string()) {
        // "1,2" in one text would read as two values.
        row.error = "row " + std::to_string(i + 1) + " value " + std::to_string(k + 1) +
                    " is a text holding a comma; give each value its own array member";
        text.clear();
        break;
      } else {
        row.error = "row " + std::to_string(i + 1) + " value " + std::to_string(k + 1) +
                    " is neither a number nor a text";
        text.clear();
        break;
      }
    }
    // Offset and length: rows ["a","b"] and ["c"] give {0, 3} and {3, 1}. A row with a bad value
    // had its text cleared and gets length 0.
    spans[i] = {batch.texts.size(), text.size()};
    batch.texts.insert(batch.texts.end(), text.begin(), text.end());
  }
  for (size_t i = 0; i < j.size(); ++i) {
    batch.rows[i].text = std::string_view(batch.texts.data() + spans[i].first, spans[i].second);
  }
  return batch;
}

// The -1 only fills the value beside the error; the status has to be read first, as RenderAnswers
// does.
base::PredictResult Failed(const std::string& text) {
  return base::PredictResult{kova::MakeError(text), -1};
}

// Rows [begin, end) on one thread.
void PredictPart(const base::SharedModel& model, const std::vector<Row>& rows, size_t begin,
                 size_t end, std::vector<base::PredictResult>& out) {
  std::string text;  // the row handed to the single-row form, reused
  auto one = [&](size_t i) {
    text.assign(rows[i].text);
    // An exception leaving a worker thread would end the process, so it becomes this row's error
    // instead.
    try {
      out[i] = model.predict(text);
    } catch (const std::exception& e) {
      out[i] = Failed(e.what());
    }
  };
  const base::ValuesPredictor& values = model.predict_values;
  if (values.predict) {
    // Rows that read as the model's numbers go in one flat block; any other row
    // gets the single-row form's own answer or error.
    const size_t cols = values.inputs;
    std::vector<double> x;
    x.reserve((end - begin) * cols);
    std::vector<size_t> at;
    at.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      if (!rows[i].error.empty()) {
        out[i] = Failed(rows[i].error);
        continue;
      }
      // Slot at.size() is the next free one. A row that does not read leaves `at` as it was, so
      // the next row writes over its slot: if row 1 of rows 0 to 2 fails, row 2 takes slot 1 and
      // `at` is {0, 2}.
      x.resize((at.size() + 1) * cols);
      if (base::ReadInputValues(rows[i].text, cols, x.data() + at.size() * cols)) at.push_back(i);
      else one(i);
    }
    std::vector<double> got(at.size());
    try {
      values.predict(x.data(), at.size(), got.data());
    } catch (const std::exception&) {
      // A single row may have made the whole block throw, so each is predicted alone and only
      // those that fail again get an error.
      for (size_t i : at) one(i);
      return;
    }
    for (size_t k = 0; k < at.size(); ++k) out[at[k]] = base::PredictResult{kova::Status::Ok(), got[k]};
    return;
  }
  if (!model.predict_rows) {
    for (size_t i = begin; i < end; ++i) {
      if (!rows[i].error.empty()) out[i] = Failed(rows[i].error);
      else one(i);
    }
    return;
  }
  std::vector<std::string> texts;
  std::vector<size_t> at;
  for (size_t i = begin; i < end; ++i) {
    if (!rows[i].error.empty()) {
      out[i] = Failed(rows[i].error);
      continue;
    }
    texts.emplace_back(rows[i].text);
    at.push_back(i);
  }
  try {
    std::vector<base::PredictResult> got = model.predict_rows(texts);
    for (size_t k = 0; k < at.size(); ++k) {
      out[at[k]] = k < got.size() ? std::move(got[k]) : Failed("Error: no prediction");
    }
  } catch (const std::exception& e) {
    // There is no retry here: one throw fails every row this call handed to the model, but not the
    // rows of other threads.
    for (size_t i : at) out[i] = Failed(e.what());
  }
}

}  // namespace

// Counts without parsing: [["a"],["b"]] holds three '[' and gives 2. A '[' inside a text, a blank
// line or a final newline counts too, so the figure can exceed the rows ParseRows returns.
size_t MostRows(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '[') {
    return static_cast<size_t>(std::count(body.begin(), body.end(), '[')) - 1;
  }
  return static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
}

kova::Result<Batch> ParseRows(std::string_view body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '[') return ParseJsonRows(body);
  Batch batch;
  batch.rows.reserve(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines take no index, so answers line up with the non-blank lines. The views point into
    // `body`, which has to stay alive.
    if (line.find_first_not_of(" \t") != std::string_view::npos) batch.rows.push_back(Row{line, {}});
    start = nl + 1;
  }
  return batch;
}

std::vector<base::PredictResult> PredictAll(const base::SharedModel& model,
                                            const std::vector<Row>& rows, int threads) {
  // Sized once before any thread starts; each thread writes only its own range of indexes, so no
  // lock is needed.
  std::vector<base::PredictResult> out(rows.size());
  size_t parts = std::clamp<size_t>(rows.size() / kRowsPerThreadMin, 1,
                                    static_cast<size_t>(std::max(threads, 1)));
  if (parts == 1) {
    PredictPart(model, rows, 0, rows.size(), out);
    return out;
  }
  std::vector<std::thread> workers;
  // 5000 rows on 8 threads make 5000 / 1024 = 4 parts of 1250 rows. Rounding up leaves no row out
  // when the division is uneven; the last part is then shorter.
  const size_t step = (rows.size() + parts - 1) / parts;
  for (size_t p = 1; p < parts; ++p) {
    workers.emplace_back([&, p] {
      PredictPart(model, rows, p * step, std::min(rows.size(), (p + 1) * step), out);
    });
  }
  PredictPart(model, rows, 0, std::min(rows.size(), step), out);
  for (auto& w : workers) w.join();
  return out;
}

std::vector<base::PredictResult> PredictAll(const base::RowPredictor& predict,
                                            const std::vector<Row>& rows, int threads) {
  // Only the single-row form is set, so PredictPart takes its row-by-row branch.
  base::SharedModel one_by_one;
  one_by_one.predict = predict;
  return PredictAll(one_by_one, rows, threads);
}

double Rounded(double value) { return kova::RoundHalfAway(value, 3); }

std::string RenderAnswers(const std::vector<base::PredictResult>& results) {
  std::string out = "[";
  out.reserve(results.size() * 12 + 2);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ',';
    const auto& r = results[i];
    if (!r.status.ok()) out += kova::json::ErrorObject(r.status.message());
    else if (std::isfinite(r.value)) kova::json::AppendNumber(out, Rounded(r.value));
    else out += kova::json::ErrorObject(kNotFinite);  // JSON would say null
  }
  out += ']';
  return out;
}

void EncodeRows(const base::InputSchema& schema, std::vector<Row>& rows, std::vector<std::string>& encoded) {
  // Sized before any view is taken and not resized in the loop, because growing would move the
  // strings the rows point into. The caller has to keep `encoded` unchanged for as long as it uses
  // the rows.
  encoded.assign(rows.size(), std::string());
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    if (!r.error.empty()) continue;
    auto text = schema.EncodeText(std::string(r.text));
    if (!text.ok()) {
      r.error = text.message();
      continue;
    }
    encoded[i] = std::move(*text);
    r.text = encoded[i];
  }
}

}  // namespace batchpredict
