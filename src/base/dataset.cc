#include "base/dataset.h"
#include "base/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/csv.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"

namespace base {
namespace {

constexpr const char* kDepvarNotFound = "ERROR: Dependent variable not found";
constexpr const char* kNoExamples =
    "ERROR: Training set has no valid examples (either for x or y or both)";

std::string SysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Names that would put a value under the wrong name: a comma (it splits the names in
// "Fieldnames"), the same name twice, or the target's name twice in any letter case.
std::string NameProblem(const std::vector<std::string>& header, const std::string& depvar) {
  std::unordered_map<std::string_view, size_t> seen;
  size_t target = 0;  // the column the target names first, counting from 1
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string column = "column " + std::to_string(i + 1) + " \"" + header[i] + "\"";
    if (header[i].find(',') != std::string::npos) {
      return column + ": a column name may not hold a comma";
    }
    if (auto [at, fresh] = seen.emplace(header[i], i + 1); !fresh) {
      return column + ": the name of column " + std::to_string(at->second) +
             " again; column names must differ";
    }
    if (!kova::EqualFold(header[i], depvar)) continue;
    if (target != 0) {
      return column + ": column " + std::to_string(target) + " \"" + header[target - 1] +
             "\" differs only in letter case, so the dependent variable " + depvar +
             " names both";
    }
    target = i + 1;
  }
  return "";
}

// Closes the descriptor on every path out of the load.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

uint64_t TrainingFileLimit() { return PositiveSetting(kTrainingFileLimitEnv, kDefaultTrainingFileLimit); }

namespace {

// Opens the training file for reading: a regular file within the size limit.
kova::Result<int> OpenTrainingFile(const std::string& filepath) {
  // The name becomes the model's key and file names: it must be the name opened.
  if (filepath.find('\0') != std::string::npos) {
    return kova::MakeError("the file name holds a NUL byte");
  }
  if (!kova::IsValidUtf8(filepath)) return kova::MakeError("the file name is not valid UTF-8");
  struct stat st{};
  if (::stat(filepath.c_str(), &st) != 0) {
    std::string msg = SysError("stat", filepath, errno);
    kova::log::Out("ERROR:  " + msg + "\n");
    return kova::MakeError(msg);
  }
  // Non-blocking, so a FIFO put in the file's place cannot hold the request.
  int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::string msg = SysError("open", filepath, errno);
    kova::log::Out("ERROR Opening File:  " + msg + "\n");
    return kova::MakeError(msg);
  }
  FdCloser closer{fd};
  // Devices, pipes and folders never end or never read as a table.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return kova::MakeError(filepath + ": not a regular file");
  }
  if (const uint64_t limit = TrainingFileLimit(); static_cast<uint64_t>(st.st_size) > limit) {
    return kova::MakeError(filepath + ": " + std::to_string(st.st_size) + " bytes, more than " +
                           kTrainingFileLimitEnv + " (" + std::to_string(limit) + ")");
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  closer.fd = -1;
  return fd;
}

// What each column of the file is.
struct ColumnRoles {
  size_t dep = 0;
  std::optional<size_t> id;
  std::vector<size_t> inputs;
  std::vector<std::string> header;
};

kova::Result<size_t> FindColumn(const std::vector<std::string>& header, const std::string& name,
                                const char* key) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (kova::EqualFold(header[i], name)) return i;
  }
  return kova::MakeError(std::string(key) + ": the file has no column named \"" + name + "\"");
}

