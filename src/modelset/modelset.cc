/*
 * Keeps each key's files in numbered generation folders and makes one of them live by renaming a
 * single symbolic link. Begin takes the key's lock, repairs what a kill left, adopts plain files
 * and opens a generation above the others; Commit fills it, switches to it and then writes the
 * registry. Promote does the same for a generation that already exists. Both set a pending marker
 * before the switch, and whoever takes the lock next runs Recover first, which uses the markers to
 * finish or discard interrupted work. Paths are relative to the working directory.
 */
#include "modelset/modelset.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "algoutils/deploycopy.h"
#include "common/durable.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "kovdb/kovdb.h"
#include "registry/description.h"

namespace modelset {
namespace {

constexpr const char* kModels = "models";
constexpr const char* kSets = "models/.sets";
constexpr const char* kCurrent = "current";
constexpr const char* kPending = "pending";  // a switched generation whose registry write may be missing
constexpr const char* kKept = "kept";        // a finished generation above a promoted one

// Reads errno, so it must run before any call that could change it; PlaceLink and Lock build the
// text before they unlink or close.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string KeyDir(const std::string& algokey) { return std::string(kSets) + "/" + algokey; }

std::string GenDir(const std::string& algokey, int gen) {
  return KeyDir(algokey) + "/" + std::to_string(gen);
}

// Files that belong to a key: its description file, its test results and its
// sealed models (the key followed by a learner's suffix letters).
bool IsKeyFile(const std::string& algokey, const std::string& name) {
  // At least one character must follow the key. For key "ab", "ab_.info" belongs to it and "ab"
  // alone does not.
  if (name.size() <= algokey.size() || name.compare(0, algokey.size(), algokey) != 0) return false;
  const std::string rest = name.substr(algokey.size());
  return rest == "_.info" || rest == "_predictions.csv" || encryption::IsModelOf(algokey, name);
}

// Sorted as text, so "10" comes before "2"; Generations sorts again by number. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Nine digits at most keep atoi within int. Names such as "lock" and "current" give none, which is
// how callers pick out the generation folders.
std::optional<int> Number(const std::string& name) {
  if (name.empty() || name.size() > 9) return std::nullopt;
  for (unsigned char c : name)
    if (!std::isdigit(c)) return std::nullopt;
  return std::atoi(name.c_str());
}

// None when the link is missing or its target is not a number. readlink adds no terminating zero,
// so its return value bounds the string.
std::optional<int> Current(const std::string& algokey) {
  char buf[64];
  const std::string link = KeyDir(algokey) + "/" + kCurrent;
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return Number(std::string(buf, static_cast<size_t>(n)));
}

std::string DescriptionOf(const std::string& algokey, int gen) {
  return GenDir(algokey, gen) + "/" + algokey + "_.info";
}

// The generations of a key, lowest first.
std::vector<int> Generations(const std::string& algokey) {
  std::vector<int> gens;
  for (const std::string& name : ListDir(KeyDir(algokey)))
    if (auto g = Number(name)) gens.push_back(*g);
  std::sort(gens.begin(), gens.end());
  return gens;
}

// A committed training: it has its description and is, or was, current.
bool IsVersion(const std::string& algokey, int gen, std::optional<int> current) {
  // A folder above the current one may be a staged training or a version that a promotion left
  // there. With 5 current, 7 counts only with the kept marker, while 4 needs just its description.
  // True implies that `current` holds a value.
  if (!current || !kova::files::Exists(DescriptionOf(algokey, gen))) return false;
  return gen <= *current || kova::files::Exists(GenDir(algokey, gen) + "/" + kKept);
}

constexpr const char* kLinkSuffix = ".lnk";

// A link that PlaceLink made and a kill kept from its place.
bool IsHalfLink(const std::string& dir, const std::string& name) {
  const size_t n = std::strlen(kLinkSuffix);
  struct stat st{};
  return name.size() > n && name.compare(name.size() - n, n, kLinkSuffix) == 0 &&
         ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Points `path` at `target` in one step, through a link made next to it.
kova::Status PlaceLink(const std::string& target, const std::string& path) {
  // symlink cannot replace an existing name but rename can, so a reader of `path` finds the old
  // entry or the new one, with no gap between.
  const std::string tmp = path + kLinkSuffix;
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return kova::MakeError(Errno("symlink", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = Errno("rename", path);
    ::unlink(tmp.c_str());
    return kova::MakeError(e);
  }
  return kova::Status::Ok();
}

kova::Status SwitchTo(const std::string& algokey, int gen) {
  // The folder sync follows the rename, so that the switch is on disk before the caller goes on to
  // the registry.
  if (auto st = PlaceLink(std::to_string(gen), KeyDir(algokey) + "/" + kCurrent); !st.ok()) return st;
  return kova::files::SyncDir(KeyDir(algokey));
}

// A second name for a file; a copy where the file system refuses hard links.
kova::Status LinkOrCopy(const std::string& from, const std::string& to) {
  ::unlink(to.c_str());
  // link refuses an existing name, hence the unlink above. Both names share one file afterwards,
  // so a write in place would show in both generations; replace such files by rename.
  if (::link(from.c_str(), to.c_str()) == 0) return kova::Status::Ok();
  auto bytes = kova::files::ReadFile(from);
  if (!bytes) return bytes.error();
  struct stat st{};
  mode_t mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  return kova::files::WriteFileAtomic(to, *bytes, mode);
}

// A failure is only logged; a folder left behind is met again by a later Recover or Prune.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) kova::log::Warn("Training set - remove " + path + ": " + ec.message());
}

// The registry entry as the key's description file in `gen` has it.
kova::Status StoreRecordOf(const std::string& algokey, int gen) {
  // Reads the record from the generation itself, so a process that never saw the training can
  // finish its commit.
  auto json = kova::files::ReadFile(GenDir(algokey, gen) + "/" + algokey + "_.info");
  if (!json) return json.error();
  auto stored = kovdb::Opendb("kova.db", algokey, kovdb::kStoreRecord, *json);
  if (!stored) return stored.error();
  return kova::Status::Ok();
}

// The local deploy copy of a switched generation, when its record asks for one.
void DeployCopyOf(const std::string& algokey, int gen) {
  auto json = kova::files::ReadFile(GenDir(algokey, gen) + "/" + algokey + "_.info");
  if (!json) return;
  kova::json::Json rec;
  if (!kova::json::Parse(*json, rec) || !rec.is_object()) return;
  auto dep = rec.find("Deployed");
  auto algo = rec.find("Algo");
  if (dep == rec.end() || !dep->is_number_integer() || dep->get<int>() != 1) return;
  if (algo == rec.end() || !algo->is_string()) return;
  // The name comes from file content and becomes part of two paths, so it has to pass IsSafeName
  // first.
  const std::string model_key = algo->get<std::string>();
  if (!kova::files::IsSafeName(model_key)) return;
  (void)algoutils::Deploycopy("./models/" + model_key, "./deploy/" + model_key);
}

// Keeps the current generation and the newest versions up to the setting; drops
// the rest. Called with the key's lock held.
void Prune(const std::string& algokey) {
  const std::optional<int> current = Current(algokey);
  if (!current) return;
  int room = KeptVersions() - 1;  // the current one is always kept
  const std::vector<int> gens = Generations(algokey);
  // Newest first. With a setting of 3, versions 1 to 6 and 2 current, room starts at 2: 6 and 5
  // use it up, 4 and 3 are removed, 2 is skipped and 1 is removed. A folder that is no version
  // goes whatever room is left.
  for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
    if (*it == *current) continue;
    if (IsVersion(algokey, *it, current) && room > 0) {
      --room;
      continue;
    }
    RemoveTree(GenDir(algokey, *it));
  }
}

// Finishes a commit or promotion that got past its switch, drops generations
// that never got there and versions beyond the setting.
void Recover(const std::string& algokey) {
  // Needs the key's lock: the staging folder of a running training looks just like an unfinished
  // one.
  const std::string dir = KeyDir(algokey);
  const std::optional<int> current = Current(algokey);
  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    if (IsHalfLink(dir, name)) {
      ::unlink(path.c_str());
      continue;
    }
    auto gen = Number(name);
    if (!gen) continue;
    // Without a current generation every numbered folder goes; Adopt switches before it links
    // files in, so the plain files are still in the models folder. Otherwise, with 3 current and 4
    // marked kept, an unmarked 5 is removed and 4 stays.
    if (!current || (*gen > *current && !kova::files::Exists(path + "/" + kKept))) {
      kova::log::Info("Training set " + algokey + " - removing the unfinished training " + name);
      RemoveTree(path);
    }
  }
  Prune(algokey);
  // The marker here means that the switch happened but the steps after it may not have. They run
  // again from the description file. The marker goes last, and a failed registry write leaves it
  // for the next Recover.
  if (current && kova::files::Exists(GenDir(algokey, *current) + "/" + kPending)) {
    kova::log::Info("Training set " + algokey + " - finishing the interrupted commit of " +
                    std::to_string(*current));
    if (auto st = StoreRecordOf(algokey, *current); !st.ok()) {
      kova::log::Err("Training set " + algokey + " - registry write failed: " + st.message());
      return;
    }
    DeployCopyOf(algokey, *current);
    ::unlink((GenDir(algokey, *current) + "/" + kPending).c_str());
    (void)kova::files::SyncDir(GenDir(algokey, *current));
  }
  (void)kova::files::SyncDir(dir);
}

// Makes sure the key has a current generation and that every plain file of the
// key in the models folder (written by an earlier version, or a promoted twin)
// lives in it, with a link in its place.
kova::Status Adopt(const std::string& algokey) {
  std::optional<int> current = Current(algokey);
  if (!current) {
    // mkdir fails on an existing name, so this goes above each number still there: leftovers 0 and
    // 2 give 3, none gives 0.
    current = 0;
    for (const std::string& name : ListDir(KeyDir(algokey)))
      if (auto g = Number(name)) current = std::max(*current, *g + 1);
    const std::string gen = GenDir(algokey, *current);
    if (::mkdir(gen.c_str(), 0700) != 0) return kova::MakeError(Errno("mkdir", gen));
    if (auto st = SwitchTo(algokey, *current); !st.ok()) return st;
  }
  const std::string gen = GenDir(algokey, *current);
  bool adopted = false;
  // First pass: gives every plain file a second name in the current generation. The originals stay
  // in place until that folder is synced, so a kill in here loses nothing and the next call starts
  // over.
  for (const std::string& name : ListDir(kModels)) {
    if (!IsKeyFile(algokey, name)) continue;
    const std::string path = std::string(kModels) + "/" + name;
    struct stat st{};
    // lstat does not follow links, so a name that already is a link is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto s = LinkOrCopy(path, gen + "/" + name); !s.ok()) return s;
    adopted = true;
  }
  if (!adopted) return kova::Status::Ok();
  if (auto st = kova::files::SyncDir(gen); !st.ok()) return st;
  // Second pass: swaps the plain files for links, now that the same bytes can be reached through
  // "current". A kill halfway leaves a mix that still opens, and the next call adopts the rest.
  for (const std::string& name : ListDir(gen)) {
    if (!IsKeyFile(algokey, name)) continue;
    const std::string path = std::string(kModels) + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto s = PlaceLink(".sets/" + algokey + "/" + kCurrent + "/" + name, path); !s.ok()) return s;
  }
  return kova::files::SyncDir(kModels);
}

