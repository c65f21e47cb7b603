/*
 * Searches for the input values that give a model its smallest or largest prediction. Dooptimize
 * fetches the model record and hands it to Optimize, which derives bounds from the training file,
 * applies the caller's constraints, draws random candidates and predicts each one. A second draw
 * around the best row refines the result. Between steps the bounds travel as JSON text whose
 * DescriptiveStats and Constraints arrays are matched by position, so both must keep the same
 * variable order. Candidates are stored by column, one list per variable, and become
 * comma-separated rows only for prediction.
 */
#include "kovaoptimize/kovaoptimize.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/csv.h"
#include "common/json.h"
#include "common/jsonpath.h"
#include "common/log.h"
#include "common/text.h"
#include "kovdb/kovdb.h"
#include "base/columns.h"
#include "learning/table.h"

namespace kovaoptimize {
namespace {

using kova::json::Json;

constexpr const char* kRegistryFile = "kova.db";

double NumberOrZero(std::string_view s) {
  double v = 0;
  return base::ReadNumberCell(s, v) ? v : 0;
}

// "%.3f" form: correctly rounded to three decimals.
void AppendFixed3(std::string& out, double v) {
  // The largest double has 309 digits before the point; with sign, point and three decimals that
  // is 314 characters, so the conversion cannot run out of room and its error code needs no check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out.append(buf, r.ptr);
}

std::string Fixed3(double v) {
  std::string s;
  AppendFixed3(s, v);
  return s;
}

double Round3Text(double v) { return NumberOrZero(Fixed3(v)); }

using kova::Split;

const char* ConstraintTypeText(int64_t t) {
  switch (t) {
    case 1:
      return "USE min/max for bounds";
    case 2:
      return "USE min-std, max+std for bounds";
    case 3:
      return "USE min-min*stretchbounds, max+max*stretchbounds for bounds";
    default:
      return "";
  }
}

// Type 4, the draw around a centre, is refused here although Generatevars accepts it: it needs a
// best row, which only exists after the first phase.
kova::Status CheckBoundType(int64_t t) {
  if (t >= 1 && t <= 3) return kova::Status::Ok();
  return kova::MakeError("a1constype must be 1, 2 or 3 (got " + std::to_string(t) + ")");
}

// A constraint that would be ignored must say so rather than leave the caller
// believing the search kept to it.
kova::Status CheckConstraintPiece(const std::string& piece, const std::vector<std::string>& parts,
                                  const std::vector<std::string>& inputs) {
  if (parts.size() != 3) {
    return kova::MakeError("constraint \"" + piece + "\" is not in the form name:min:max");
  }
  // The name must match exactly, letter case included, because setjson later looks it up the same
  // way.
  if (std::find(inputs.begin(), inputs.end(), parts[0]) == inputs.end()) {
    std::string names;
    for (const auto& n : inputs) names += (names.empty() ? "" : ", ") + n;
    return kova::MakeError("constraint \"" + piece + "\" names no input column of the model (inputs: " +
                           names + ")");
  }
  return kova::Status::Ok();
}

// Keeps the second phase inside the first phase's sampling bounds, and puts the
// first phase's best row among its candidates so the answer is never worse.
kova::Status KeepInBounds(Generated& second, const Generated& first, const std::string& best_row) {
  Json first_doc, second_doc;
  if (!kova::json::Parse(first.stats, first_doc) || !kova::json::Parse(second.stats, second_doc)) {
    return kova::MakeError("statistics text lost");
  }
  const std::vector<std::string> best = Split(best_row, ',');
  for (size_t i = 0; i < second.values.size(); ++i) {
    const std::string at = "Constraints." + std::to_string(i);
    const double lo = kova::jsonpath::Get(first_doc, at + ".Min").Float();
    const double hi = kova::jsonpath::Get(first_doc, at + ".Max").Float();
    // The ends can arrive reversed, for example from a constraint whose minimum exceeds its
    // maximum, and std::clamp is undefined when its low bound is above its high one.
    const double a = std::min(lo, hi), b = std::max(lo, hi);
    for (double& v : second.values[i]) v = std::clamp(v, a, b);
    // Runs after the clamp and puts one value at the front of each column, so index 0 across the
    // columns reads back as the first phase's best row. Columns must grow together, since PickBest
    // rejects unequal lengths.
    if (i < best.size()) second.values[i].insert(second.values[i].begin(), NumberOrZero(best[i]));
    // The reported bounds get the same clamp as the candidates, so the answer does not show a
    // range wider than the one searched.
    for (const char* end : {".Min", ".Max"}) {
      const double v = kova::jsonpath::Get(second_doc, at + end).Float();
      (void)kova::jsonpath::SetNumber(second_doc, at + end, std::clamp(v, a, b));
    }
  }
  second.stats = kova::json::Dump(second_doc);
  return kova::Status::Ok();
}

}  // namespace

// Chooses how rows will be predicted. A model kind with its own open function is opened once and
// reused; otherwise the returned predictor calls the kind's predict function with the model key
// for each row. An unknown key is no error: it yields an empty predictor, which Optimize replaces
// with a constant one. The lambda captures by value because it outlives this call.
Opener DispatchOpener() {
  return [](const std::string& model_key, int usedeploy) -> kova::Result<base::RowPredictor> {
    const base::ModelKind* row = learning::FindModelKind(model_key);
    if (row == nullptr) return base::RowPredictor{};
    if (row->open) return row->open(model_key, usedeploy);
    base::PredictFn predict = row->predict;
    return base::RowPredictor([predict, model_key, usedeploy](const std::string& text) {
      return predict(model_key, text, usedeploy);
    });
  };
}

// Turns the registry's reply into an AlgoInfo. All four fields must be present as JSON strings;
// Fieldnames and DependentVariable may be empty, Filename and Algo may not. A reply that is not a
// JSON object is quoted in the error, cut to its first 200 bytes.
kova::Result<AlgoInfo> ParseRecord(const std::string& algokey, const std::string& text) {
  Json doc;
  std::string parse_error;
  if (!kova::json::Parse(text, doc, &parse_error) || !doc.is_object()) {
    if (!parse_error.empty()) kova::log::Out(parse_error + "\n");
    std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
    return kova::MakeError("no model record for algokey " + algokey + " (\"/algoinfo\" answered: " +
                           shown + ")");
  }
  AlgoInfo info;
  const std::pair<const char*, std::string*> fields[] = {{"Fieldnames", &info.Fieldnames},
                                                         {"Filename", &info.Filename},
                                                         {"DependentVariable", &info.DependentVariable},
                                                         {"Algo", &info.Algo}};
  for (const auto& [key, target] : fields) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) {
      return kova::MakeError("the model record of " + algokey + " has no text \"" + key + "\"");
    }
    *target = it->get<std::string>();
  }
  if (info.Filename.empty() || info.Algo.empty()) {
    return kova::MakeError("the model record of " + algokey + " names no training file or model");
  }
  return info;
}