// The first name matching the dependent variable is it; a later column of the same
// name stays an input so labels and input rows keep in step.
kova::Result<ColumnRoles> AssignColumns(std::vector<std::string> header, const std::string& depvar,
                                        const LoadOptions& opt) {
  ColumnRoles roles;
  auto dep = FindColumn(header, depvar, "depvar");
  if (!dep.ok()) return kova::MakeError(kDepvarNotFound);
  roles.dep = *dep;
  if (opt.idcolumn == "first") {
    roles.id = 0;
  } else if (opt.idcolumn != "none") {
    auto id = FindColumn(header, opt.idcolumn, "idcolumn");
    if (!id.ok()) return id.error();
    roles.id = *id;
  }
  if (roles.id && *roles.id == roles.dep) {
    return kova::MakeError("the dependent variable " + header[roles.dep] +
                           " is the row identifier column; send idcolumn=none or name another");
  }
  std::vector<bool> left_out(header.size(), false);
  for (const std::string& name : opt.ignore) {
    auto col = FindColumn(header, name, "ignore");
    if (!col.ok()) return col.error();
    if (*col == roles.dep || (roles.id && *col == *roles.id)) {
      return kova::MakeError("ignore: " + name + " is the dependent variable or the identifier");
    }
    left_out[*col] = true;
  }
  for (size_t i = 0; i < header.size(); ++i) {
    if (i != roles.dep && (!roles.id || i != *roles.id) && !left_out[i]) roles.inputs.push_back(i);
  }
  roles.header = std::move(header);
  return roles;
}

// One cell of a data row: a number, or NaN for a missing input cell.
kova::Result<double> ReadCell(std::string_view cell, const std::string& column, long line) {
  double v;
  if (IsMissingCell(cell)) return std::nan("");
  if (!ReadNumberCell(cell, v)) {
    return kova::MakeError("line " + std::to_string(line) + ", column \"" + column +
                           "\": cannot read \"" + std::string(cell) + "\" as a number");
  }
  return v;
}

// The input cells of every kept data row, column by column: the number (NaN for a
// blank or a text), and every cell as written once the column has held a text.
struct RawInputs {
  std::vector<std::vector<double>> numbers;
  std::vector<std::vector<std::string>> texts;  // empty while the column reads as numbers
  std::vector<std::string> targets;             // classification: every target as written
  bool text_target = false;                     // a target is no number
};

// Reads every data row into `ds` (targets and identifiers) and `raw` (inputs), file
// order; rows without a target are left out.
kova::Status ReadRows(kova::csv::Reader& reader, const ColumnRoles& roles, bool classify,
                      Dataset& ds, RawInputs& raw, size_t& dropped) {
  std::vector<std::string_view> fields;
  size_t number = 0;
  const size_t ncols = roles.inputs.size();
  raw.numbers.assign(ncols, {});
  raw.texts.assign(ncols, {});
  for (;;) {
    auto got = reader.Next(fields);
    if (!got.ok()) return got.error();
    if (!*got) return kova::Status::Ok();
    ++number;
    const std::string_view ycell = fields[roles.dep];
    auto y = ReadCell(ycell, roles.header[roles.dep], reader.line());
    // A class may be a text; it is numbered once every label is known.
    if (!y.ok() && classify) {
      y = 0.0;
      raw.text_target = true;
    }
    if (!y.ok()) return y.error();
    if (classify && !std::isnan(*y)) raw.targets.emplace_back(ycell);
    if (std::isnan(*y)) {
      ++dropped;
      continue;
    }
    for (size_t k = 0; k < ncols; ++k) {
      const std::string_view cell = fields[roles.inputs[k]];
      double v = std::nan("");
      const bool missing = IsMissingCell(cell);
      const bool is_number = !missing && ReadNumberCell(cell, v);
      auto& texts = raw.texts[k];
      if (!is_number && !missing && texts.empty()) {
        // The column's first text: the numbers before it become texts as well.
        texts.reserve(raw.numbers[k].size() + 1);
        for (double before : raw.numbers[k]) {
          texts.push_back(std::isnan(before) ? std::string() : kova::FormatShortest(before, true));
        }
      }
      if (!texts.empty() || (!is_number && !missing)) texts.emplace_back(missing ? "" : cell);
      raw.numbers[k].push_back(is_number ? v : std::nan(""));
    }
    ds.thedates.emplace_back(roles.id ? std::string(fields[*roles.id]) : std::to_string(number));
    ds.yall.push_back(*y);
  }
}