// Every file of the key's generation `gen` gets its link, pointing through "current".
kova::Status LinkAll(const std::string& algokey, int gen) {
  for (const std::string& name : ListDir(GenDir(algokey, gen))) {
    if (!IsKeyFile(algokey, name)) continue;
    const std::string path = std::string(kModels) + "/" + name;
    // Relative to the models folder and through "current" rather than a number, so existing links
    // stay right across switches and only new names need work. A name that the current set lacks
    // dangles until the caller switches.
    const std::string target = ".sets/" + algokey + "/" + kCurrent + "/" + name;
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) continue;
    if (auto st = PlaceLink(target, path); !st.ok()) return st;
  }
  return kova::files::SyncDir(kModels);
}

// Waits for the key's lock; `wait` false answers -1 at once when it is held.
kova::Result<int> Lock(const std::string& algokey, bool wait) {
  const std::string path = KeyDir(algokey) + "/lock";
  // flock belongs to this open of the file, so two threads of one process exclude each other too.
  // The kernel drops the lock when the process dies.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kova::MakeError(Errno("open", path));
  // Tries without blocking first, so that the message below appears only when there is something
  // to wait for.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno == EWOULDBLOCK && wait) {
    kova::log::Info("Training set " + algokey + " - waiting for the running training of this key");
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
  }
  std::string e = Errno("lock", path);
  ::close(fd);
  if (!wait) return -1;
  return kova::MakeError(e);
}