// Reads the model record, within a time limit when one is set. A timeout of zero or less, or of a
// year and more, runs the read on the calling thread and waits as long as it takes; otherwise a
// detached thread does the read and this function waits on a future.
kova::Result<AlgoInfo> getalgoinfo(const std::string& algokey, int64_t timeout,
                                   int64_t usedeploy, const RecordReader& read) {
  if (!read) return kova::MakeError("no reader of model records was given");
  const int deploy = static_cast<int>(usedeploy);
  // Captures copies, since the detached thread may still be reading after the caller's arguments
  // are gone. Exceptions become errors here because one escaping a detached thread would terminate
  // the process.
  auto guarded = [read, algokey, deploy]() -> kova::Result<AlgoInfo> {
    try {
      return read(algokey, deploy);
    } catch (const std::exception& e) {
      return kova::MakeError("reading the model record of " + algokey + ": " + e.what());
    } catch (...) {
      return kova::MakeError("reading the model record of " + algokey + " failed");
    }
  };
  // A year or more stands for no limit: the clock's nanoseconds would overflow.
  constexpr int64_t kYear = 365LL * 24 * 3600;
  if (timeout <= 0 || timeout >= kYear) return guarded();
  // A read waiting on the registry's lock cannot be interrupted: past the
  // time-out its result is dropped and the thread finishes on its own.
  auto done = std::make_shared<std::promise<kova::Result<AlgoInfo>>>();
  // The thread's lambda shares ownership of the promise, so a late result still has somewhere to
  // go after this function returns. Unlike a future from std::async, this one does not block in
  // its destructor, which is what lets the time-out take effect.
  auto result = done->get_future();
  try {
    std::thread([done, guarded] { done->set_value(guarded()); }).detach();
  } catch (const std::system_error& e) {
    return kova::MakeError(std::string("cannot start reading the model record: ") + e.what());
  }
  if (result.wait_for(std::chrono::seconds(timeout)) != std::future_status::ready) {
    return kova::MakeError("the model record of " + algokey + " was not read within the time-out (" +
                           std::to_string(timeout) + " s)");
  }
  return result.get();
}

