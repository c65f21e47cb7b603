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
};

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