kova::Status EnsureKeyDir(const std::string& algokey) {
  for (const std::string& dir : {std::string(kModels), std::string(kSets), KeyDir(algokey)}) {
    if (::mkdir(dir.c_str(), dir == kModels ? 0755 : 0700) != 0 && errno != EEXIST)
      return kova::MakeError(Errno("mkdir", dir));
  }
  return kova::Status::Ok();
}

// A temporary file of an atomic write that a killed process left behind.
bool IsLeftoverTemp(const std::string& name) {
  // "a.csv.tmp12_3" matches; "a.tmp" and "a.tmp12" do not. Zero passes as a number, since the test
  // is whether Number gives a value.
  auto pos = name.rfind(".tmp");
  if (pos == std::string::npos) return false;
  const std::string rest = name.substr(pos + 4);
  auto us = rest.find('_');
  return us != std::string::npos && Number(rest.substr(0, us)) && Number(rest.substr(us + 1));
}

}  // namespace

// SIGKILL cannot be caught, so no destructor runs and Recover has to cope with the disk as it is
// at that point.
void Step(const char* step) {
  const char* at = std::getenv("KOVA_TEST_KILL_AT");
  if (at != nullptr && std::strcmp(at, step) == 0) ::raise(SIGKILL);
}

Training::Training(std::string algokey, int lock_fd, int generation)
    : algokey_(std::move(algokey)), lock_fd_(lock_fd), generation_(generation) {
  staging_.emplace(GenDir(algokey_, generation_), algokey_);
}

