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
};

// Reads the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string HelpScreen();
std::string Banner(const std::string& host, int port);

// The whole process: returns the exit status.
int Main(int argc, char** argv);

}  // namespace service
