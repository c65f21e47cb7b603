// The connector's settings file: KEY=VALUE lines read per request.
#pragma once

#include <map>
#include <string>

#include "common/result.h"

namespace algoutils {

// Parses the settings-file form: one KEY=VALUE per line; blank lines and lines
// starting with "#" are skipped; a leading "export " is dropped; a value wrapped
// in matching single or double quotes loses them. A line without "=" or with an
// empty key makes the whole file unreadable, so nothing is loaded from it.
kova::Result<std::map<std::string, std::string>> ParseEnvText(const std::string& text);

// The value of `key` for one request: the process environment's when it is set
// there, else the file's; empty when neither has it, "ERROR" when the file cannot be
// read or parsed. The file never changes the process environment, so one request's
// file cannot leak into the next.
std::string EnvFileVariable(const std::string& key, const std::string& settingsfile);

}  // namespace algoutils