kova::Result<std::unique_ptr<Training>> Training::Begin(const std::string& algokey) {
  if (auto safe = registry::CheckAlgokey(algokey); !safe.ok()) return safe.error();
  if (auto st = EnsureKeyDir(algokey); !st.ok()) return st.error();
  auto fd = Lock(algokey, true);
  if (!fd) return fd.error();
  // Until a Training owns the descriptor, an error path has to close it, or the key would stay
  // locked while this process lives.
  auto fail = [&](kova::Status st) -> kova::Result<std::unique_ptr<Training>> {
    ::close(*fd);
    return st.error();
  };
  Recover(algokey);
  // Adopt makes sure of a generation, which is what allows back() on the list below. With 3
  // current and 4 to 7 kept, the new number is 8.
  if (auto st = Adopt(algokey); !st.ok()) return fail(st);
  // Above every generation: versions above a promoted one stay.
  const int next = Generations(algokey).back() + 1;
  RemoveTree(GenDir(algokey, next));
  if (::mkdir(GenDir(algokey, next).c_str(), 0700) != 0)
    return fail(kova::MakeError(Errno("mkdir", GenDir(algokey, next))));
  return std::unique_ptr<Training>(new Training(algokey, *fd, next));
}

Training::~Training() {
  // Order matters: sealed models stop going to the folder before it is removed, and the lock is
  // released last, so that no other training meets the folder half gone.
  staging_.reset();
  if (!committed_) RemoveTree(GenDir(algokey_, generation_));
  ::close(lock_fd_);
}

