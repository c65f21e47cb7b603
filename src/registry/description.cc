/*
 * Keeps the description files of models and reads them back, either into the registry store or for
 * the model key alone. WriteInfoFile writes the main file and falls back to a twin name; both
 * readers first call PromoteTwin, which renames a waiting twin over the main file, so they then
 * read one path. Algorithm keys become parts of paths, so CheckAlgokey has to pass before a key is
 * used to rename, read or write.
 */
#include "registry/description.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "kovdb/kovdb.h"

namespace registry {
namespace {

using kova::json::Json;

constexpr const char* kInfoSuffix = "_.info";
constexpr const char* kTwinSuffix = "_.infow";

using kova::files::WorkingDir;

// The text member `key`, or the decoding error's text.
kova::Result<std::string> TextMember(const Json& obj, const char* key) {
  // A missing member and one of another type both become error text without a log line; the
  // callers add their own context and log it.
  auto it = obj.find(key);
  if (it == obj.end()) return kova::MakeError("Key path not found");
  if (!it->is_string()) {
    return kova::MakeError(std::string("Value is not a string: ") + kova::json::Dump(*it));
  }
  return it->get<std::string>();
}

}  // namespace

std::string InfoPath(const std::string& algokey) {
  return WorkingDir() + "/models/" + algokey + kInfoSuffix;
}

std::string TwinPath(const std::string& algokey) {
  return WorkingDir() + "/models/" + algokey + kTwinSuffix;
}

std::string InfoRelativePath(const std::string& algokey) { return "models/" + algokey + kInfoSuffix; }

kova::Status CheckAlgokey(const std::string& algokey) {
  // The key is tested alone and with the suffix, since both forms are used as file names.
  if (!kova::files::IsSafeName(algokey) || !kova::files::IsSafeName(algokey + kInfoSuffix)) {
    return kova::MakeError("invalid algorithm key \"" + algokey +
                           "\": it must be a plain file name inside the models folder");
  }
  return kova::Status::Ok();
}

void PromoteTwin(const std::string& algokey) {
  // Asked on every prediction: named from the working folder, which is the same
  // file without a getcwd call.
  const std::string twin_here = "models/" + algokey + kTwinSuffix;
  struct stat st{};
  // Only a twin that does not exist ends the call here. After any other stat failure the rename is
  // still tried, and its result is ignored.
  if (::stat(twin_here.c_str(), &st) != 0 && errno == ENOENT) return;
  // rename() replaces the ".info" file in one step, so no reader finds neither file.
  (void)std::rename(TwinPath(algokey).c_str(), InfoPath(algokey).c_str());
}

// Checks the description file fully before it touches the store. A refused key or an unreadable
// file is an error; a file with bad content is only logged, the result is Ok and the stored record
// stays as it was.
kova::Status readinfoalgo(const std::string& algokey, int usedeploy) {
  kova::log::Info("readinfoalgo");
  const std::string path = InfoPath(algokey);
  // Must come before PromoteTwin, which would rename files under whatever path the key forms.
  if (auto safe = CheckAlgokey(algokey); !safe.ok()) {
    kova::log::Err("readinfoalgo Cannot read file - " + path + " - " + safe.message());
    return safe;
  }
  // Must come before the read, or a waiting twin's newer text would be missed.
  PromoteTwin(algokey);

  auto bytes = kova::files::ReadFile(path);
  if (!bytes) {
    kova::log::Err("readinfoalgo Cannot read file - " + path + " - " + bytes.message());
    return bytes.error();
  }
  Json rec;
  if (!kova::json::Parse(*bytes, rec) || !rec.is_object()) {
    kova::log::Err("readinfoalgo There was an error reading the algorithm");
    return kova::Status::Ok();
  }

  struct Required {
    const char* key;
    const char* context;
  };
  // Checked in this order, and the first member that fails is the one logged.
  static constexpr Required kRequired[] = {
      {"Algokey", "movetodeploy Key not found - "},
      {"Algo", "movetodeploy Algo`Key not found - "},
      {"DependentVariable", "movetodeploy Dependent variable not found - "},
      {"Filename", "movetodeploy Filename variable not found - "},
  };
  std::string file_algokey;
  for (const auto& r : kRequired) {
    auto v = TextMember(rec, r.key);
    if (!v) {
      kova::log::Err(r.context + v.message());
      return kova::Status::Ok();
    }
    // The record is stored under the key named inside the file, not under the `algokey` argument.
    if (file_algokey.empty() && std::strcmp(r.key, "Algokey") == 0) file_algokey = *v;
  }

  // The numbers must read too, or the registry is left as it was.
  auto fa = rec.find("Forecastaccuracy");
  auto dep = rec.find("Deployed");
  // The accuracy may be any JSON number, but "Deployed" must be written as an integer: 1 passes
  // and 1.0 does not.
  if (fa == rec.end() || !fa->is_number() || dep == rec.end() || !dep->is_number_integer()) {
    kova::log::Err("readinfoalgo There was an error reading the algorithm");
    return kova::Status::Ok();
  }

  (void)kovdb::Opendb("kova.db", file_algokey, kovdb::kStoreRecord, *bytes);
  return kova::Status::Ok();
}

kova::Result<std::string> readinfoalgosarvo(const std::string& algokey, int usedeploy) {
  // The plain reader: it goes to the file on each call, with the path built from the checked key.
  return readinfoalgosarvo(algokey, usedeploy,
                           [](const std::string& key) { return ReadAlgo(InfoPath(key)); });
}

kova::Result<std::string> readinfoalgosarvo(const std::string& algokey, int usedeploy,
                                            const AlgoReader& read) {
  kova::log::Info("readinfoalgosarvo");
  if (auto safe = CheckAlgokey(algokey); !safe.ok()) {
    kova::log::Err("readinfoalgosarvo - " + safe.message());
    return safe.error();
  }
  PromoteTwin(algokey);
  // The reader runs after the check and the promotion, so a cache passed as `read` can compare
  // itself with the file now in place.
  return read(algokey);
}

kova::Result<std::string> ReadAlgo(const std::string& path) {
  auto bytes = kova::files::ReadFile(path);
  if (!bytes) {
    kova::log::Err("readinfoalgosarvo - " + bytes.message());
    return bytes.error();
  }
  Json rec;
  // Text that is not a JSON object is treated as an empty one, so it ends in the same "Key path
  // not found" error as a missing "Algo".
  if (!kova::json::Parse(*bytes, rec) || !rec.is_object()) rec = Json::object();
  auto algo = TextMember(rec, "Algo");
  if (!algo) {
    kova::log::Err("readinfoalgosarvo Algo not found- " + algo.message());
    return algo.error();
  }
  // The model key names a file in the models or deploy folder; a description
  // file that came from elsewhere must not point outside them.
  if (!kova::files::IsSafeName(*algo)) {
    std::string text = "invalid model key \"" + *algo + "\" in " + path;
    kova::log::Err("readinfoalgosarvo Algo not found- " + text);
    return kova::MakeError(text);
  }
  return *algo;
}

kova::Status WriteInfoFile(const std::string& algokey, const std::string& json) {
  if (auto safe = CheckAlgokey(algokey); !safe.ok()) return safe;
  (void)kova::files::EnsureDir("models");
  const std::string rel = "./models/" + algokey;
  // Both attempts create the file with kDescriptionMode, 0600. Any failure of the first leads to
  // the twin, which the next PromoteTwin for this key moves into place.
  if (kova::files::WriteFileAtomic(rel + kInfoSuffix, json, kDescriptionMode).ok()) {
    return kova::Status::Ok();
  }
  return kova::files::WriteFileAtomic(rel + kTwinSuffix, json, kDescriptionMode);
}

}  // namespace registry
