// Model management routes: list, describe and deploy stored models.
#include "algoutils/deploycopy.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "kovdb/kovdb.h"
#include "registry/description.h"
#include "registry/kovftp.h"
#include "service/route_handlers.h"
#include "service/query.h"

namespace service {
namespace {

// Serves the plain-text routes that list registry keys, read a model record and put a model in its
// deploy folder. Failures mostly travel in the body as "{Error:...}" with no status set, so a
// client has to read the text to tell them from success. A deployment checks the key first, then
// promotes, checks the mode, looks up the recorded model key, and only then copies or sends files.
constexpr const char* kRegistry = "kova.db";
constexpr const char* kContentType = "text/plain; charset=utf-8";

void Answer(Response& res, const std::string& body) { res.set_content(body, kContentType); }

// A registry that cannot be read (locked too long, unreadable) answers why, not nothing.
std::string RegistryError(const std::string& text) { return "{Error:registry " + text + "}"; }

// The model key of the registry's record for `algokey`, or why there is none.
kova::Result<std::string> RecordedModelKey(const std::string& algokey) {
  auto rec = kovdb::Opendb(kRegistry, algokey, kovdb::kReadRecord);
  if (!rec) return rec.error();
  kova::json::Json j;
  std::string algo;
  // A missing record, broken JSON and an "Algo" that is no string all leave algo empty and share
  // the one message below.
  if (!rec->empty() && kova::json::Parse(*rec, j) && j.is_object() && j.contains("Algo") &&
      j["Algo"].is_string()) {
    algo = j["Algo"].get<std::string>();
  }
  if (algo.empty()) {
    return kova::MakeError("no model record for algorithm key " + algokey +
                           " in the registry (ask /algoinfo for it first)");
  }
  // The name is joined to "./models/" and "./deploy/" by the caller, so it must be a plain file
  // name.
  if (!kova::files::IsSafeName(algo)) {
    return kova::MakeError("invalid model key \"" + algo + "\" recorded for " + algokey);
  }
  return algo;
}

}  // namespace

void RouteHandlers::getalgokeys(const Request& req, Response& res) {
  kova::log::Info("getalgokeys");
  std::string algokey;
  // A false Decode ends the handler with what it put in the response; the same holds for the other
  // handlers here.
  if (!Decode(req, res, {{"algokey", &algokey}})) return;
  // The key plays no part: every key is listed.
  auto keys = kovdb::Opendb(kRegistry, algokey, kovdb::kListKeys);
  const std::string body = keys.ok() ? *keys : RegistryError(keys.message());
  kova::log::Out(body + "\n");
  Answer(res, body);
}

std::string AlgoinfoRecord(const std::string& algokey, int usedeploy) {
  // Any failure of this step is answered as a missing key, whatever the reason. Errors and records
  // come back in the same string, so a caller has to parse it to tell them apart.
  if (!registry::readinfoalgo(algokey, usedeploy).ok()) {
    kova::log::Err("algoinfo Key not found");
    return "{Error:Key not found}";
  }
  auto rec = kovdb::Opendb(kRegistry, algokey, kovdb::kReadRecord);
  const std::string body = rec.ok() ? *rec : RegistryError(rec.message());
  kova::log::Out(body + "\n");
  return body;
}

void RouteHandlers::algoinfo(const Request& req, Response& res) {
  kova::log::Info("algoinfo");
  std::string algokey;
  int64_t usedeploy = 0;
  if (!Decode(req, res, {{"algokey", &algokey}, {"usedeploy", &usedeploy}})) return;
  Answer(res, AlgoinfoRecord(algokey, static_cast<int>(usedeploy)));
}

void RouteHandlers::movetodeploy(const Request& req, Response& res) {
  kova::log::Info("movetodeploy");
  std::string algokey, credsfile, remote_root;
  int64_t mode = 0;
  if (!Decode(req, res,
              {{"algokey", &algokey},
               {"mode", &mode},
               {"credsfile", &credsfile},
               {"kovaremoterootfolder", &remote_root}})) {
    return;
  }
  auto fail = [&res](const std::string& text) {
    Answer(res, "{Error:" + text + "}");
    kova::log::Err("movetodeploy - " + text);
  };
  // This comes before the promotion and before any path is built, since both use the key.
  if (auto safe = registry::CheckAlgokey(algokey); !safe.ok()) {
    fail(safe.message());
    return;
  }
  registry::PromoteTwin(algokey);
  // mode starts at 0, so a request that leaves it out arrives here as 0 and is told the choices.
  if (mode != 1 && mode != 2 && mode != 3) {
    fail(mode == 0 ? "mode missing: 1 local deploy folder, 2 remote deploy folder, 3 remote "
                     "models folder"
                   : "unknown mode " + std::to_string(mode) + ": use 1, 2 or 3");
    return;
  }

  auto model_key = RecordedModelKey(algokey);
  if (!model_key) {
    fail(model_key.message());
    return;
  }

  if (mode == 1) {
    // The model goes first and its info file second. The loop stops at the first failure, so the
    // model may already be in place when the info copy fails.
    const std::pair<std::string, std::string> copies[] = {
        {"./models/" + *model_key, "./deploy/" + *model_key},
        {"./models/" + algokey + "_.info", "./deploy/" + algokey + "_.info"},
    };
    for (const auto& [src, dst] : copies) {
      auto copied = algoutils::Deploycopy(src, dst);
      if (!copied) {
        // This text goes out without the "{Error:" frame that fail adds.
        Answer(res, copied.message());
        kova::log::Err("movetodeploy - " + copied.message());
        return;
      }
    }
    Answer(res, "{Deploy:1}");
    kova::log::Info("movetodeploy - File successfully copied");
    return;
  }

  // Only modes 2 and 3 get here; the number is passed on to choose the remote folder.
  const int deploy = static_cast<int>(mode);
  // Two transfers, with sendinfo 0 and then 1; success is answered only after both.
  for (int sendinfo : {0, 1}) {
    auto sent = kovftp::Sftplogin(algokey, *model_key, deploy, remote_root, credsfile, sendinfo);
    if (!sent) {
      fail(sent.message());
      return;
    }
  }
  Answer(res, "{Deploy:" + std::to_string(deploy) + "}");
}

}  // namespace service