// Two class labels other than 0 and 1 become classes 0 and 1 (numbers in their order,
// texts in byte order), kept as written; a 0/1 target stays as it is, and numbers of
// more classes are left for the classification's own check.
kova::Status NumberClasses(const RawInputs& raw, const std::string& depvar, Dataset& ds) {
  const bool binary = !raw.text_target && std::all_of(ds.yall.begin(), ds.yall.end(),
                                                      [](double y) { return y == 0 || y == 1; });
  if (binary) return kova::Status::Ok();
  // Each label once, as first written.
  std::map<std::string, std::string> texts;      // text target: label -> itself
  std::map<double, std::string> numbers;         // number target: value -> first text
  for (size_t i = 0; i < raw.targets.size(); ++i) {
    if (raw.text_target) {
      texts.emplace(raw.targets[i], raw.targets[i]);
    } else {
      numbers.emplace(ds.yall[i], raw.targets[i]);
    }
  }
  const size_t count = raw.text_target ? texts.size() : numbers.size();
  if (count != 2) {
    if (!raw.text_target) return kova::Status::Ok();
    std::string list;
    for (const auto& [label, _] : texts) {
      if (list.size() > 200) break;
      list += (list.empty() ? "" : ", ") + label;
    }
    return kova::MakeError("classification needs two classes in " + depvar + ", it holds " +
                           std::to_string(count) + ": " + list);
  }
  if (raw.text_target) {
    for (const auto& [label, _] : texts) ds.classes.push_back(label);
  } else {
    for (const auto& [value, text] : numbers) ds.classes.push_back(text);
  }
  for (size_t i = 0; i < ds.yall.size(); ++i) {
    ds.yall[i] = (raw.text_target ? raw.targets[i] == ds.classes[1]
                                  : ds.yall[i] == numbers.rbegin()->first)
                     ? 1.0
                     : 0.0;
  }
  kova::log::Out("Classes of " + depvar + ": " + ds.classes[0] + " (0), " + ds.classes[1] + " (1)\n");
  return kova::Status::Ok();
}

// Fisher-Yates from one 64-bit stream, so a seed gives the same order everywhere.
void Shuffle(std::vector<size_t>& idx, std::mt19937_64& rng) {
  for (size_t i = idx.size(); i > 1; --i) {
    const size_t j = static_cast<size_t>(rng() % i);
    std::swap(idx[i - 1], idx[j]);
  }
}

// Row order with the training rows first (file order within each part), and their count.
std::pair<std::vector<size_t>, size_t> SplitOrder(const std::vector<double>& y, double split,
                                                  const LoadOptions& opt) {
  const size_t n = y.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  const size_t m = std::min(n, static_cast<size_t>(std::ceil(split * static_cast<double>(n))));
  if (opt.split == SplitKind::kTail) return {order, m};
  std::mt19937_64 rng(opt.split_seed);
  std::vector<size_t> train, test;
  if (opt.split == SplitKind::kShuffle) {
    Shuffle(order, rng);
    train.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m));
    test.assign(order.begin() + static_cast<std::ptrdiff_t>(m), order.end());
  } else {
    // Each class gives the split's share of its rows to training, at least one to test.
    std::map<double, std::vector<size_t>> classes;
    for (size_t i = 0; i < n; ++i) classes[y[i]].push_back(i);
    for (auto& [label, rows] : classes) {
      Shuffle(rows, rng);
      size_t k = std::min(rows.size(), static_cast<size_t>(std::llround(split * static_cast<double>(rows.size()))));
      if (k == rows.size() && k > 1) --k;
      train.insert(train.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(k));
      test.insert(test.end(), rows.begin() + static_cast<std::ptrdiff_t>(k), rows.end());
    }
  }
  std::sort(train.begin(), train.end());
  std::sort(test.begin(), test.end());
  const size_t ntrain = train.size();
  train.insert(train.end(), test.begin(), test.end());
  return {train, ntrain};
}

