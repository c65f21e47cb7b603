#include "batchpredict/batchpredict.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "common/json.h"

namespace batchpredict {
namespace {

constexpr size_t kRowsPerThreadMin = 1024;

kova::Result<std::vector<Row>> ParseJsonRows(std::string_view body) {
  kova::json::Json j;
  std::string err;
  if (!kova::json::Parse(std::string(body), j, &err)) return kova::MakeError("the body is not JSON: " + err);
  if (!j.is_array()) return kova::MakeError("the body is not a JSON array of rows");
  std::vector<Row> rows;
  rows.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    const auto& r = j[i];
    Row row;
    if (!r.is_array()) {
      row.error = "row " + std::to_string(i + 1) + " is not an array";
      rows.push_back(std::move(row));
      continue;
    }
    for (size_t k = 0; k < r.size(); ++k) {
      if (k > 0) row.text += ',';
      if (r[k].is_number()) {
        row.text += kova::json::FormatNumber(r[k].get<double>());
      } else if (r[k].is_string()) {
        row.text += r[k].get<std::string>();
      } else {
        row.error = "row " + std::to_string(i + 1) + " value " + std::to_string(k + 1) +
                    " is neither a number nor a text";
        row.text.clear();
        break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

kova::Result<std::vector<Row>> ParseRows(std::string_view body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '[') return ParseJsonRows(body);
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) rows.push_back(Row{std::string(line), {}});
    start = nl + 1;
  }
  return rows;
}

std::vector<base::PredictResult> PredictAll(const base::RowsPredictor& predict,
                                            const std::vector<Row>& rows, int threads) {
  std::vector<base::PredictResult> out(rows.size());
  auto run = [&](size_t begin, size_t end) {
    std::vector<std::string> texts;
    std::vector<size_t> at;
    for (size_t i = begin; i < end; ++i) {
      if (!rows[i].error.empty()) {
        out[i] = base::PredictResult{kova::MakeError(rows[i].error), -1};
        continue;
      }
      texts.push_back(rows[i].text);
      at.push_back(i);
    }
    try {
      std::vector<base::PredictResult> got = predict(texts);
      for (size_t k = 0; k < at.size(); ++k) {
        out[at[k]] = k < got.size() ? std::move(got[k])
                                    : base::PredictResult{kova::MakeError("Error: no prediction"), -1};
      }
    } catch (const std::exception& e) {
      for (size_t i : at) out[i] = base::PredictResult{kova::MakeError(e.what()), -1};
    }
  };
  size_t parts = std::clamp<size_t>(rows.size() / kRowsPerThreadMin, 1,
                                    static_cast<size_t>(std::max(threads, 1)));
  if (parts == 1) {
    run(0, rows.size());
    return out;
  }
  std::vector<std::thread> workers;
  const size_t step = (rows.size() + parts - 1) / parts;
  for (size_t p = 1; p < parts; ++p) {
    workers.emplace_back(run, p * step, std::min(rows.size(), (p + 1) * step));
  }
  run(0, std::min(rows.size(), step));
  for (auto& w : workers) w.join();
  return out;
}

std::vector<base::PredictResult> PredictAll(const base::RowPredictor& predict,
                                            const std::vector<Row>& rows, int threads) {
  base::RowsPredictor one_by_one = [&predict](const std::vector<std::string>& texts) {
    std::vector<base::PredictResult> out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      try {
        out[i] = predict(texts[i]);
      } catch (const std::exception& e) {
        out[i] = base::PredictResult{kova::MakeError(e.what()), -1};
      }
    }
    return out;
  };
  return PredictAll(one_by_one, rows, threads);
}

double Rounded(double value) { return kova::RoundHalfAway(value, 3); }

std::string RenderAnswers(const std::vector<base::PredictResult>& results) {
  std::string out = "[";
  out.reserve(results.size() * 12 + 2);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ',';
    const auto& r = results[i];
    if (r.status.ok()) out += kova::json::FormatNumber(Rounded(r.value));
    else out += kova::json::ErrorObject(r.status.message());
  }
  out += ']';
  return out;
}

}  // namespace batchpredict