// Returns the header and data rows without the dependent variable and without the first of the
// remaining columns. With header id,y,a,b and depvar y, y goes first and then id, leaving a,b. The
// dependent variable's position is found once, in the header, and applied to the rows below it.
kova::Result<std::vector<std::vector<std::string>>> Readcsv(const std::string& filename,
                                                            const std::string& depvar) {
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kova::MakeError("open " + filename + ": " + std::strerror(errno));
  kova::csv::Reader reader = kova::csv::Reader::FromFd(fd);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string_view> fields;
  size_t dep = 0;
  for (;;) {
    kova::Result<bool> more = reader.Next(fields);
    if (!more.ok()) {
      ::close(fd);
      return kova::MakeError(filename + ": " + more.message());
    }
    if (!*more) break;
    if (rows.empty()) {
      // The same rule as the training load: the first name equal to the
      // dependent variable without regard to letter case.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (kova::EqualFold(fields[i], depvar)) {
          dep = i;
          break;
        }
      }
    }
    std::vector<std::string> row;
    row.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i != dep) row.emplace_back(fields[i]);
    }
    // Must come after the dependent variable is left out: for y,id,a with depvar y this removes
    // id, whereas dropping the file's first column beforehand would shift the index held in dep.
    if (!row.empty()) row.erase(row.begin());
    rows.push_back(std::move(row));
  }
  ::close(fd);
  return rows;
}

// The list must not be empty, as front() is undefined then; Getstats makes sure of it by demanding
// at least one data row.
std::pair<double, double> findMinAndMax(const std::vector<double>& values) {
  double lo = values.front();
  double hi = values.front();
  for (double v : values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return {lo, hi};
}

// Population form, dividing by n and not n - 1: for 2 and 4 with mean 3 it gives sqrt(2 / 2) = 1.
// A single value gives 0, so bound type 2 then adds no margin.
double Getstd(const std::vector<double>& values, double mean, double n) {
  double sum = 0;
  for (double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / n);
}

// Builds the JSON text the later steps work on. Each input gets one entry in DescriptiveStats and
// one at the same index in Constraints, which starts out as the data's own minimum and maximum.
// Later steps change only Constraints, so the description of the data survives into the answer.
kova::Result<std::string> Getstats(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty() || rows[0].empty()) {
    return kova::MakeError("the training file has no input variables");
  }
  if (rows.size() < 2) return kova::MakeError("the training file has no data rows");
  const auto& names = rows[0];
  std::string desc = "[";
  std::string cons = "[";
  for (size_t c = 0; c < names.size(); ++c) {
    std::vector<double> values;
    values.reserve(rows.size() - 1);
    double sum = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
      // A cell that is missing or does not read as a number counts as 0 and still adds to n, so 2,
      // a blank and 4 have mean 2 and minimum 0.
      double v = c < rows[r].size() ? NumberOrZero(rows[r][c]) : 0;
      values.push_back(v);
      sum += v;
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    auto [lo, hi] = findMinAndMax(values);
    const double sd = Getstd(values, mean, n);
    // JSON has no form for infinity or NaN, so a sum that overflows must stop here before it is
    // written as text.
    if (!std::isfinite(mean) || !std::isfinite(sd)) {
      return kova::MakeError("the values of " + names[c] + " are not finite numbers");
    }
    kova::log::Out(names[c] + " " + kova::json::FormatNumber(lo) + " " +
                   kova::json::FormatNumber(hi) + " " + kova::json::FormatNumber(sd) + "\n");
    // Dumped as JSON so that quotes or backslashes in a column name are escaped before it is
    // pasted into the text.
    const std::string name = kova::json::Dump(Json(names[c]));
    if (c > 0) {
      desc += ',';
      cons += ',';
    }
    desc += "{\"Variable\":" + name + ",\"Mean\":" + Fixed3(mean) + ",\"Min\":" + Fixed3(lo) +
            ",\"Max\":" + Fixed3(hi) + ",\"STD\":" + Fixed3(sd) + "}";
    cons += "{\"Variable\":" + name + ",\"Min\":" + Fixed3(lo) + ",\"Max\":" + Fixed3(hi) + "}";
  }
  return "{\"DescriptiveStats\":" + desc + "],\"Constraints\":" + cons + "]}";
}