template <typename T>
void Reorder(std::vector<T>& v, const std::vector<size_t>& order) {
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i : order) out.push_back(std::move(v[i]));
  v = std::move(out);
}

// Missing inputs take their column's mean over the first `m` (training) rows; one log
// line per column that had any.
void ImputeMeans(Rows& rows, size_t m, const std::vector<std::string>& names) {
  if (rows.empty()) return;
  for (size_t c = 0; c < rows[0].size(); ++c) {
    double sum = 0;
    size_t count = 0, missing = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      const double v = rows[r][c];
      if (std::isnan(v)) {
        ++missing;
      } else if (r < m) {
        sum += v;
        ++count;
      }
    }
    if (missing == 0) continue;
    const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
    for (auto& row : rows) {
      if (std::isnan(row[c])) row[c] = mean;
    }
    kova::log::Out("Column " + names[c] + ": " + std::to_string(missing) +
                   " missing cells take the training rows' mean " +
                   kova::FormatShortest(mean, true) + "\n");
  }
}

// The row-wise and column-wise training and test parts of `ds` from its first `m` rows.
void FillParts(Dataset& ds, size_t m) {
  const size_t n = ds.xall.size();
  const size_t ncols = n > 0 ? ds.xall[0].size() : 0;
  ds.XCols.assign(ncols, {});
  ds.XTestCols.assign(ncols, {});
  for (size_t c = 0; c < ncols; ++c) {
    ds.XCols[c].reserve(m);
    ds.XTestCols[c].reserve(n - m);
  }
  for (size_t r = 0; r < n; ++r) {
    auto& cols = r < m ? ds.XCols : ds.XTestCols;
    const auto& row = ds.xall[r];
    for (size_t c = 0; c < ncols; ++c) cols[c].push_back(row[c]);
  }
  ds.XTrain.assign(ds.xall.begin(), ds.xall.begin() + static_cast<std::ptrdiff_t>(m));
  ds.YTrain.assign(ds.yall.begin(), ds.yall.begin() + static_cast<std::ptrdiff_t>(m));
  ds.XTest.assign(ds.xall.begin() + static_cast<std::ptrdiff_t>(m), ds.xall.end());
  ds.YTest.assign(ds.yall.begin() + static_cast<std::ptrdiff_t>(m), ds.yall.end());
}

// Levels a category keeps a feature for; rarer ones share "other".
constexpr size_t kMaxLevels = 20;
// A text column with more different texts than this, nearly one per row, names rows.
constexpr size_t kIdentifierLevels = 20;