std::string Training::Staged(const std::string& name) const { return Folder() + "/" + name; }

std::string Training::Folder() const { return GenDir(algokey_, generation_); }

kova::Status Training::Commit(const std::string& json, const std::string& model_key, int deploy) {
  Step("staged");
  const std::string gen = GenDir(algokey_, generation_);
  const std::optional<int> old = Current(algokey_);
  if (!old) return kova::MakeError("the training set of " + algokey_ + " has no current generation");
  const std::string old_gen = GenDir(algokey_, *old);

  // Recover takes the registry record from this file, so it has to be in place before the switch.
  if (auto st = kova::files::WriteFileAtomic(Staged(algokey_ + "_.info"), json,
                                             registry::kDescriptionMode);
      !st.ok()) {
    return st;
  }
  // The losers' files of earlier trainings stay, as they did in place.
  for (const std::string& name : ListDir(old_gen)) {
    // Files of this training win. A name found only in the old generation is carried over, since
    // its link in the models folder would otherwise dangle after the switch.
    if (!IsKeyFile(algokey_, name) || kova::files::Exists(Staged(name))) continue;
    if (auto st = LinkOrCopy(old_gen + "/" + name, Staged(name)); !st.ok()) return st;
  }
  // Set while the generation is still out of sight. A kill before the switch leaves a folder that
  // Recover deletes; a kill after it leaves the marker in the current generation, and Recover
  // finishes the commit.
  if (auto st = kova::files::WriteFileAtomic(Staged(kPending), "", 0600); !st.ok()) return st;

  if (auto st = LinkAll(algokey_, generation_); !st.ok()) return st;
  Step("linked");

  if (auto st = SwitchTo(algokey_, generation_); !st.ok()) return st;
  // The folder is live now and the destructor must not remove it. The flag is cleared again only
  // once the link is back on the old generation.
  committed_ = true;
  Step("switched");

  if (auto stored = kovdb::Opendb("kova.db", algokey_, kovdb::kStoreRecord, json); !stored) {
    // Back to the old set: the registry still describes it.
    if (SwitchTo(algokey_, *old).ok()) {
      committed_ = false;
    } else {
      kova::log::Err("Training set " + algokey_ + " - cannot return to the old set");
    }
    return kova::MakeError("registry write failed: " + stored.message());
  }
  Step("stored");
  // The source path leads through "current", so the copy comes after the switch. Its failure does
  // not fail the commit, and the marker is removed after it, so a kill during the copy repeats it.
  if (deploy == 1) (void)algoutils::Deploycopy("./models/" + model_key, "./deploy/" + model_key);
  ::unlink(Staged(kPending).c_str());
  (void)kova::files::SyncDir(gen);
  // Last, because until the registry write succeeds the old generation is the way back.
  Prune(algokey_);
  return kova::Status::Ok();
}

int KeptVersions() {
  const char* v = std::getenv(kKeptVersionsEnv);
  if (v == nullptr || *v == '\0') return kDefaultKeptVersions;
  char* end = nullptr;
  // The whole text must be a number from 1 to 1000000: "7" gives 7, while "7x", "0" and "-2" give
  // the default. A number too large for long comes back as the greatest long and fails the upper
  // bound.
  const long n = std::strtol(v, &end, 10);
  return *end == '\0' && n >= 1 && n <= 1000000 ? static_cast<int>(n) : kDefaultKeptVersions;
}

std::optional<int> CurrentVersion(const std::string& algokey) {
  if (!registry::CheckAlgokey(algokey).ok()) return std::nullopt;
  return Current(algokey);
}

