// A key's set of trained files (sealed models, test results, description file)
// and the one step that replaces it.
//
// Layout under the models folder:
//   .sets/<algokey>/lock       held by the training of that key
//   .sets/<algokey>/<n>/       one generation: every file of one training
//   .sets/<algokey>/current -> <n>
//   <file> -> .sets/<algokey>/current/<file>   for each file of the key
// A training fills the generation after the highest out of sight; renaming the
// "current" link switches every file of the key at once. Plain files left by
// earlier releases are hard-linked into a generation first, so they keep loading
// as before.
//
// Every committed generation is a version of the model, numbered by its
// generation. Promoting an older one switches "current" back to it in the same
// single step; generations above the current one are then marked "kept", which
// tells them from a training that a kill interrupted. The newest
// KOVA_MODEL_VERSIONS versions (and always the current one) are kept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "encryption/encryption.h"

namespace modelset {

// Test-only: when KOVA_TEST_KILL_AT names `step`, the process kills itself with
// SIGKILL there (steps: "learner", "staged", "linked", "switched", "stored").
void Step(const char* step);

class Training {
 public:
  // Waits while another training of `algokey` runs (in this or another process),
  // tidies what an interrupted one left, and opens a fresh staging generation.
  // While the object lives, sealed models written by this thread go there.
  static kova::Result<std::unique_ptr<Training>> Begin(const std::string& algokey);
  // Without a commit the staged files are removed and the old set stays.
  ~Training();
  Training(const Training&) = delete;
  Training& operator=(const Training&) = delete;

  // Where a file of this training (e.g. the test results) is written, and the
  // folder that holds them.
  std::string Staged(const std::string& name) const;
  std::string Folder() const;

  // Writes the description file, makes the staged files the key's set, stores
  // the record in the registry and, for deploy mode 1, copies the model into
  // ./deploy. On an error the key keeps its old set.
  kova::Status Commit(const std::string& json, const std::string& model_key, int deploy);

 private:
  Training(std::string algokey, int lock_fd, int generation);

  std::string algokey_;
  int lock_fd_;
  int generation_;
  bool committed_ = false;
  std::optional<encryption::StageModels> staging_;
};

// The number of versions kept per key (KOVA_MODEL_VERSIONS, default 5, at least 1).
inline constexpr const char* kKeptVersionsEnv = "KOVA_MODEL_VERSIONS";
inline constexpr int kDefaultKeptVersions = 5;
int KeptVersions();

struct Version {
  int number = 0;
  bool current = false;
  std::string description;  // the description file's text
};

// The key's versions, oldest first; empty for a model written before versions.
std::vector<Version> Versions(const std::string& algokey);

// The key's current version; none for a model written before versions.
std::optional<int> CurrentVersion(const std::string& algokey);

// Makes version `number` the key's set for every route, in one step, and stores
// its record in the registry. kNotFound when the key has no such version,
// kFailedPrecondition while a training of the key runs.
kova::Status Promote(const std::string& algokey, int number);

// At start: finishes or discards what interrupted trainings left, for every key
// that no running training holds, and removes half-written temporary files.
void RecoverAll();

}  // namespace modelset