// The kinds of the input columns from their first `m` (training) rows, and how each
// becomes features; columns that cannot help (one text only, a text per row) are left
// out with a log line. `plain`: every column is numbers without a blank, kept as it is.
InputSchema InferColumns(const RawInputs& raw, const std::vector<std::string>& names, size_t m,
                         std::vector<bool>& kept, bool& plain) {
  InputSchema schema;
  plain = true;
  kept.assign(names.size(), true);
  for (size_t k = 0; k < names.size(); ++k) {
    InputColumn col;
    col.name = names[k];
    const auto& texts = raw.texts[k];
    if (texts.empty()) {
      for (double v : raw.numbers[k]) plain = plain && !std::isnan(v);
      schema.columns.push_back(std::move(col));
      continue;
    }
    plain = false;
    std::map<std::string_view, size_t> counts;
    size_t present = 0, blanks = 0;
    bool dates = true;
    for (size_t r = 0; r < m && r < texts.size(); ++r) {
      if (texts[r].empty()) {
        ++blanks;
        continue;
      }
      ++present;
      ++counts[texts[r]];
      double f[3];
      dates = dates && ReadDate(texts[r], f);
    }
    if (present > 0 && dates) {
      col.kind = ColumnKind::kDate;
      schema.columns.push_back(std::move(col));
      continue;
    }
    if (counts.size() <= 1 && blanks == 0) {
      kova::log::Out("Column " + names[k] + ": left out, every training row holds the same text\n");
      kept[k] = false;
      continue;
    }
    if (counts.size() > kIdentifierLevels && 10 * counts.size() >= 9 * present) {
      kova::log::Out("Column " + names[k] + ": left out, " + std::to_string(counts.size()) +
                     " different texts in " + std::to_string(present) +
                     " training rows name rows rather than describe them\n");
      kept[k] = false;
      continue;
    }
    std::vector<std::pair<std::string_view, size_t>> levels(counts.begin(), counts.end());
    std::stable_sort(levels.begin(), levels.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    col.kind = ColumnKind::kCategory;
    for (const auto& [level, count] : levels) {
      // A level seen once is noise to fit; it joins "other" unless it is all there is.
      if (col.levels.size() < kMaxLevels && (count >= 2 || levels.size() <= 2)) {
        col.levels.emplace_back(level);
      } else {
        col.other = true;
      }
    }
    col.missing = blanks > 0;
    schema.columns.push_back(std::move(col));
  }
  plain = plain && std::all_of(kept.begin(), kept.end(), [](bool b) { return b; });
  return schema;
}

// Every row's features by the schema (NaN for a blank number or date).
void EncodeRows(const RawInputs& raw, const std::vector<bool>& kept, const InputSchema& schema,
                size_t n, Rows& out) {
  out.assign(n, std::vector<double>(schema.Features()));
  std::vector<std::string_view> cell(1);
  size_t at = 0, column = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (!kept[k]) continue;
    const InputColumn& col = schema.columns[column++];
    InputSchema one;
    one.columns.push_back(col);
    for (size_t r = 0; r < n; ++r) {
      double* x = out[r].data() + at;
      if (col.kind == ColumnKind::kNumber) {
        *x = raw.numbers[k][r];
      } else if (col.kind == ColumnKind::kDate) {
        if (raw.texts[k][r].empty() || !ReadDate(raw.texts[k][r], x)) {
          x[0] = x[1] = x[2] = std::nan("");
        }
      } else {
        cell[0] = raw.texts[k][r];
        (void)one.Encode(cell, x);
      }
    }
    at += col.Features();
  }
}

// The training mean of every number and date feature, which a blank predicts with.
void KeepMeans(const Rows& rows, size_t m, InputSchema& schema) {
  size_t at = 0;
  for (InputColumn& col : schema.columns) {
    const size_t width = col.Features();
    if (col.kind != ColumnKind::kCategory) {
      col.means.assign(width, 0.0);
      for (size_t f = 0; f < width; ++f) {
        double sum = 0;
        for (size_t r = 0; r < m; ++r) sum += rows[r][at + f];
        col.means[f] = m > 0 ? sum / static_cast<double>(m) : 0.0;
      }
    }
    at += width;
  }
}

}  // namespace

bool IsMissingCell(std::string_view cell) {
  for (std::string_view token : {"", "NA", "N/A", "NaN", "null", "?"}) {
    if (cell == token) return true;
  }
  return false;
}

kova::Result<SplitKind> ParseSplit(const std::string& text) {
  if (text.empty() || text == "tail") return SplitKind::kTail;
  if (text == "shuffle") return SplitKind::kShuffle;
  if (text == "stratified") return SplitKind::kStratified;
  return kova::MakeError("split must be tail, shuffle or stratified (got " + text + ")");
}

