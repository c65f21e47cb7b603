/*
 * Builds timestamped console lines and sends them to standard output, and appends records to a log
 * file. Print and Out pass their text through up to three per-thread stages: an active hold takes
 * the line and stops there, otherwise a recorder gets a copy, and Console then adds the text to a
 * batch or writes it at once. The stages are thread-local pointers into the guard objects of
 * log.h, so a guard must end on the thread that made it, in reverse order of creation. Release and
 * Replay feed kept lines back into the same path.
 */
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kova::log {
namespace {

// Indexed by the numeric value of Level, so the order here must match the enum.
constexpr const char* kLevelWords[] = {"INFO", "WARN", "ERROR"};

// Goes on after a partial write and retries when a signal interrupts; any other error silently
// drops the rest, as there is nowhere left to report it.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr size_t kBatchLimit = 64 * 1024;

// Null means that no such guard is active on this thread. The vectors and the string belong to the
// guards.
thread_local std::string* tl_batch = nullptr;
thread_local std::vector<ConsoleRecorder::Line>* tl_record = nullptr;
thread_local std::vector<ConsoleHold::Held>* tl_hold = nullptr;

void Console(std::string_view text) {
  if (tl_batch == nullptr) {
    WriteAll(STDOUT_FILENO, text);
    return;
  }
  tl_batch->append(text);
  // Checked after appending, so the buffer can pass the limit by the length of the last text.
  if (tl_batch->size() >= kBatchLimit) {
    WriteAll(STDOUT_FILENO, *tl_batch);
    tl_batch->clear();
  }
}

struct KeptDate {
  bool valid = false;
  std::tm tm{};
  std::string tm_zone;  // tm.tm_zone's text (the pointer is not kept)
  std::string head;     // "%a, %d %b %Y %H:%M:%S"
  std::string zone;     // "%Z"
};

bool SameTime(const std::tm& a, const std::string& a_zone, const std::tm& b) {
  // b.tm_zone is set: only such times are kept.
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst &&
         a.tm_gmtoff == b.tm_gmtoff && a_zone == b.tm_zone;
}

}  // namespace

// A nested batch adds to the outer one.
ConsoleBatch::ConsoleBatch() : nested_(tl_batch != nullptr) {
  if (!nested_) tl_batch = &text_;
}

ConsoleBatch::~ConsoleBatch() {
  if (nested_) return;
  tl_batch = nullptr;
  if (!text_.empty()) WriteAll(STDOUT_FILENO, text_);
}

std::string FormatTimestamp(TimePoint t, Layout layout) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto sub = duration_cast<nanoseconds>(since - secs).count();
  // The cast to seconds truncates toward zero: 1 ns before 1970 gives secs 0 and sub -1, which
  // becomes secs -1 and sub 999999999.
  if (sub < 0) {  // moments before 1970 round toward the earlier second
    secs -= seconds(1);
    sub += 1000000000;
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The date texts follow from the broken-down time alone: formatted again only
  // when it changes (at most once a second on a busy thread).
  // Without a zone name in tm, "%Z" reads the process's zone state instead.
  const bool keepable = tm.tm_zone != nullptr && tm.tm_zone[0] != '\0';
  thread_local KeptDate kept;
  if (!keepable || !kept.valid || !SameTime(kept.tm, kept.tm_zone, tm)) {
    char head[64];
    std::strftime(head, sizeof head, "%a, %d %b %Y %H:%M:%S", &tm);
    char zone[16];
    std::strftime(zone, sizeof zone, "%Z", &tm);
    kept.valid = keepable;
    kept.tm = tm;
    kept.tm_zone = keepable ? tm.tm_zone : "";
    kept.head = head;
    kept.zone = zone;
  }
  const std::string& zone = kept.zone;
  std::string out = kept.head;
  if (layout == Layout::kLong) {
    // sub is below 1000000000, so this is at most 9999 and four digits suffice: 123456789 ns gives
    // 1234, written ".1234".
    const int tenths_of_ms = static_cast<int>(sub / 100000);  // ".%04d"
    const char frac[5] = {'.', static_cast<char>('0' + tenths_of_ms / 1000),
                          static_cast<char>('0' + tenths_of_ms / 100 % 10),
                          static_cast<char>('0' + tenths_of_ms / 10 % 10),
                          static_cast<char>('0' + tenths_of_ms % 10)};
    out.append(frac, sizeof frac);
  }
  out += ' ';
  out += zone;
  return out;
}

std::string FormatLine(TimePoint t, Level level, Layout layout, std::string_view context) {
  std::string line = "[";
  line += FormatTimestamp(t, layout);
  line += "] ";
  line += kLevelWords[static_cast<int>(level)];
  line += " [";
  line += context;
  line += "]\n";
  return line;
}

// Recorders nest by replacement: while an inner one lives, the outer one receives no lines.
ConsoleRecorder::ConsoleRecorder() : outer_(tl_record) { tl_record = &lines_; }

ConsoleRecorder::~ConsoleRecorder() { tl_record = outer_; }

ConsoleHold::ConsoleHold() : outer_(tl_hold) { tl_hold = &held_; }

ConsoleHold::~ConsoleHold() {
  // Must come before Release, which would otherwise append to held_ while iterating over it. The
  // lines now go to the outer hold if there is one, else on to the console.
  tl_hold = outer_;
  // Lines nobody took still go out.
  if (!held_.empty()) Release(held_);
}

void Release(const std::vector<ConsoleHold::Held>& lines) {
  for (const auto& h : lines) {
    if (tl_hold != nullptr) {
      tl_hold->push_back(h);
      continue;
    }
    // Recorded only now, since Print and Out skip the recorder while a hold is active. The text
    // keeps the timestamp from when it was printed.
    if (tl_record != nullptr) tl_record->push_back(h.line);
    Console(h.text);
  }
}

// The list must not be that of the recorder active on this thread, because Print and Out would
// grow it during the loop.
void Replay(const std::vector<ConsoleRecorder::Line>& lines) {
  for (const auto& l : lines) {
    if (l.raw) Out(l.text);
    else Print(l.level, l.layout, l.text);
  }
}

void Print(Level level, Layout layout, std::string_view context) {
  if (tl_hold != nullptr) {
    tl_hold->push_back({{false, level, layout, std::string(context)},
                        FormatLine(std::chrono::system_clock::now(), level, layout, context)});
    return;
  }
  if (tl_record != nullptr) tl_record->push_back({false, level, layout, std::string(context)});
  Console(FormatLine(std::chrono::system_clock::now(), level, layout, context));
}

void Out(std::string_view text) {
  if (tl_hold != nullptr) {
    // Level and layout are only fillers here; Replay ignores them when raw is true.
    tl_hold->push_back({{true, Level::kInfo, Layout::kLong, std::string(text)}, std::string(text)});
    return;
  }
  if (tl_record != nullptr) tl_record->push_back({true, Level::kInfo, Layout::kLong, std::string(text)});
  Console(text);
}

}  // namespace kova::log

namespace writelogs {

void WritekovalogsAt(const std::string& path, kova::log::TimePoint t, std::string_view message) {
  std::string record = "[" + kova::log::FormatTimestamp(t, kova::log::Layout::kLong) + "] INFO [";
  record += message;
  record += "]\n";
  // O_APPEND puts each write at the current end of the file. A missing file is created, a missing
  // folder is not and ends in the error below.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "ERROR: Cannot write to file: %s:,%s\n", path.c_str(),
                  std::strerror(errno));
    kova::log::Out(buf);
    return;
  }
  // A single write keeps the record in one piece, so a short write is reported rather than
  // continued.
  ssize_t n = ::write(fd, record.data(), record.size());
  if (n != static_cast<ssize_t>(record.size())) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "ERROR: Cannot write to file: %s,%s\n", path.c_str(),
                  n < 0 ? std::strerror(errno) : "short write");
    kova::log::Out(buf);
  }
  ::close(fd);
}

void Writekovalogs(std::string_view message) {
  WritekovalogsAt(kLogFile, std::chrono::system_clock::now(), message);
}

}  // namespace writelogs
