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
  return ec == std::errc() && ptr == e;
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

kova::Result<Dataset> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar,
                                         double split) {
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

  kova::csv::Reader reader = kova::csv::Reader::FromFd(fd);
  std::vector<std::string_view> fields;
  kova::Result<bool> got = reader.Next(fields);
  if (!got.ok()) return got.error();
  if (!*got) return kova::MakeError("EOF: the file is empty");

  std::vector<std::string> header(fields.begin(), fields.end());
  // A byte-order mark some editors write is no part of the first name.
  if (!header.empty() && header[0].rfind(kUtf8Bom, 0) == 0) header[0].erase(0, sizeof kUtf8Bom - 1);
  if (std::string bad = NameProblem(header, depvar); !bad.empty()) return kova::MakeError(bad);

  Dataset ds;
  size_t dep = 0;
  bool found = false;
  for (size_t i = 0; i < header.size(); ++i) {
    if (!found && kova::EqualFold(header[i], depvar)) {
      dep = i;
      found = true;
    } else {
      ds.labels.push_back(header[i]);
    }
  }
  if (!found) {
    // A file whose lines end in a carriage return alone reads as one long line.
    const bool cr_only = std::any_of(header.begin(), header.end(), [](const std::string& name) {
      return name.find('\r') != std::string::npos;
    });
    return kova::MakeError(cr_only ? kova::AppendCause(kDepvarNotFound,
                                                       "the file's lines end in a carriage return "
                                                       "alone; end them with LF or CR LF")
                                   : kDepvarNotFound);
  }

  const size_t nfields = fields.size();
  const size_t nfeat = nfields >= 2 ? nfields - 2 : 0;
  for (;;) {
    got = reader.Next(fields);
    if (!got.ok()) return got.error();
    if (!*got) break;
    ds.thedates.emplace_back(fields[0]);
    std::vector<double> row;
    row.reserve(nfeat);
    for (size_t i = 1; i < nfields; ++i) {
      double v;
      if (!ReadNumber(fields[i], v)) {
        return kova::MakeError("line " + std::to_string(reader.line()) + ", column \"" +
                               header[i] + "\": cannot read \"" + std::string(fields[i]) +
                               "\" as a number");
      }
      if (i == dep) {
        ds.yall.push_back(v);
      } else {
        row.push_back(v);
      }
    }
    ds.xall.push_back(std::move(row));
  }

  if (ds.xall.empty() || ds.xall[0].empty() || ds.yall.empty()) return kova::MakeError(kNoExamples);

  const size_t n = ds.xall.size();
  size_t m = static_cast<size_t>(std::ceil(split * static_cast<double>(n)));
  if (m > n) m = n;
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
                                       double split) {
  auto loaded = LoadDataFromCSVCol(filepath, depvar, split);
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
