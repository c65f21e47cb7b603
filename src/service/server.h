// Process start: log folder, command line, help screen, banner and the listener.
#pragma once

#include <string>
#include <vector>

namespace service {

struct CommandLine {
  bool help = false;
  bool version = false;
  std::string host = "localhost";
  int port = 8000;
  // "predict ALGOKEY FILE [USEDEPLOY]": predict the file's rows and exit.
  bool predict = false;
  std::string algokey;
  std::string file;
  int usedeploy = 0;
  // "predict" with too few or too many arguments: a usage error, not a server.
  bool predict_usage = false;
  // "train", "models", "export": a command on the working folder, with its words.
  std::string command;
  std::vector<std::string> command_args;
  // "--dir FOLDER" of a command: the working folder it works in.
  std::string dir;
};

// The exit status of a command given wrong arguments (sysexits' EX_USAGE), apart
// from 1 (it failed) and 2 (a row of "kova predict" failed).
inline constexpr int kExitUsage = 64;

// A command word: "predict", "train", "models" or "export".
bool IsCommand(const std::string& word);

// Runs "train", "models" or "export" with the words after it; the result goes to
// `out_fd`, messages and progress to standard error. Returns the exit status.
int RunCommand(const std::string& command, const std::vector<std::string>& args, const std::string& dir,
               int out_fd);

// `path` from the current folder (unchanged when it cannot be).
std::string Absolute(const std::string& path);

// Works in `dir` from now on (the current folder when empty); makes its log folder.
bool EnterFolder(const std::string& dir);

// Reads the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string HelpScreen();
std::string Banner(const std::string& host, int port);

// Writes one line per row of `file` to `out_fd` (closed afterwards): the rounded
// prediction, or "ERROR: " and the row's error. Exit status 0, 2 when a row failed,
// 1 when the model cannot be used.
int PredictCommand(const std::string& algokey, const std::string& file, int usedeploy, int out_fd);

// The whole process: returns the exit status.
int Main(int argc, char** argv);

}  // namespace service
