/*
 * Keeps opened models and description texts in memory, found by path and file identity, and reads
 * the file when nothing usable is kept. Predict, Open and OpenShared go through Acquire, which
 * gives a kept entry, an error, or nothing; on nothing they call the learner's own functions.
 * Reads meant for keeping follow one order: identify the file, look it up, read it, identify it
 * again, and store only when both identities agree. The LRU locks are not held during a read, so
 * two threads that miss together may both read the same file.
 */
#include "modelcache/modelcache.h"

#include <functional>

#include <cerrno>
#include <cstdlib>

#include "store/models_folder.h"
#include "common/files.h"
#include "common/json.h"
#include "encryption/encryption.h"
#include "modelset/modelset.h"
#include "registry/description.h"

namespace modelcache {
namespace {

constexpr size_t kChargeFactor = 4;
// Makes even an empty file cost something, which bounds the number of entries.
constexpr size_t kEntryOverhead = 4096;

// Part of the key that changes when the model passphrase may have: nothing when it
// comes from the environment, else the kept file's identity. Empty optional when
// the kept file is missing (the next open creates it).
std::optional<std::string> PassphraseStamp() {
  // A variable set to empty text counts as unset, and the kept file decides.
  if (const char* env = std::getenv(encryption::kPassphraseEnv); env != nullptr && env[0] != '\0') {
    return std::string("env");
  }
  auto id = Identify(encryption::kPassphraseFile);
  if (!id) return std::nullopt;
  // The colons keep neighbouring numbers apart: without them 1 and 23 would read the same as 12
  // and 3.
  return std::to_string(id->dev) + ":" + std::to_string(id->ino) + ":" +
         std::to_string(id->size) + ":" + std::to_string(id->mtime_ns) + ":" +
         std::to_string(id->ctime_ns);
}

}  // namespace

// Takes the whole text as a decimal number of MiB: "512" gives 536870912 bytes and "0" gives 0,
// while "512MB" stops at the M and leaves the default.
size_t CacheBudgetFromEnv() {
  const char* text = std::getenv(kCacheSettingEnv);
  size_t mb = kDefaultCacheMb;
  if (text != nullptr && text[0] != '\0') {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and wraps the value round, hence the test of the first
    // character. The limit of 2^40 keeps the shift below at less than 2^60, which a 64-bit size_t
    // holds.
    if (*end == '\0' && errno == 0 && text[0] != '-' && v < (1ull << 40)) mb = static_cast<size_t>(v);
  }
  return mb << 20;
}

// A sealed file of 1000000 bytes is charged 4004096, so the default budget of 268435456 bytes
// keeps 67 of them.
size_t ChargeFor(size_t sealed_bytes) { return sealed_bytes * kChargeFactor + kEntryOverhead; }

ModelCache::ModelCache(size_t budget_bytes) : lru_(budget_bytes) {}

// The outer optional and the inner result mean different things: empty sends the caller to the
// learner's uncached functions, while an error comes from an opening already tried and is passed
// on without a second try.
std::optional<kova::Result<ModelCache::Shared>> ModelCache::Acquire(
    const base::ModelKind& row, const std::string& model_key, int usedeploy) {
  // A learner with neither share nor open has nothing that could be kept. The model key is checked
  // before a path is built from it.
  if (!enabled() || (!row.share && !row.open) || !kova::files::IsSafeName(model_key)) {
    return std::nullopt;
  }
  auto stamp = PassphraseStamp();
  if (!stamp) return std::nullopt;
  // Named from the working folder (no getcwd per request); the identity tells
  // files in different folders apart should the folder ever change.
  const std::string path = store::RelativeModelPath(model_key, usedeploy);
  auto id = Identify(path);
  if (!id) return std::nullopt;
  // With the stamp in the key, a model opened under an earlier passphrase file is not found once
  // that file changes. The old entry is not dropped at that moment; it stays until the budget
  // pushes it out.
  const std::string key = path + '\n' + *stamp;
  if (auto kept = lru_.Get(key, *id)) {
    // A hit prints what the first opening printed, then runs the model's own replay if it has one,
    // so the console shows the same lines either way.
    kova::log::Replay((*kept)->open_lines);
    if ((*kept)->model.replay) (*kept)->model.replay();
    return kova::Result<Shared>(*kept);
  }

  auto opened = std::make_shared<Kept>();
  {
    // Lives for this block only, so its lines are copied out before the block ends. A failed
    // opening returns from inside and leaves nothing in the cache.
    kova::log::ConsoleRecorder recorder;
    if (row.share) {
      auto m = row.share(model_key, usedeploy);
      if (!m.ok()) return kova::Result<Shared>(m.error());
      opened->model = std::move(*m);
    } else {
      // Only predict is filled on this path; OpenShared tests the other forms before it wraps
      // them.
      auto p = row.open(model_key, usedeploy);
      if (!p.ok()) return kova::Result<Shared>(p.error());
      opened->model.predict = std::move(*p);
    }
    opened->open_lines = recorder.lines();
  }
  // Kept only when nothing replaced the file while it was read.
  if (Identify(path) == id) lru_.Put(key, *id, opened, ChargeFor(static_cast<size_t>(id->size)));
  // The caller gets the model even when it was not stored, because the file changed or the charge
  // exceeds the budget; the shared pointer then keeps it alive by itself.
  return kova::Result<Shared>(std::move(opened));
}

base::PredictResult ModelCache::Predict(const base::ModelKind& row,
                                        const std::string& model_key,
                                        const std::string& inputdata, int usedeploy) {
  auto got = Acquire(row, model_key, usedeploy);
  if (!got) return row.predict(model_key, inputdata, usedeploy);
  if (!got->ok()) return base::PredictResult{got->error(), -1};
  // The local result holds a share of the entry, so an eviction by another thread cannot free the
  // model during the call.
  return (**got)->model.predict(inputdata);
}

kova::Result<base::RowPredictor> ModelCache::Open(const base::ModelKind& row,
                                                  const std::string& model_key, int usedeploy) {
  auto got = Acquire(row, model_key, usedeploy);
  if (!got) {
    if (row.share) {
      auto m = row.share(model_key, usedeploy);
      if (!m.ok()) return m.error();
      return std::move(m->predict);
    }
    if (row.open) return row.open(model_key, usedeploy);
    // The row is captured by reference and must outlive the predictor; the model key is copied.
    // Errors of this form show up at each prediction, not when it is made.
    return base::RowPredictor([&row, model_key, usedeploy](const std::string& text) {
      return row.predict(model_key, text, usedeploy);
    });
  }
  if (!got->ok()) return got->error();
  // The predictor owns a share of the entry and goes on using that model even after its file is
  // replaced; only a new Open looks at the file again.
  Shared m = **got;
  return base::RowPredictor([m](const std::string& text) { return m->model.predict(text); });
}

kova::Result<base::SharedModel> ModelCache::OpenShared(const base::ModelKind& row,
                                                       const std::string& model_key,
                                                       int usedeploy) {
  auto got = Acquire(row, model_key, usedeploy);
  if (!got) {
    if (row.share) return row.share(model_key, usedeploy);
    base::SharedModel m;
    if (row.open) {
      auto p = row.open(model_key, usedeploy);
      if (!p.ok()) return p.error();
      m.predict = std::move(*p);
      return m;
    }
    // As in Open, the row is held by reference and has to outlive the returned model.
    m.predict = [&row, model_key, usedeploy](const std::string& text) {
      return row.predict(model_key, text, usedeploy);
    };
    return m;
  }
  if (!got->ok()) return got->error();
  // Each form holds the kept entry, so it outlives an eviction while in use.
  Shared kept = **got;
  base::SharedModel m;
  m.predict = [kept](const std::string& text) { return kept->model.predict(text); };
  // The many-row and numeric forms are set only when the kept model has them, so a caller that
  // tests for a form gets the learner's true answer.
  if (kept->model.predict_rows) {
    m.predict_rows = [kept](const std::vector<std::string>& rows) {
      return kept->model.predict_rows(rows);
    };
  }
  if (kept->model.predict_values.predict) {
    m.predict_values.inputs = kept->model.predict_values.inputs;
    m.predict_values.probabilities = kept->model.predict_values.probabilities;
    m.predict_values.predict = [kept](const double* x, std::size_t rows, double* out) {
      kept->model.predict_values.predict(x, rows, out);
    };
  }
  return m;
}

// Each of the four lists gets the whole budget, so a budget of 4 MiB allows up to 16 MiB of
// charges in all.
DescriptionCache::DescriptionCache(size_t budget_bytes)
    : lru_(budget_bytes), described_(budget_bytes), members_(budget_bytes), schemas_(budget_bytes) {}

// The registry does its own lookup and calls back for the file's content; only that read is
// answered from memory. With a budget of 0 it reads for itself.
kova::Result<std::string> DescriptionCache::Algo(const std::string& algokey, int usedeploy) {
  if (lru_.budget() == 0) return registry::readinfoalgosarvo(algokey, usedeploy);
  return registry::readinfoalgosarvo(
      algokey, usedeploy, [this](const std::string& key) -> kova::Result<std::string> {
        // Checked from the working folder; the full path only for a read, whose
        // error lines print it.
        const std::string here = registry::InfoRelativePath(key);
        auto id = Identify(here);
        // An unidentifiable file is still read, so that the read gives its own error.
        if (!id) return registry::ReadAlgo(registry::InfoPath(key));
        if (auto kept = lru_.Get(here, *id)) return *kept;
        auto algo = registry::ReadAlgo(registry::InfoPath(key));
        if (algo.ok() && Identify(here) == id) {
          lru_.Put(here, *id, *algo, here.size() + algo->size() + 128);
        }
        return algo;
      });
}

namespace {

kova::Result<std::string> ReadFieldnames(const std::string& path) {
  auto bytes = kova::files::ReadFile(path);
  if (!bytes) return bytes.error();
  kova::json::Json rec;
  // The tests run left to right, so the member is touched only after the text has parsed, is an
  // object and contains it.
  if (!kova::json::Parse(*bytes, rec) || !rec.is_object() || !rec.contains("Fieldnames") ||
      !rec["Fieldnames"].is_string()) {
    return kova::MakeError("no Fieldnames in " + path);
  }
  return rec["Fieldnames"].get<std::string>();
}

// A member of the record as JSON text; empty when it has none.
kova::Result<std::string> ReadMemberJson(const std::string& path, const char* member) {
  auto bytes = kova::files::ReadFile(path);
  if (!bytes) return bytes.error();
  kova::json::Json rec;
  if (!kova::json::Parse(*bytes, rec) || !rec.is_object()) {
    return kova::MakeError("no record in " + path);
  }
  // A missing member is a success with empty text, so Member keeps that answer too. It cannot be
  // confused with an empty JSON string, which is dumped as two quotation marks.
  if (!rec.contains(member)) return std::string();
  return kova::json::Dump(rec[member]);
}

}  // namespace

// Serves one member's text from the given list, or through the given reader on a miss. Errors are
// not stored, so a failing read is tried again at the next call.
kova::Result<std::string> DescriptionCache::Member(
    IdentityLru<std::string>& lru, const std::string& algokey, const char* member,
    const std::function<kova::Result<std::string>(const std::string&)>& read) {
  const std::string here = registry::InfoRelativePath(algokey);
  auto id = Identify(here);
  if (lru.budget() == 0 || !id) return read(registry::InfoPath(algokey));
  // Kept beside the model key under a key of its own.
  const std::string kept_key = here + "#" + member;
  if (auto kept = lru.Get(kept_key, *id)) return *kept;
  auto value = read(registry::InfoPath(algokey));
  if (value.ok() && Identify(here) == id) {
    lru.Put(kept_key, *id, *value, kept_key.size() + value->size() + 128);
  }
  return value;
}

kova::Result<std::string> DescriptionCache::Fieldnames(const std::string& algokey) {
  return Member(lru_, algokey, "Fieldnames", ReadFieldnames);
}

kova::Result<std::shared_ptr<const base::InputSchema>> DescriptionCache::Schema(const std::string& algokey) {
  const std::string here = registry::InfoRelativePath(algokey);
  const auto id = Identify(here);
  // True only when id has a value, which makes the later uses of *id valid.
  const bool keep = id && schemas_.budget() > 0;
  if (keep) {
    // The kept pointer may itself be null: that is a hit saying the model has no schema, not a
    // miss.
    if (auto kept = schemas_.Get(here, *id)) return *kept;
  }
  auto text = ReadMemberJson(registry::InfoPath(algokey), base::kSchemaMember);
  if (!text.ok()) return text.error();
  std::shared_ptr<const base::InputSchema> schema;
  if (!text->empty()) {
    kova::json::Json j;
    if (!kova::json::Parse(*text, j)) return kova::MakeError("the input schema of " + algokey + " does not read");
    auto parsed = base::InputSchema::FromJson(j);
    if (!parsed.ok()) return parsed.error();
    schema = std::make_shared<const base::InputSchema>(std::move(*parsed));
  }
  if (keep && Identify(here) == id) schemas_.Put(here, *id, schema, here.size() + 2 * text->size() + 128);
  return schema;
}

// The text may come from memory, but it is parsed at each call. A failed read or parse gives an
// empty list, not an error.
std::vector<std::string> DescriptionCache::Classes(const std::string& algokey) {
  auto text = Member(members_, algokey, base::kClassesMember, [](const std::string& path) {
    return ReadMemberJson(path, base::kClassesMember);
  });
  std::vector<std::string> classes;
  kova::json::Json j;
  if (!text.ok() || text->empty() || !kova::json::Parse(*text, j) || !j.is_array()) return classes;
  for (const auto& c : j)
    if (c.is_string()) classes.push_back(c.get<std::string>());
  // Counted after other types are skipped: ["no","yes"] gives both labels, while ["no",1] leaves
  // one and gives none.
  return classes.size() == 2 ? classes : std::vector<std::string>();
}

kova::Result<Description> DescriptionCache::Describe(const std::string& algokey) {
  Description d;
  std::optional<kova::Error> no_fields;
  // The callback fills d and no_fields by reference while the registry's lookup runs, so the text,
  // field names and version come from the same visit.
  auto algo = registry::readinfoalgosarvo(algokey, 0, [&](const std::string& key) -> kova::Result<std::string> {
    const std::string here = registry::InfoRelativePath(key);
    auto id = Identify(here);
    if (id && described_.budget() > 0) {
      if (auto kept = described_.Get(here, *id)) {
        d = *kept;
        return d.algo;
      }
    }
    auto read = registry::ReadAlgo(registry::InfoPath(key));
    if (!read.ok()) return read;
    auto fields = ReadFieldnames(registry::InfoPath(key));
    if (!fields.ok()) {
      // Set aside and not returned here, so the lookup can finish and an error of its own is
      // reported first.
      no_fields = kova::Error{fields.message(), kova::ErrorCode::kNotFound};
      return read;
    }
    d = Description{*read, *fields, modelset::CurrentVersion(key).value_or(0)};
    // Kept only when nothing changed while it was read (a promotion in between is seen).
    if (id && described_.budget() > 0 && Identify(here) == id) {
      described_.Put(here, *id, d, here.size() + d.algo.size() + d.fieldnames.size() + 160);
    }
    return d.algo;
  });
  if (!algo.ok()) return algo.error();
  if (no_fields) return *no_fields;
  return d;
}

}  // namespace modelcache
