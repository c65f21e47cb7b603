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

// The whole field must be a number: no blanks, not empty. A leading '+' is allowed.
bool ReadNumber(std::string_view s, double& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return false;
  }
  if (b == e) return false;
  auto [ptr, ec] = std::from_chars(b, e, v);
  return ec == std::errc() && ptr == e;  // "nan" reads as NaN: a missing cell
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
  if (!ReadNumber(cell, v)) {
    return kova::MakeError("line " + std::to_string(line) + ", column \"" + column +
                           "\": cannot read \"" + std::string(cell) + "\" as a number");
  }
  return v;
}

// Reads every data row into `ds` (all rows, file order); rows without a target are left out.
kova::Status ReadRows(kova::csv::Reader& reader, const ColumnRoles& roles, Dataset& ds,
                      size_t& dropped) {
  std::vector<std::string_view> fields;
  size_t number = 0;
  for (;;) {
    auto got = reader.Next(fields);
    if (!got.ok()) return got.error();
    if (!*got) return kova::Status::Ok();
    ++number;
    auto y = ReadCell(fields[roles.dep], roles.header[roles.dep], reader.line());
    if (!y.ok()) return y.error();
    std::vector<double> row;
    row.reserve(roles.inputs.size());
    for (size_t c : roles.inputs) {
      auto v = ReadCell(fields[c], roles.header[c], reader.line());
      if (!v.ok()) return v.error();
      row.push_back(*v);
    }
    if (std::isnan(*y)) {
      ++dropped;
      continue;
    }
    ds.thedates.emplace_back(roles.id ? std::string(fields[*roles.id]) : std::to_string(number));
    ds.yall.push_back(*y);
    ds.xall.push_back(std::move(row));
  }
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
  if (auto st = ReadRows(reader, *roles, ds, dropped); !st.ok()) return st.error();
  if (dropped > 0) {
    kova::log::Out(std::to_string(dropped) + " data rows without a value of " + depvar +
                   " left out\n");
  }
  if (!options.IsDefault()) {
    std::string list;
    for (const std::string& name : input_names) list += (list.empty() ? "" : ", ") + name;
    kova::log::Out("Inputs: " + list + "\n");
  }
  if (ds.xall.empty() || ds.xall[0].empty() || ds.yall.empty()) return kova::MakeError(kNoExamples);

  auto [order, m] = SplitOrder(ds.yall, split, options);
  Reorder(ds.xall, order);
  Reorder(ds.yall, order);
  Reorder(ds.thedates, order);
  ImputeMeans(ds.xall, m, input_names);
  const size_t n = ds.xall.size();
  const size_t ncols = ds.xall[0].size();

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