std::vector<Version> Versions(const std::string& algokey) {
  std::vector<Version> out;
  if (!registry::CheckAlgokey(algokey).ok()) return out;
  const std::optional<int> current = Current(algokey);
  // Runs without the key's lock, so a training may prune meanwhile. IsVersion is true only with a
  // current generation, which makes the dereference below valid.
  for (int gen : Generations(algokey)) {
    if (!IsVersion(algokey, gen, current)) continue;
    auto text = kova::files::ReadFile(DescriptionOf(algokey, gen));
    if (!text) continue;  // pruned while listed
    out.push_back(Version{gen, gen == *current, *text});
  }
  return out;
}

kova::Status Promote(const std::string& algokey, int number) {
  if (auto safe = registry::CheckAlgokey(algokey); !safe.ok()) return safe;
  // Asked before Lock, whose open would fail in a missing folder with an error other than
  // kNotFound.
  if (!kova::files::Exists(KeyDir(algokey))) {
    return kova::MakeError(kova::ErrorCode::kNotFound, "model " + algokey + " has no versions");
  }
  auto fd = Lock(algokey, false);
  if (!fd) return fd.error();
  if (*fd < 0) {
    return kova::MakeError(kova::ErrorCode::kFailedPrecondition,
                           "a training of model " + algokey + " is running");
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{*fd};
  // May delete folders, so the version is looked up only afterwards.
  Recover(algokey);
  const std::optional<int> old = Current(algokey);
  if (!IsVersion(algokey, number, old)) {
    return kova::MakeError(kova::ErrorCode::kNotFound,
                           "model " + algokey + " has no version " + std::to_string(number));
  }
  if (number == *old) return kova::Status::Ok();
  // The versions above the promoted one are finished: say so before they are.
  for (int gen : Generations(algokey)) {
    // With 7 current and 5 promoted, 6 and 7 get the marker. Without it, a Recover that found 5
    // current would delete both as unfinished trainings. At or below the current number the marker
    // has no effect.
    if (gen <= number || !IsVersion(algokey, gen, old)) continue;
    if (auto st = kova::files::WriteFileAtomic(GenDir(algokey, gen) + "/" + kKept, "", 0600); !st.ok()) return st;
  }
  const std::string gen = GenDir(algokey, number);
  if (auto st = kova::files::WriteFileAtomic(gen + "/" + kPending, "", 0600); !st.ok()) return st;
  if (auto st = LinkAll(algokey, number); !st.ok()) return st;
  if (auto st = SwitchTo(algokey, number); !st.ok()) return st;
  Step("promoted");
  if (auto st = StoreRecordOf(algokey, number); !st.ok()) {
    // Back to the old set: the registry still describes it.
    if (!SwitchTo(algokey, *old).ok()) kova::log::Err("Training set " + algokey + " - cannot return to the old set");
    ::unlink((gen + "/" + kPending).c_str());
    return kova::MakeError("registry write failed: " + st.message());
  }
  // The promoted version's own record decides whether a deploy copy is made.
  DeployCopyOf(algokey, number);
  ::unlink((gen + "/" + kPending).c_str());
  (void)kova::files::SyncDir(gen);
  kova::log::Info("Training set " + algokey + " - version " + std::to_string(number) + " is current");
  return kova::Status::Ok();
}

void RecoverAll() {
  for (const std::string& folder : {std::string(kModels), std::string("deploy")}) {
    for (const std::string& name : ListDir(folder)) {
      if (IsLeftoverTemp(name) || IsHalfLink(folder, name)) ::unlink((folder + "/" + name).c_str());
    }
  }
  for (const std::string& algokey : ListDir(kSets)) {
    if (!kova::files::IsSafeName(algokey) || !registry::CheckAlgokey(algokey).ok()) continue;
    // Does not wait, so startup is not held up by a running training, which ran Recover itself
    // when it began.
    auto fd = Lock(algokey, false);
    if (!fd) {
      kova::log::Warn("Training set " + algokey + " - " + fd.message());
      continue;
    }
    if (*fd < 0) continue;  // a training of this key is running
    Recover(algokey);
    ::close(*fd);
  }
}

}  // namespace modelset
