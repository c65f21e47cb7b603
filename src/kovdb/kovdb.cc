/*
 * Keeps records and settings as rows of one SQLite table and serves every call by a mode code.
 * Opendb takes an in-process mutex for the file, opens a Session whose transaction spans the whole
 * call, and runs the handler for the mode; on return the session rolls back if uncommitted and
 * closes before the mutex is released. One deadline, fixed on entry, bounds both the wait for the
 * mutex and SQLite's busy retries. Store handlers must call Commit themselves, or their rows are
 * lost. Read handlers never commit and take a null db() to mean an empty registry.
 */
#include "kovdb/kovdb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log.h"

namespace kovdb {
namespace {

using kova::json::Json;

constexpr const char* kCtxOpen = "opendb kovdb";
constexpr const char* kLockWaitEnv = "KOVA_REGISTRY_WAIT_SECONDS";
constexpr std::chrono::seconds kDefaultLockWait{30};
constexpr const char* kCtxError = "opendb kovdb - ";
constexpr const char* kCtxNoBucket = "opendb no bucket";
constexpr const char* kBucketRequired = "bucket name required";

// The record's fields, in the order they are written and answered.
constexpr const char* kAlgokey = "Algokey";
constexpr const char* kAlgo = "Algo";
constexpr const char* kDependentVariable = "DependentVariable";
constexpr const char* kForecastaccuracy = "Forecastaccuracy";
constexpr const char* kFilename = "Filename";
constexpr const char* kFieldnames = "Fieldnames";
constexpr const char* kTestResultsFile = "TestResultsFile";
constexpr const char* kDeployed = "Deployed";
constexpr const char* kDeployedTo = "DeployedTo";
constexpr const char* kCreated = "Created";
constexpr const char* kOptimal = "Optimal";

// Every bucket entry is one row; TEXT under the BINARY collation compares with
// memcmp, so buckets and keys come out in byte order, and rows typed in with the
// sqlite3 tool match the ones written here.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS kv ("
    " bucket TEXT NOT NULL COLLATE BINARY,"
    " key TEXT NOT NULL COLLATE BINARY,"
    " value BLOB,"
    " PRIMARY KEY (bucket, key)) WITHOUT ROWID";

// ---- SQLite wrappers --------------------------------------------------------

struct DbClose {
  // Accepts null, and with statements still open it defers the real close until the last one is
  // finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// A prepared statement that owns its sqlite3_stmt but only borrows the connection, which it needs
// for error texts; it must not be used after the Session is gone. Parameters count from 1, result
// columns from 0.
class Stmt {
 public:
  static kova::Result<Stmt> Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
      return kova::MakeError(sqlite3_errmsg(db));
    }
    return Stmt(db, s);
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may be a temporary
  // that dies before Step.
  Stmt& Bind(int i, std::string_view text) {
    sqlite3_bind_text(s_.get(), i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, std::string_view bytes) {
    // A zero-length blob, not NULL, for empty values.
    sqlite3_bind_blob(s_.get(), i, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_.get()); }
  // Runs a statement whose rows are of no interest. The reset afterwards is what lets StoreRecord
  // bind the next entry to the same statement; SQLite refuses new bindings on a stepped statement
  // that was not reset.
  kova::Status Run() {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return kova::MakeError(sqlite3_errmsg(db_));
    sqlite3_reset(s_.get());
    return kova::Status::Ok();
  }
  // The length comes from SQLite, so values with embedded zero bytes survive. A NULL column and a
  // zero-length blob both give a null pointer and so an empty string. The result is a copy, which
  // stays valid after the next Step.
  std::string Column(int i) {
    const void* p = sqlite3_column_blob(s_.get(), i);
    int n = sqlite3_column_bytes(s_.get(), i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  const char* ErrorText() const { return sqlite3_errmsg(db_); }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> s_;
};

// The message SQLite allocated is copied before it is freed; the connection's own text stands in
// when there is none.
kova::Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return kova::MakeError(text);
  }
  return kova::Status::Ok();
}

using Clock = std::chrono::steady_clock;

// How long a call waits for a lock another process holds on the file.
std::chrono::seconds LockWait() {
  // Read once per process, so later changes of the variable have no effect. The whole text must be
  // a number from 0 to 86400: "45" gives 45 seconds, while "45s", "-1" or an empty value gives the
  // default. 0 means one try without waiting.
  static const std::chrono::seconds wait = [] {
    const char* v = std::getenv(kLockWaitEnv);
    if (v != nullptr && *v != '\0') {
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      if (*end == '\0' && n >= 0 && n <= 86400) return std::chrono::seconds(n);
    }
    return kDefaultLockWait;
  }();
  return wait;
}

// Another connection holds the file: wait and retry until the deadline.
int WaitUntil(void* deadline, int attempt) {
  // SQLite's busy handler: returning 0 makes the blocked statement fail as busy, returning 1
  // retries it. `attempt` counts the earlier calls for the same lock, so the pauses are 1 ms for
  // the first ten, 5 ms for the next ninety (460 ms in all), then 20 ms each.
  if (Clock::now() >= *static_cast<const Clock::time_point*>(deadline)) return 0;
  sqlite3_sleep(attempt < 10 ? 1 : (attempt < 100 ? 5 : 20));
  return 1;
}

// The cause added to SQLite's text when the wait ran out.
std::string GaveUp(const std::string& dbname) {
  return ": another process held " + dbname + " for more than " +
         std::to_string(LockWait().count()) + " s (" + kLockWaitEnv + ")";
}

// ---- the lock per database file inside this process ------------------------

std::string AbsolutePath(const std::string& path) {
  // Makes a relative name and its full path share one mutex. Only the working directory is put in
  // front; when that cannot be read, the path is used as given.
  if (!path.empty() && path.front() == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return std::string(buf) + "/" + path;
}

// table_mu guards the map lookup only, not the wait for the file. The returned reference stays
// valid after it is released because the mutexes live on the heap and entries are never erased.
std::timed_mutex& FileMutex(const std::string& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::timed_mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[AbsolutePath(path)];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

enum class Access { kRead, kWrite };

// An open database inside a transaction (exclusive for writes); rolls back unless
// committed. Reads open the file read-only, so they work in a read-only folder.
class Session {
 public:
  static kova::Result<std::unique_ptr<Session>> Open(const std::string& dbname, Access access,
                                                     const Clock::time_point& deadline) {
    if (access == Access::kWrite) {
      // Created here so that it gets 0600; SQLite would use 0644, and its journal
      // copies the database file's bits.
      int fd = ::open(dbname.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return kova::MakeError("open " + dbname + ": " + std::strerror(errno));
      ::close(fd);
    } else if (::access(dbname.c_str(), F_OK) != 0 && errno == ENOENT) {
      // Missing: created as for a write; in a folder closed to writing nothing can
      // have been stored, so it reads as empty.
      int fd = ::open(dbname.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // These three codes mean the folder or file may not be written, which a read tolerates;
      // another failure, such as too many open files, is reported.
      if (fd < 0 && errno != EACCES && errno != EROFS && errno != EPERM) {
        return kova::MakeError("open " + dbname + ": " + std::strerror(errno));
      }
      // Even a file just created has no table yet, so there is nothing to open: the session
      // carries a null handle and the read handlers see an empty registry.
      if (fd >= 0) ::close(fd);
      return std::unique_ptr<Session>(new Session(nullptr, access));
    }

    const int flags = access == Access::kWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(dbname.c_str(), &raw, flags, nullptr);
    // Owned before the check, because a failed open can still leave a handle that must be closed
    // and that holds the error text. It is null only when SQLite could not allocate one.
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
      return kova::MakeError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    }
    // SQLite keeps this pointer, not a copy of the time, so the caller's deadline must outlive the
    // session.
    sqlite3_busy_handler(db.get(), WaitUntil, const_cast<Clock::time_point*>(&deadline));
    auto session = std::unique_ptr<Session>(new Session(std::move(db), access));
    // A write takes its lock here, so waiting for other processes happens before any row is
    // touched. A plain BEGIN takes no lock; the first SELECT, in FindTable, does, and the
    // transaction then holds it for the handler's own queries.
    const char* begin = access == Access::kWrite ? "BEGIN EXCLUSIVE" : "BEGIN";
    if (auto st = session->Exec(begin); !st.ok()) return st.error();
    if (access == Access::kWrite) {
      if (auto st = session->Exec(kSchema); !st.ok()) return st.error();
    } else if (auto st = session->FindTable(); !st.ok()) {
      return st.error();
    }
    return session;
  }
  ~Session() {
    // Covers every early return of a handler as well as a failed BEGIN. The result is dropped
    // since a destructor has no one to report it to.
    if (db_ && !done_) (void)Exec("ROLLBACK");
  }
  // Null when a read found no database file (nor the table in it).
  sqlite3* db() { return has_table_ ? db_.get() : nullptr; }
  // done_ is set only on success, so a failed commit is still rolled back by the destructor.
  kova::Status Commit() {
    auto st = Exec("COMMIT");
    if (st.ok()) done_ = true;
    return st;
  }

 private:
  Session(DbHandle db, Access access)
      : db_(std::move(db)), has_table_(db_ != nullptr && access == Access::kWrite) {}
  // The namespace must be named: the member hides the free function and would otherwise be found
  // first.
  kova::Status Exec(const char* sql) { return kovdb::Exec(db_.get(), sql); }
  // The first read takes the shared lock (and meets a hot journal, if any).
  kova::Status FindTable() {
    auto q = Stmt::Prepare(db_.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kv'");
    if (!q) return q.error();
    int rc = q->Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return kova::MakeError(q->ErrorText());
    // A file without the table is no error; db() then gives null, as for a missing file.
    has_table_ = rc == SQLITE_ROW;
    return kova::Status::Ok();
  }

  // Must stay declared before has_table_, whose initialiser reads it.
  DbHandle db_;
  // Already true for a write before the table exists. That holds because Open gives the session
  // out only after kSchema has succeeded.
  bool has_table_;
  bool done_ = false;
};

// ---- value forms --------------------------------------------------------------

std::string TextOf(const Json& obj, const char* key) {
  // A missing member and one of another type both count as empty text, so a number under
  // "Filename" is stored as "".
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

double NumberOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Only integer-typed numbers count; a missing member or another type gives 0.
int64_t IntegerOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

// The whole text must be a number: "0.95" gives 0.95, but "0.95x" gives 0 and not the leading
// part.
double ParseFloat(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() ? v : 0;
}

// Takes an optional sign and decimal digits only, so "+7" gives 7 while "", "-", " 7" and "7.5"
// give 0.
int64_t ParseInteger(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return 0;
  }
  // strtoll sets errno only on failure, so an old ERANGE would otherwise be taken for this call's.
  // A value out of range gives 0 instead of the clamped limit strtoll returns.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : static_cast<int64_t>(v);
}

// ---- modes ----------------------------------------------------------------------

constexpr const char* kPutSql = "INSERT OR REPLACE INTO kv (bucket, key, value) VALUES (?, ?, ?)";

// An existing entry with the same bucket and key is replaced, since the two form the primary key.
kova::Status Put(Stmt& put, const std::string& bucket, const std::string& key,
                 const std::string& value) {
  put.Bind(1, bucket).Bind(2, key).BindBlob(3, value);
  return put.Run();
}

kova::Status Put(Session& s, const std::string& bucket, const std::string& key,
                 const std::string& value) {
  auto put = Stmt::Prepare(s.db(), kPutSql);
  if (!put) return put.error();
  return Put(*put, bucket, key, value);
}

// Turns the record into ten text entries, numbers included; ReadRecord parses those back. Members
// missing from `rec` are stored as "" or as a formatted zero, so a second store overwrites all ten
// entries but leaves others in the bucket, such as "Optimal", alone.
kova::Result<std::string> StoreRecord(Session& s, const std::string& bkname, const Json& rec) {
  const std::pair<const char*, std::string> entries[] = {
      {kAlgokey, TextOf(rec, kAlgokey)},
      {kAlgo, TextOf(rec, kAlgo)},
      {kDependentVariable, TextOf(rec, kDependentVariable)},
      {kFilename, TextOf(rec, kFilename)},
      {kTestResultsFile, TextOf(rec, kTestResultsFile)},
      {kFieldnames, TextOf(rec, kFieldnames)},
      {kForecastaccuracy, kova::FormatSciUpper32(NumberOf(rec, kForecastaccuracy))},
      {kDeployed, std::to_string(IntegerOf(rec, kDeployed))},
      {kDeployedTo, TextOf(rec, kDeployedTo)},
      {kCreated, TextOf(rec, kCreated)},
  };
  // All ten entries in one transaction: a reader never sees half a record.
  std::optional<Stmt> put;
  // One statement is prepared and reused for all entries. With an empty bucket name none is
  // prepared, and the loop logs a message per entry and writes nothing.
  if (!bkname.empty()) {
    auto prepared = Stmt::Prepare(s.db(), kPutSql);
    if (!prepared) {
      kova::log::ErrShort(kCtxError + prepared.message());
      return prepared.error();
    }
    put.emplace(std::move(*prepared));
  }
  for (const auto& [key, value] : entries) {
    if (bkname.empty()) {
      kova::log::ErrShort(std::string(kCtxError) + kBucketRequired);
      continue;
    }
    // Returning without Commit makes the session's destructor undo the entries already written.
    if (auto st = Put(*put, bkname, key, value); !st.ok()) {
      kova::log::ErrShort(kCtxError + st.message());
      return st.error();
    }
  }
  if (auto st = s.Commit(); !st.ok()) {
    kova::log::ErrShort(kCtxError + st.message());
    return st.error();
  }
  return std::string();
}

// Stores the text as given, without parsing it. Only the one entry is touched; a bucket that did
// not exist comes into being with it. An empty bucket name is logged and answered with "", not
// with an error.
kova::Result<std::string> StoreOptimal(Session& s, const std::string& bkname,
                                       const std::string& alginfo) {
  if (bkname.empty()) {
    kova::log::ErrShort(std::string(kCtxError) + kBucketRequired);
    return std::string();
  }
  if (auto st = Put(s, bkname, kOptimal, alginfo); !st.ok()) {
    kova::log::ErrShort(kCtxError + st.message());
    return st.error();
  }
  if (auto st = s.Commit(); !st.ok()) {
    kova::log::ErrShort(kCtxError + st.message());
    return st.error();
  }
  return std::string();
}

// Lists each bucket, whatever it holds. The number in the member name is the position in byte
// order: buckets "b" and "a" give [{"key1":"a"},{"key2":"b"}]. Without a table the list is empty,
// not an error.
kova::Result<std::string> ListKeys(Session& s) {
  auto fail = [](const std::string& text) -> kova::Result<std::string> {
    kova::log::ErrShort(kCtxError + text);
    return kova::MakeError(text);
  };
  Json list = Json::array();
  if (s.db() != nullptr) {
    auto q = Stmt::Prepare(s.db(), "SELECT DISTINCT bucket FROM kv ORDER BY bucket");
    if (!q) return fail(q.message());
    int rc;
    for (int n = 1; (rc = q->Step()) == SQLITE_ROW; ++n) {
      Json item = Json::object();
      item["key" + std::to_string(n)] = q->Column(0);
      list.push_back(std::move(item));
    }
    // The loop also ends on an error, so the last code tells a complete list from one cut short.
    if (rc != SQLITE_DONE) return fail(q->ErrorText());
  }
  Json answer = Json::object();
  answer["KOVAALGOKEYS"] = std::move(list);
  // Names go through the JSON writer, so quotes and control bytes are escaped.
  std::string text = kova::json::Dump(answer);
  kova::log::Out(text + "\n");
  return text;
}

// A setting is the row whose key equals its bucket name. A missing table, a missing row and an
// empty value all give "", so the caller cannot tell them apart.
kova::Result<std::string> ReadSetting(Session& s, const std::string& bkname) {
  if (s.db() == nullptr) return std::string();
  auto q = Stmt::Prepare(s.db(), "SELECT value FROM kv WHERE bucket = ? AND key = ?");
  if (!q) return kova::MakeError(q.message());
  q->Bind(1, bkname).Bind(2, bkname);
  int rc = q->Step();
  if (rc == SQLITE_ROW) return q->Column(0);
  if (rc == SQLITE_DONE) return std::string();
  return kova::MakeError(q->ErrorText());
}

// Collects the whole bucket first and then picks the ten fields, so a bucket lacking some of them
// still gives a full record with "" or 0 in their place. Other entries, "Optimal" among them, are
// read but not answered.
kova::Result<std::string> ReadRecord(Session& s, const std::string& bkname) {
  std::map<std::string, std::string> found;
  bool any = false;
  if (s.db() != nullptr) {
    auto q = Stmt::Prepare(s.db(), "SELECT key, value FROM kv WHERE bucket = ? ORDER BY key");
    if (!q) return kova::MakeError(q.message());
    q->Bind(1, bkname);
    int rc;
    while ((rc = q->Step()) == SQLITE_ROW) {
      any = true;
      found[q->Column(0)] = q->Column(1);
    }
    if (rc != SQLITE_DONE) return kova::MakeError(q->ErrorText());
  }
  // An empty bucket cannot be told from a missing one, as a bucket exists only through its rows.
  if (!any) {
    kova::log::ErrShort(kCtxNoBucket);
    return std::string();
  }
  auto text = [&](const char* key) {
    auto it = found.find(key);
    return it == found.end() ? std::string() : it->second;
  };
  Json rec = Json::object();
  rec[kAlgokey] = text(kAlgokey);
  rec[kAlgo] = text(kAlgo);
  rec[kDependentVariable] = text(kDependentVariable);
  rec[kForecastaccuracy] = ParseFloat(text(kForecastaccuracy));
  rec[kFilename] = text(kFilename);
  rec[kFieldnames] = text(kFieldnames);
  rec[kTestResultsFile] = text(kTestResultsFile);
  rec[kDeployed] = ParseInteger(text(kDeployed));
  rec[kDeployedTo] = text(kDeployedTo);
  rec[kCreated] = text(kCreated);
  return kova::json::DumpIndented(rec);
}

}  // namespace

kova::Result<std::string> Opendb(const std::string& dbname, const std::string& bkname,
                                 int doupdate, const std::string& alginfo) {
  // Stays an empty object when `alginfo` is empty, malformed or not an object; kStoreRecord then
  // writes a record of empty texts and zeros. kStoreOptimal uses the raw text instead.
  Json info = Json::object();
  if (!alginfo.empty()) {
    Json parsed;
    if (kova::json::Parse(alginfo, parsed) && parsed.is_object()) info = std::move(parsed);
  }

  const bool writes = doupdate == kStoreRecord || doupdate == kStoreOptimal;
  const Clock::time_point deadline = Clock::now() + LockWait();
  // Threads of this process queue here rather than in SQLite. Session::Open also opens and closes
  // the file itself, and closing any descriptor drops the POSIX locks the process holds on that
  // file, so no other session here may be active then. Declared before `opened`, so it is released
  // only after the database is closed.
  std::unique_lock file_lock(FileMutex(dbname), std::defer_lock);
  // This error stands when the mutex is not obtained in time.
  kova::Result<std::unique_ptr<Session>> opened = kova::MakeError("database is locked");
  if (file_lock.try_lock_until(deadline)) {
    opened = Session::Open(dbname, writes ? Access::kWrite : Access::kRead, deadline);
    // Tried only for a failed read with time left and a file that may be written. The read handler
    // then runs in the exclusive transaction; as it never commits, the table the schema may have
    // created is rolled back too.
    if (!opened && !writes && Clock::now() < deadline && ::access(dbname.c_str(), W_OK) == 0) {
      // A journal left by a killed writer needs a writer to roll it back first.
      opened = Session::Open(dbname, Access::kWrite, deadline);
    }
  }
  kova::log::InfoShort(kCtxOpen);
  if (!opened) {
    std::string text = opened.message();
    // Past the deadline the failure is put down to waiting, so the cause and the variable that
    // sets the limit are added.
    if (Clock::now() >= deadline) text += GaveUp(dbname);
    kova::log::ErrShort(kCtxError + text);
    return kova::MakeError(text);
  }
  Session& s = **opened;

  switch (doupdate) {
    case kStoreRecord:
      return StoreRecord(s, bkname, info);
    case kListKeys:
      return ListKeys(s);
    case kReadSetting:
      return ReadSetting(s, bkname);
    case kStoreOptimal:
      return StoreOptimal(s, bkname, alginfo);
    default:
      return ReadRecord(s, bkname);
  }
}

}  // namespace kovdb