// Sets one bound of one variable and returns the new text. The variable's position in
// DescriptiveStats serves as the index into Constraints, and the first of duplicate names wins. If
// the text does not parse, the name is absent or the write fails, the input comes back unchanged,
// so callers must check names beforehand.
std::string setjson(const std::string& json, const std::string& variable, const std::string& key,
                    const std::string& value) {
  Json doc;
  if (!kova::json::Parse(json, doc)) return json;
  auto names = kova::jsonpath::Get(doc, "DescriptiveStats.#.Variable").Array();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].String() != variable) continue;
    const std::string path = "Constraints." + std::to_string(i) + "." + kova::jsonpath::Escape(key);
    if (!kova::jsonpath::SetNumber(doc, path, NumberOrZero(value)).ok()) return json;
    return kova::json::Dump(doc);
  }
  return json;
}

// Applies the caller's comma-separated name:min:max pieces to the bounds. An empty or "none" part
// leaves that end as the data has it: "a:1:none" sets a's minimum to 1 and keeps its maximum. One
// malformed piece or unknown name fails the whole call.
kova::Result<std::string> checkconstraints(const std::string& constraints,
                                           const std::string& stats) {
  Json doc;
  if (!kova::json::Parse(stats, doc) || !doc.is_object()) {
    kova::log::Out("Error\n");
    return kova::MakeError("the statistics of the training file are not a JSON object");
  }
  std::string text = kova::jsonpath::DumpSorted(doc);
  std::vector<std::string> inputs;
  for (const auto& name : kova::jsonpath::Get(doc, "DescriptiveStats.#.Variable").Array()) {
    inputs.push_back(name.String());
  }
  for (const std::string& piece : Split(constraints, ',')) {
    // A piece without colons ("Best") keeps the data's bounds.
    if (piece.find(':') == std::string::npos) continue;
    std::vector<std::string> parts = Split(piece, ':');
    if (auto st = CheckConstraintPiece(piece, parts, inputs); !st.ok()) return st.error();
    // Each edit works on the text left by the one before, so when a name is given twice the later
    // piece wins.
    if (!parts[1].empty() && parts[1] != "none") text = setjson(text, parts[0], "Min", parts[1]);
    if (!parts[2].empty() && parts[2] != "none") text = setjson(text, parts[0], "Max", parts[2]);
  }
  return text;
}