kova::Result<Dataset> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar,
                                         double split, const LoadOptions& options) {
  if (options.split == SplitKind::kStratified && !options.classify) {
    return kova::MakeError("split=stratified needs classify=1");
  }
  auto opened = OpenTrainingFile(filepath);
  if (!opened.ok()) return opened.error();
  FdCloser closer{*opened};
  kova::csv::Reader reader = kova::csv::Reader::FromFd(*opened);
  reader.set_separator(kova::csv::Reader::kDetect);
  std::vector<std::string_view> fields;
  kova::Result<bool> got = reader.Next(fields);
  if (!got.ok()) return got.error();
  if (!*got) return kova::MakeError("EOF: the file is empty");

  std::vector<std::string> header(fields.begin(), fields.end());
  // A byte-order mark some editors write is no part of the first name.
  if (!header.empty() && header[0].rfind(kUtf8Bom, 0) == 0) header[0].erase(0, sizeof kUtf8Bom - 1);
  if (std::string bad = NameProblem(header, depvar); !bad.empty()) return kova::MakeError(bad);
  auto roles = AssignColumns(header, depvar, options);
  if (!roles.ok()) return roles.error();
  Dataset ds;
  ds.labels.push_back(roles->id ? roles->header[*roles->id] : kRowNumberName);
  std::vector<std::string> input_names;
  for (size_t c : roles->inputs) input_names.push_back(roles->header[c]);
  ds.labels.insert(ds.labels.end(), input_names.begin(), input_names.end());

  size_t dropped = 0;
  RawInputs raw;
  if (auto st = ReadRows(reader, *roles, options.classify, ds, raw, dropped); !st.ok()) {
    return st.error();
  }
  if (options.classify) {
    if (auto st = NumberClasses(raw, depvar, ds); !st.ok()) return st.error();
  }
  if (dropped > 0) {
    kova::log::Out(std::to_string(dropped) + " data rows without a value of " + depvar +
                   " left out\n");
  }
  if (!options.IsDefault()) {
    std::string list;
    for (const std::string& name : input_names) list += (list.empty() ? "" : ", ") + name;
    kova::log::Out("Inputs: " + list + "\n");
  }
  if (input_names.empty() || ds.yall.empty()) return kova::MakeError(kNoExamples);

  auto [order, m] = SplitOrder(ds.yall, split, options);
  Reorder(ds.yall, order);
  Reorder(ds.thedates, order);
  for (auto& column : raw.numbers) Reorder(column, order);
  for (auto& column : raw.texts)
    if (!column.empty()) Reorder(column, order);
  std::vector<bool> kept;
  bool plain = true;
  ds.schema = InferColumns(raw, input_names, m, kept, plain);
  if (plain) {
    // Read as ever, and no schema: the model takes numbers as it always did.
    EncodeRows(raw, kept, ds.schema, ds.yall.size(), ds.xall);
    ds.schema.columns.clear();
    ImputeMeans(ds.xall, m, input_names);
  } else {
    const std::vector<std::string> features = ds.schema.FeatureNames();
    ds.labels.resize(1);
    ds.labels.insert(ds.labels.end(), features.begin(), features.end());
    EncodeRows(raw, kept, ds.schema, ds.yall.size(), ds.xall);
    ImputeMeans(ds.xall, m, features);
    KeepMeans(ds.xall, m, ds.schema);
    std::string kinds;
    for (const InputColumn& col : ds.schema.columns) {
      kinds += kinds.empty() ? "" : ", ";
      kinds += col.name + (col.kind == ColumnKind::kNumber   ? " number"
                           : col.kind == ColumnKind::kDate ? " date (year, month, weekday)"
                                                           : " category (" + std::to_string(col.Features()) + " features)");
    }
    kova::log::Out("Input kinds: " + kinds + "\n");
  }
  if (ds.xall.empty() || ds.xall[0].empty()) {
    ds.schema.columns.clear();
    return kova::MakeError(kNoExamples);
  }
  FillParts(ds, m);
  return ds;
}

