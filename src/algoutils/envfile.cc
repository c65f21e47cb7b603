/*
 * Looks up one setting for a request, from the process environment or from a text of KEY=VALUE
 * lines. EnvFileVariable reads the file and has ParseEnvText turn it into a map before it consults
 * the environment. Nothing is kept between calls, so an edited file takes effect on the next
 * lookup.
 */
#include "algoutils/envfile.h"

#include <cstdlib>

#include "common/files.h"
#include "common/log.h"

namespace algoutils {
namespace {

// Dropping "\r" as well lets files with Windows line ends parse the same way.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

kova::Result<std::map<std::string, std::string>> ParseEnvText(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  int lineno = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Without a further newline, pos moves past the end and stops the loop. A text that ends in a
    // newline gives one more empty line, which is skipped.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineno;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The blank after the word is required, so "exported=1" keeps its key "exported".
    if (line.rfind("export", 0) == 0 && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
      line = Trim(line.substr(6));
    }
    // The first "=" splits the line, so "A=b=c" gives A the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return kova::MakeError("line " + std::to_string(lineno) + ": missing \"=\"");
    }
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (key.empty()) return kova::MakeError("line " + std::to_string(lineno) + ": empty key");
    // The length check keeps a lone quote from matching itself. Blanks inside the quotes survive,
    // since trimming came first.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace(key, value);  // the first line of a repeated key wins, like the environment does
  }
  return out;
}

std::string EnvFileVariable(const std::string& key, const std::string& settingsfile) {
  kova::Status status;
  std::string value;
  auto text = kova::files::ReadFile(settingsfile);
  if (!text) {
    status = text.error();
  } else if (auto vars = ParseEnvText(*text); !vars) {
    // Parsing comes before the environment lookup, so a broken file answers "ERROR" even for a key
    // the environment sets.
    status = kova::MakeError(settingsfile + ": " + vars.message());
  } else if (const char* preset = std::getenv(key.c_str()); preset != nullptr) {
    value = preset;  // the process's own environment wins over the file
  } else if (auto it = vars->find(key); it != vars->end()) {
    value = it->second;
  }
  kova::log::InfoShort("EnvFileVariable");
  if (!status.ok()) {
    kova::log::ErrShort("EnvFileVariable - " + status.message());
    return "ERROR";
  }
  return value;
}

}  // namespace algoutils