// Works out one variable's interval and draws count values from it. For type 3 with stretch 10, 20
// to 50 widens to 20 - 2 = 18 and 50 + 5 = 55. For type 4 with stretch 10, centre 40 gives 36 to
// 44, and min and max play no part.
Drawn floatrandom(double min, double max, int count, int64_t boundtype, double stddev,
                  int64_t stretch, const std::string& centre, kova::RandomSource& rng) {
  // Seeding from the clock on each call replaces any seed the caller gave the generator, so draws
  // differ from run to run.
  rng.Seed(kova::NowNanos());
  Drawn d;
  const double s = static_cast<double>(stretch) / 100.0;
  switch (boundtype) {
    case 1:
      d.lo = min;
      d.hi = max;
      break;
    case 2:
      d.lo = min - stddev;
      d.hi = max + stddev;
      break;
    case 3:
      d.lo = min - s * min;
      d.hi = max + s * max;
      break;
    case 4: {
      const double c = NumberOrZero(centre);
      d.lo = c - s * c;
      // A negative centre reverses the ends: -10 with stretch 10 gives lo = -9 and hi = -11. The
      // draw below still covers the same interval, because it only scales the signed difference.
      d.hi = c + s * c;
      break;
    }
    default:
      d.lo = min;
      d.hi = max;
      return d;
  }
  // A negative count cast to size_t would ask for an enormous reservation, hence the test.
  d.values.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (int i = 0; i < count; ++i) d.values.push_back(d.lo + (d.hi - d.lo) * rng.Float64());
  return d;
}

// Draws a column of candidates per variable and returns them with the statistics text, whose
// Constraints now hold the intervals drawn from. The starting bounds come from Constraints, so the
// caller's limits count, while the spread for type 2 comes from the STD in DescriptiveStats. The
// centre is a row of values in variable order and matters only for type 4.
kova::Result<Generated> Generatevars(const std::string& stats, int64_t boundtype,
                                     int64_t stretch, int count, const std::string& centre) {
  if (boundtype < 1 || boundtype > 4) {
    return kova::MakeError("bound type " + std::to_string(boundtype) + " draws no candidates");
  }
  Json doc;
  if (!kova::json::Parse(stats, doc) || !doc.is_object()) {
    return kova::MakeError("the statistics text is not a JSON object");
  }
  std::vector<std::string> centres;
  if (!centre.empty()) centres = Split(centre, ',');
  Generated g;
  auto desc = kova::jsonpath::Get(doc, "DescriptiveStats").Array();
  std::vector<std::pair<double, double>> bounds;
  for (size_t i = 0; i < desc.size(); ++i) {
    const std::string idx = std::to_string(i);
    auto cons = kova::jsonpath::Get(doc, "Constraints." + idx);
    // The two arrays are paired by index, so a variable without its Constraints entry ends the
    // call instead of being drawn from made-up bounds.
    if (!cons.IsObject()) return kova::MakeError("no constraints for variable " + idx);
    Drawn d = floatrandom(cons.Get("Min").Float(), cons.Get("Max").Float(), count, boundtype,
                          desc[i].Get("STD").Float(), stretch, i < centres.size() ? centres[i] : "");
    g.names.push_back(desc[i].Get("Variable").String());
    g.values.push_back(std::move(d.values));
    bounds.emplace_back(d.lo, d.hi);
  }
  // Written after the walk: the values above point into the document.
  desc.clear();
  // The stored bounds are rounded to three decimals, while the values above were drawn from the
  // unrounded ones.
  for (size_t i = 0; i < bounds.size(); ++i) {
    const std::string idx = std::to_string(i);
    (void)kova::jsonpath::SetNumber(doc, "Constraints." + idx + ".Min", Round3Text(bounds[i].first));
    (void)kova::jsonpath::SetNumber(doc, "Constraints." + idx + ".Max", Round3Text(bounds[i].second));
  }
  g.stats = kova::json::Dump(doc);
  return g;
}

// Predicts a single row, rounded to three decimals as PickBest does. A key that matches no model
// kind returns kNoLearnerValue as a success, so the caller sees a number and not an error.
kova::Result<double> dosarvopredict(const std::string& model_key, const std::string& row,
                                    int64_t usedeploy) {
  const base::ModelKind* d = learning::FindModelKind(model_key);
  if (d == nullptr) return kNoLearnerValue;
  base::PredictResult p = d->predict(model_key, row, static_cast<int>(usedeploy));
  if (!p.status.ok()) return p.status.error();
  return kova::RoundHalfAway(p.value, 3);
}