kova::Status SaveDataToCSVCol(const std::string& filepath, const Rows& x,
                              const std::vector<double>& y, const std::vector<double>& ypred,
                              bool highPrecision, const std::vector<std::string>& labels,
                              const std::vector<std::string>& thedates) {
  // Every row needs its actual, prediction and identifier; refuse rather than
  // write a file whose columns do not belong together.
  if (y.size() < x.size() || ypred.size() < x.size() || thedates.size() < x.size()) {
    std::string msg = "test results: " + std::to_string(x.size()) + " rows but " +
                      std::to_string(y.size()) + " actuals, " + std::to_string(ypred.size()) +
                      " predictions and " + std::to_string(thedates.size()) + " identifiers";
    kova::log::Out(msg + "\n");
    return kova::MakeError(msg);
  }
  struct stat st{};
  if (::stat(filepath.c_str(), &st) != 0 && errno != ENOENT) {
    std::string msg = SysError("stat", filepath, errno);
    kova::log::Out(msg + "\n");
    return kova::MakeError(msg);
  }
  // Owner-only whatever the creation mask: the rows are the training data's.
  int fd = ::open(filepath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string msg = SysError("open", filepath, errno);
    kova::log::Out(msg + "\n");
    return kova::MakeError(msg);
  }
  ::fchmod(fd, 0600);

  std::string out;
  std::vector<std::string> rec(labels);
  rec.push_back("Actuals");
  rec.push_back("Predicted");
  kova::csv::AppendRecord(out, rec);
  for (size_t i = 0; i < x.size(); ++i) {
    kova::csv::AppendField(out, thedates[i]);
    for (double v : x[i]) {
      out += ',';
      out += kova::FormatShortest(v, highPrecision);
    }
    out += ',';
    out += kova::FormatShortest(y[i], highPrecision);
    out += ',';
    out += kova::FormatShortest(ypred[i], highPrecision);
    out += '\n';
  }

  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      std::string msg = SysError("write", filepath, errno);
      kova::log::Out(msg + "\n");
      ::close(fd);
      return kova::MakeError(msg);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) {
    std::string msg = SysError("fsync", filepath, errno);
    kova::log::Out(msg + "\n");
    ::close(fd);
    return kova::MakeError(msg);
  }
  if (::close(fd) != 0) {
    std::string msg = SysError("close", filepath, errno);
    kova::log::Out(msg + "\n");
    return kova::MakeError(msg);
  }
  return kova::Status::Ok();
}

kova::Result<Dataset> LoadTrainingData(const std::string& filepath, const std::string& depvar,
                                       double split, const LoadOptions& options) {
  auto loaded = LoadDataFromCSVCol(filepath, depvar, split, options);
  if (!loaded.ok()) {
    const std::string& msg = loaded.message();
    if (msg.find(filepath) != std::string::npos) return loaded.error();
    return kova::MakeError(filepath + ": " + msg);
  }
  if (loaded->XTrain.empty() || loaded->XTest.empty()) {
    return kova::MakeError(filepath + ": " + std::to_string(loaded->xall.size()) +
                           " data rows are too few to split into training and test rows");
  }
  return loaded;
}

Dataset HoldOutOfTraining(const Dataset& data, double fit_fraction, bool classify,
                          uint64_t seed) {
  LoadOptions opt;
  opt.split = classify ? SplitKind::kStratified : SplitKind::kShuffle;
  opt.split_seed = seed;
  opt.classify = classify;
  auto [order, k] = SplitOrder(data.YTrain, fit_fraction, opt);
  Dataset out;
  out.labels = data.labels;
  out.xall = data.XTrain;
  out.yall = data.YTrain;
  out.thedates.assign(data.thedates.begin(),
                      data.thedates.begin() + static_cast<std::ptrdiff_t>(data.XTrain.size()));
  Reorder(out.xall, order);
  Reorder(out.yall, order);
  Reorder(out.thedates, order);
  FillParts(out, k);
  return out;
}

std::vector<double> Flatten(const Rows& xarr) {
  std::vector<double> out;
  if (xarr.empty()) return out;
  const size_t width = xarr[0].size();
  out.reserve(xarr.size() * width);
  for (const auto& row : xarr) {
    // Rows of another length would shift every later value: take exactly the
    // first row's width from each (short rows padded with zeros).
    for (size_t c = 0; c < width; ++c) out.push_back(c < row.size() ? row[c] : 0.0);
  }
  return out;
}

}  // namespace base
