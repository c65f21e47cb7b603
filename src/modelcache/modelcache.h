// Sealed models kept open between requests, and the description-file lookup in
// front of them. A file is used from memory only while its identity (device,
// inode, size, modification and change times) is the one it had when it was read,
// so a training, deploy or copy that replaces it is seen at the next request.
// Answers and errors are those of opening the file each time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/columns.h"
#include "base/learner.h"
#include "common/log.h"
#include "common/result.h"
#include "modelcache/lru.h"

namespace modelcache {

// MiB of memory for opened models; 0 turns both caches off.
inline constexpr const char* kCacheSettingEnv = "KOVA_MODEL_CACHE_MB";
inline constexpr size_t kDefaultCacheMb = 256;
// Description lookups are small; they get a fixed share of their own.
inline constexpr size_t kDescriptionBudget = 4u << 20;

// The budget in bytes from the setting; the default when it is unset or not a
// whole number.
size_t CacheBudgetFromEnv();

// What an opened model is charged: its parsed form takes a few times the sealed text.
size_t ChargeFor(size_t sealed_bytes);

class ModelCache {
 public:
  explicit ModelCache(size_t budget_bytes);

  // What row.predict(model_key, inputdata, usedeploy) answers.
  base::PredictResult Predict(const base::ModelKind& row, const std::string& model_key,
                              const std::string& inputdata, int usedeploy);

  // A predictor for many rows, safe to call from several threads; the error the
  // learner's open gives.
  kova::Result<base::RowPredictor> Open(const base::ModelKind& row,
                                        const std::string& model_key, int usedeploy);

  // The same with every form the learner has for many rows (its own many-row and
  // read-numbers forms when it has them).
  kova::Result<base::SharedModel> OpenShared(const base::ModelKind& row,
                                             const std::string& model_key, int usedeploy);

  CacheStats stats() const { return lru_.stats(); }
  bool enabled() const { return lru_.budget() > 0; }

 private:
  struct Kept {
    base::SharedModel model;
    std::vector<kova::log::ConsoleRecorder::Line> open_lines;  // printed again on reuse
  };
  using Shared = std::shared_ptr<const Kept>;
  // Empty when the file cannot be taken from or put into memory now (the caller
  // then opens it the usual way, with the usual errors).
  std::optional<kova::Result<Shared>> Acquire(const base::ModelKind& row,
                                              const std::string& model_key, int usedeploy);

  IdentityLru<Shared> lru_;
};

// What a prediction by input name needs of a model's description.
struct Description {
  std::string algo;        // the model key, as Algo answers it
  std::string fieldnames;  // "Fieldnames" (the row identifier first)
  int version = 0;         // the key's current version (0: written before versions)
};

class DescriptionCache {
 public:
  explicit DescriptionCache(size_t budget_bytes);

  // What registry::readinfoalgosarvo answers, console lines included.
  kova::Result<std::string> Algo(const std::string& algokey, int usedeploy);

  // The description's "Fieldnames" text (the row identifier first), read through
  // the same kept files; call after Algo, which checks the key.
  kova::Result<std::string> Fieldnames(const std::string& algokey);

  // Algo's answer (console lines included) with "Fieldnames" and the version, from one
  // look at the description file while it keeps its identity (each version's
  // description is a file of its own, so a promotion is a new identity).
  kova::Result<Description> Describe(const std::string& algokey);
  // The description's input schema (an addition), null for a model without one: its
  // predictions send the inputs as the file held them. Kept parsed while the file keeps
  // its identity, since every prediction asks. Call after Algo.
  kova::Result<std::shared_ptr<const base::InputSchema>> Schema(const std::string& algokey);
  // The description's two class labels as written (an addition), class 0 first; empty
  // for a 0/1 classifier, a regression or a description without them.
  std::vector<std::string> Classes(const std::string& algokey);

  CacheStats stats() const { return lru_.stats(); }

 private:
  kova::Result<std::string> Member(
      IdentityLru<std::string>& lru, const std::string& algokey, const char* member,
      const std::function<kova::Result<std::string>(const std::string&)>& read);
  IdentityLru<std::string> lru_;
  IdentityLru<Description> described_;
  // The added members every prediction asks for, apart so the counters keep their meaning.
  IdentityLru<std::string> members_;
  IdentityLru<std::shared_ptr<const base::InputSchema>> schemas_;
};

// Both caches, sized from the setting.
struct Caches {
  Caches() : Caches(CacheBudgetFromEnv()) {}
  explicit Caches(size_t model_budget)
      : models(model_budget), descriptions(model_budget > 0 ? kDescriptionBudget : 0) {}
  ModelCache models;
  DescriptionCache descriptions;
};

}  // namespace modelcache