// Joins element d of each column into one row of text; d must be below the length of the shortest
// column. The predictor therefore sees values with three decimals, the same text the answer later
// shows.
std::string FormatRow(const std::vector<std::vector<double>>& values, size_t d) {
  std::string row;
  row.reserve(values.size() * 12);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) row += ',';
    AppendFixed3(row, values[i][d]);
  }
  return row;
}

// Predicts the candidates in order and keeps the best; ismin of 1 minimises and any other value
// maximises. Predictions are rounded before they are compared, so 1.2341 and 1.2344 tie at 1.234:
// the minimum keeps the earlier row, the maximum takes the later one.
kova::Result<Best> PickBest(const std::vector<std::vector<double>>& values, int64_t ismin,
                            const base::RowPredictor& predictor) {
  const size_t n = values.empty() ? 0 : values[0].size();
  for (const auto& v : values) {
    if (v.size() != n) return kova::MakeError("candidate lists differ in length");
  }
  Best best;
  bool found = false;
  std::string first_error;
  std::string row;
  for (size_t d = 0; d < n; ++d) {
    row = FormatRow(values, d);
    base::PredictResult p = predictor(row);
    if (!p.status.ok()) {
      // One failed candidate does not end the search. Only the first message is kept, and it is
      // reported only if no candidate at all can be used.
      if (first_error.empty()) first_error = p.status.message();
      continue;
    }
    const double v = kova::RoundHalfAway(p.value, 3);
    // A NaN accepted as the first best would never be replaced, because comparisons with NaN are
    // false.
    if (!std::isfinite(v)) continue;
    // Smallest first, equal values in candidate order: the minimum is the
    // first of equals, the maximum the last.
    if (!found || (ismin == 1 ? v < best.prediction : v >= best.prediction)) {
      best.prediction = v;
      best.row = row;
      found = true;
    }
  }
  if (!found) {
    std::string msg = "no candidate could be predicted";
    if (n == 0) msg = "there are no candidates to predict";
    if (!first_error.empty()) msg += ": " + first_error;
    return kova::MakeError(msg);
  }
  return best;
}

kova::Result<Best> epsilonoptimizemain(const std::vector<std::vector<double>>& values,
                                       int64_t ismin, const base::RowPredictor& predictor) {
  kova::log::InfoShort("epsilonoptimizemain");
  return PickBest(values, ismin, predictor);
}

kova::Status writetodb(const std::string& algokey, const std::string& answer) {
  auto r = kovdb::Opendb(kRegistryFile, algokey, kovdb::kStoreOptimal, answer);
  if (!r.ok()) return r.error();
  kova::log::Out(*r + "\n");
  return kova::Status::Ok();
}

