// The connector's settings file: KEY=VALUE lines loaded into the process environment.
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

// Loads the file into the environment (a variable that is already set keeps its
// value) and answers the environment's value of `key`: empty when unset, "ERROR"
// when the file cannot be read or parsed.
std::string EnvFileVariable(const std::string& key, const std::string& settingsfile);

}  // namespace algoutils
