// A key's set of trained files (sealed models, test results, description file)
// and the one step that replaces it.
//
// Layout under the models folder:
//   .sets/<algokey>/lock       held by the training of that key
//   .sets/<algokey>/<n>/       one generation: every file of one training
//   .sets/<algokey>/current -> <n>
//   <file> -> .sets/<algokey>/current/<file>   for each file of the key
// A training fills generation n+1 out of sight; renaming the "current" link
// switches every file of the key at once. Plain files left by earlier versions
// are hard-linked into a generation first, so they keep loading as before.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

// At start: finishes or discards what interrupted trainings left, for every key
// that no running training holds, and removes half-written temporary files.
void RecoverAll();

}  // namespace modelset