// Runs both phases and builds the answer text. The bound type is checked again here, so a direct
// call cannot slip type 4 into the first phase.
kova::Result<std::string> Optimize(const Settings& s, const AlgoInfo& info, const Opener& opener) {
  if (auto st = CheckBoundType(s.a1constype); !st.ok()) return st.error();
  auto rows = Readcsv(info.Filename, info.DependentVariable);
  if (!rows.ok()) return kova::MakeError("cannot read the training file: " + rows.message());
  kova::log::InfoShort("Dooptimize - Generating stats");
  auto stats = Getstats(*rows);
  if (!stats.ok()) return stats.error();
  auto checked = checkconstraints(s.constraints, *stats);
  if (!checked.ok()) return checked.error();
  kova::log::InfoShort("Dooptimize - Checking constraints");
  auto first = Generatevars(*checked, s.a1constype, s.stretchbounds, kFirstPhaseCount, "");
  if (!first.ok()) return first.error();
  kova::log::InfoShort("Dooptimize - Generating variables");

  // The model is opened once and the same predictor serves both phases.
  auto opened = opener(info.Algo, static_cast<int>(s.usedeploy));
  if (!opened.ok()) return kova::MakeError("cannot open model " + info.Algo + ": " + opened.message());
  base::RowPredictor predictor = std::move(*opened);
  if (!predictor) {
    // With a constant prediction the candidates all tie, so the tie rule of PickBest alone decides
    // which row is returned.
    predictor = [](const std::string&) { return base::PredictResult{kova::Status::Ok(), kNoLearnerValue}; };
  }
  auto best1 = PickBest(first->values, s.ismin, predictor);
  if (!best1.ok()) return best1.error();

  // Epsilon acts as the stretch percentage around the best row: a best value of 200 with epsilon 5
  // is searched again from 190 to 210.
  auto second = Generatevars(first->stats, 4, s.epsilon, kSecondPhaseCount, best1->row);
  if (!second.ok()) return second.error();
  // Must run before the second search: a centre near the edge of the first interval can reach
  // beyond it, and the first best row has to be among the candidates.
  if (auto st = KeepInBounds(*second, *first, best1->row); !st.ok()) return st.error();

  Json user = Json::object();
  user["CreatedOn"] = kova::log::FormatTimestamp(std::chrono::system_clock::now(), kova::log::Layout::kShort);
  user["Unixtime"] = kova::NowNanos();
  user["KOVAHOST"] = s.host_header;
  user["ConstraintType"] = ConstraintTypeText(s.a1constype);
  user["Epsilon"] = s.epsilon;
  user["StretchBounds"] = s.stretchbounds;
  user["Usedeploy"] = s.usedeploy;
  kova::log::InfoShort("Dooptimize - Optimizing...");

  auto best2 = epsilonoptimizemain(second->values, s.ismin, predictor);
  if (!best2.ok()) return best2.error();

  Json stats_doc;
  if (!kova::json::Parse(second->stats, stats_doc)) return kova::MakeError("statistics text lost");
  std::vector<std::string> best_values = Split(best2->row, ',');
  // Assembled as text to fix the order of the keys and to keep three decimals, so 2.5 appears as
  // 2.500.
  std::string out = "{\"UserDetails\":" + kova::json::Dump(user) + ",\"OptimizedValues\":{\"Objective\":";
  out += s.ismin == 1 ? "\"Minimization\"" : "\"Maximization\"";
  out += ",\"ObjectiveFunctionValue\":";
  AppendFixed3(out, best2->prediction);
  if (s.ismin == 1) out += ",\"Model\":" + kova::json::Dump(Json(s.algokey));
  out += ",\"OptimalValues\":[";
  for (size_t i = 0; i < second->names.size(); ++i) {
    if (i > 0) out += ',';
    // Row values go in without quotes, as JSON numbers, paired with the names by position.
    out += "{" + kova::json::Dump(Json(second->names[i])) + ":" +
           (i < best_values.size() ? best_values[i] : "0.000") + "}";
  }
  out += "]},\"Constraints\":" + kova::json::Dump(stats_doc["Constraints"]) +
         ",\"DescriptiveStats\":" + kova::json::Dump(stats_doc["DescriptiveStats"]) + "}";
  kova::log::Out(out + "\n");

  // Storing is best effort: the answer is returned to the caller even if the write fails.
  kova::log::InfoShort("Dooptimize - Completed - writing results to DB");
  (void)writetodb(s.algokey, out);
  return out;
}

Answer Dooptimize(const Settings& s, const RecordReader& read, const Opener& opener) {
  kova::log::InfoShort("Dooptimize");
  kova::log::InfoShort("Dooptimize - Getting Optimal algorithm");
  Answer answer;
  // Checked before the record is fetched, so a bad bound type is answered at once instead of after
  // a read that may last until the time-out.
  if (auto st = CheckBoundType(s.a1constype); !st.ok()) {
    answer.body = kova::json::ErrorObject(st.message());
    return answer;
  }
  auto info = getalgoinfo(s.algokey, s.timeout, s.usedeploy, read);
  if (!info.ok()) {
    answer.body = kova::json::ErrorObject(info.message());
    return answer;
  }
  auto found = Optimize(s, *info, opener);
  // Failures travel in the answer's body as a JSON error object, so callers tell them apart by its
  // content.
  if (!found.ok()) {
    kova::log::ErrShort("Dooptimize - " + found.message());
    answer.body = kova::json::ErrorObject(found.message());
    return answer;
  }
  answer.body = std::move(*found);
  return answer;
}

}  // namespace kovaoptimize
