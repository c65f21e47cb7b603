// Console log lines "[timestamp] LEVEL [context]" and the life-cycle log file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kova::log {

enum class Level { kInfo, kWarn, kError };
enum class Layout { kLong, kShort };

using TimePoint = std::chrono::system_clock::time_point;

// "Mon, 02 Jan 2006 15:04:05.0000 MST" (long) or without the fraction (short),
// in the local zone; the fraction is cut after four digits, never rounded.
std::string FormatTimestamp(TimePoint t, Layout layout);

// One whole console line including the trailing line end.
std::string FormatLine(TimePoint t, Level level, Layout layout, std::string_view context);

// Prints one console line to standard output in a single write.
void Print(Level level, Layout layout, std::string_view context);

// Writes raw text to standard output in a single write (progress lines and the like).
void Out(std::string_view text);

// While one lives on a thread, that thread's console lines are gathered and written
// in one piece when it ends (or once they pass 64 KiB): a short request's lines stay
// together and cost one write, and no lock is taken around formatting or writing.
class ConsoleBatch {
 public:
  ConsoleBatch();
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;

 private:
  std::string text_;
  bool nested_;
};

// While one lives on a thread, the console lines that thread prints are also kept,
// so they can be printed again later as if made anew (with a fresh timestamp).
class ConsoleRecorder {
 public:
  struct Line {
    bool raw;  // written by Out, not Print
    Level level;
    Layout layout;
    std::string text;  // context, or the raw text
  };
  ConsoleRecorder();
  ~ConsoleRecorder();
  ConsoleRecorder(const ConsoleRecorder&) = delete;
  ConsoleRecorder& operator=(const ConsoleRecorder&) = delete;
  const std::vector<Line>& lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
  std::vector<Line>* outer_;  // restored when this one ends
};

// While one lives on a thread, the console lines that thread prints are held back
// (each formatted as it is printed) rather than written; Release writes them later,
// on whatever thread calls it, as if printed there. Work done at once on several
// threads thus reads in a chosen order, each piece's lines together.
class ConsoleHold {
 public:
  struct Held {
    ConsoleRecorder::Line line;
    std::string text;  // as written
  };
  ConsoleHold();
  ~ConsoleHold();
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;
  std::vector<Held> Take() { return std::move(held_); }

 private:
  std::vector<Held> held_;
  std::vector<Held>* outer_;
};

void Release(const std::vector<ConsoleHold::Held>& lines);

// Prints recorded lines again, in order.
void Replay(const std::vector<ConsoleRecorder::Line>& lines);

// Shorthands for the two layouts.
inline void Info(std::string_view ctx) { Print(Level::kInfo, Layout::kLong, ctx); }
inline void Warn(std::string_view ctx) { Print(Level::kWarn, Layout::kLong, ctx); }
inline void Err(std::string_view ctx) { Print(Level::kError, Layout::kLong, ctx); }
inline void InfoShort(std::string_view ctx) { Print(Level::kInfo, Layout::kShort, ctx); }
inline void WarnShort(std::string_view ctx) { Print(Level::kWarn, Layout::kShort, ctx); }
inline void ErrShort(std::string_view ctx) { Print(Level::kError, Layout::kShort, ctx); }

}  // namespace kova::log

namespace writelogs {

inline constexpr const char* kLogFolder = "kovalogs";
inline constexpr const char* kLogFile = "./kovalogs/kovalogs.txt";

// Appends "[long timestamp] INFO [message]\n" to the log file in one write.
void Writekovalogs(std::string_view message);

// As above, with an explicit file and moment (for tests).
void WritekovalogsAt(const std::string& path, kova::log::TimePoint t, std::string_view message);

}  // namespace writelogs
