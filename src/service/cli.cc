// "kova train", "kova models" and "kova export": the JSON API's work on a working
// folder, without a server. They use the same store as a running service (its
// locks and single-step commits), so both may work on one folder at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <algorithm>
#include <map>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "jobs/jobs.h"
#include "modelset/modelset.h"
#include "service/api_core.h"
#include "service/server.h"

namespace service {
namespace {

using kova::json::Json;

// Returns the usage exit code, so a caller can end with `return Usage(...)`. The text goes to
// standard error, which keeps the result stream for results alone.
int Usage(const std::string& text) {
  std::fputs(("usage: " + text + "\n").c_str(), stderr);
  return kExitUsage;
}

int Failed(const std::string& text) {
  std::fputs(("kova: " + text + "\n").c_str(), stderr);
  return 1;
}

// A write may take only part of the text, so the loop resumes from the byte reached. An error or a
// zero count ends it without telling the caller.
void Write(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Resolves against the folder current at the time of the call, so paths from the command line must
// pass through here before EnterFolder changes it. The file need not exist; on an error the path
// comes back as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// Changes the folder of the whole process: every relative path used afterwards is looked up there.
// An empty `dir` stays where it is, and a log folder that already exists is no error, as mkdir's
// result is ignored.
bool EnterFolder(const std::string& dir) {
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) return false;
  ::mkdir(writelogs::kLogFolder, 0755);
  return true;
}

namespace {

// Options "--key value" (or "--key=value") and flags "--key", after positional words.
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  std::string bad;  // the first option not taken
};

// `valued` names the options that need a value, `flags` those that take none. A flag given a
// value, or a valued option that comes last without one, ends up in `bad` like an unknown key.
// When an option is repeated, the last one wins.
Args ReadArgs(const std::vector<std::string>& args, const std::vector<std::string>& valued,
              const std::vector<std::string>& flags) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "--" and words with a single dash count as positional.
    if (s.rfind("--", 0) != 0 || s == "--") {
      a.words.push_back(s);
      continue;
    }
    std::string key = s.substr(2), value;
    // Splits at the first "=" only: "--name=a=b" gives the key "name" and the value "a=b".
    const auto eq = key.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    if (std::find(flags.begin(), flags.end(), key) != flags.end() && !inline_value) {
      a.options[key] = "1";
    } else if (std::find(valued.begin(), valued.end(), key) != valued.end() &&
               (inline_value || i + 1 < args.size())) {
      // The next argument is taken as the value even when it starts with "--"; the increment keeps
      // it from being read again.
      a.options[key] = inline_value ? value : args[++i];
    } else if (a.bad.empty()) {
      a.bad = s;
    }
  }
  return a;
}

// The training's progress on one terminal line.
void DrawProgress(const jobs::JobView& v, const std::string& name) {
  const double p = v.state == jobs::State::kDone ? 1.0 : jobs::Progress(v.learner_index, v.learner_count, v.run, v.runs);
  constexpr int kWidth = 30;
  // Rounds to the nearest cell: p = 0.42 gives 12.6 + 0.5, cut to 13 of 30, shown as 42%. p must
  // stay within 0 and 1, or one of the two string lengths below would be negative.
  const int filled = static_cast<int>(p * kWidth + 0.5);
  // The carriage return and erase sequence clear the previous drawing, so a shorter line leaves no
  // remains of a longer one.
  std::string line = "\r\033[K" + name + " [" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
  line += std::to_string(static_cast<int>(p * 100 + 0.5)) + "%";
  if (v.learner_count > 0 && v.state == jobs::State::kRunning) {
    line += "  learner " + std::to_string(v.learner_index + 1) + "/" + std::to_string(v.learner_count);
    if (!v.learner.empty()) line += " (" + v.learner + ")";
    line += "  run " + std::to_string(v.run) + "/" + std::to_string(v.runs);
  }
  // A negative `remaining_s` shows no estimate.
  if (v.remaining_s >= 0 && v.state == jobs::State::kRunning) line += "  about " + std::to_string(static_cast<int>(v.remaining_s + 0.5)) + " s left";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The service's log lines (written to standard output, which the commands point
// at standard error) go nowhere.
void QuietLogs() {
  // Only descriptor 1 is redirected, so results must go to an `out_fd` other than that one or they
  // would vanish too. If /dev/null cannot be opened, the logs simply stay visible.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

// Turns the options into the JSON body the API would receive, so ReadTrainingRequest checks both
// alike. The training then runs on a worker thread while this one draws progress, and the result
// is printed as one JSON line.
int Train(const std::vector<std::string>& args, const std::string& dir, int out_fd) {
  const char* usage =
      "kova train FILE TARGET [--name NAME] [--classify] [--metric M] [--runs N] [--learners L]\n"
      "                  [--timebudget S] [--seed S] [--verbose] [--dir FOLDER]";
  Args a = ReadArgs(args, {"name", "metric", "runs", "learners", "timebudget", "seed", "task"},
                    {"classify", "verbose"});
  if (!a.bad.empty() || a.words.size() != 2) {
    if (!a.bad.empty()) std::fputs(("kova train: unknown option " + a.bad + "\n").c_str(), stderr);
    return Usage(usage);
  }
  Json body;
  body["csvfile"] = Absolute(a.words[0]);
  body["depvar"] = a.words[1];
  body["modelruns"] = a.options.count("runs") ? a.options["runs"] : "1";
  if (a.options.count("classify")) body["classify"] = 1;
  // Options not given are left out of the body rather than sent empty, which leaves their defaults
  // to ReadTrainingRequest.
  for (const char* k : {"name", "metric", "learners", "timebudget", "seed", "task"}) {
    if (a.options.count(k)) body[k] = a.options[k];
  }
  auto request = ReadTrainingRequest(body);
  if (!request.ok()) {
    std::fputs(("kova train: " + request.message() + "\n").c_str(), stderr);
    return Usage(usage);
  }
  // Entered only after the request has been accepted, so a wrong option creates no log folder.
  if (!EnterFolder(dir)) return Failed("cannot work in the folder " + dir);
  // A terminal gets a progress line in place of the service's log lines.
  const bool bar = ::isatty(STDERR_FILENO) == 1 && !a.options.count("verbose");
  if (bar) QuietLogs();
  kova::ProcessRandom().Seed(kova::NowNanos());
  jobs::JobRegistry registry;
  auto job = registry.Start(request->classify ? "classification" : "training", request->plan.filename,
                            request->plan.depvar);
  // The only variable both threads touch while the worker runs; `result` and `version` are plain
  // and may be read only after the join.
  std::atomic<bool> finished{false};
  base::DriverResult result;
  std::optional<int> version;
  std::thread worker([&] {
    result = RunTraining(*request, job, nullptr, [&](const base::DriverResult& r) {
      // Read as soon as the training has ended, since another process on the same folder may
      // commit a newer version later. It stays empty after a failure.
      if (r.status.ok()) version = modelset::CurrentVersion(request->name);
    });
    finished = true;
  });
  while (!finished) {
    if (bar) DrawProgress(job->View(), request->name);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  worker.join();
  if (bar) {
    // The loop's last drawing may predate the end by 200 ms, so the final state is drawn once
    // more.
    DrawProgress(job->View(), request->name);
    std::fputs("\n", stderr);
  }
  if (!result.status.ok()) return Failed("training " + request->name + " failed: " + result.status.message());
  Json out;
  out["name"] = result.algokey;
  out["version"] = version.value_or(0);
  out["model"] = result.model_key;
  out["metric"] = result.metric;
  if (auto m = ModelSummary(result.algokey)) out["score"] = (*m)["score"];
  Write(out_fd, kova::json::Dump(out) + "\n");
  return 0;
}

// Texts are returned bare because dump() would put quotes around them; numbers and other values
// use their JSON form.
std::string Cell(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

int Models(const std::vector<std::string>& args, const std::string& dir, int out_fd) {
  Args a = ReadArgs(args, {}, {"json", "verbose"});
  if (!a.bad.empty() || !a.words.empty()) return Usage("kova models [--json] [--verbose] [--dir FOLDER]");
  if (!a.options.count("verbose")) QuietLogs();
  if (!EnterFolder(dir)) return Failed("cannot work in the folder " + dir);
  const Json models = ListModels();
  if (a.options.count("json")) {
    Write(out_fd, kova::json::Dump(Json{{"models", models}}) + "\n");
    return 0;
  }
  const std::vector<std::pair<const char*, const char*>> columns = {
      {"NAME", "name"}, {"VERSION", "version"}, {"TASK", "task"}, {"TARGET", "target"},
      {"MODEL", "model"}, {"SCORE", "score"}, {"CREATED", "created"}};
  std::vector<std::vector<std::string>> rows;
  // The titles are row 0, so they count towards the widths and are printed even when there are no
  // models.
  rows.emplace_back();
  for (const auto& [title, _] : columns) rows.back().push_back(title);
  for (const auto& m : models) {
    rows.emplace_back();
    // A member missing from the summary becomes null and is shown as "-".
    for (const auto& [_, key] : columns) rows.back().push_back(Cell(m.value(key, Json(nullptr))));
  }
  std::vector<size_t> width(columns.size(), 0);
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  std::string text;
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) {
      text += r[c];
      // Pads to the widest cell plus two spaces: "NAME" above a widest "sales" gets 5 - 4 + 2 = 3.
      // The last column gets none, so lines have no trailing blanks.
      if (c + 1 < r.size()) text += std::string(width[c] - r[c].size() + 2, ' ');
    }
    text += '\n';
  }
  Write(out_fd, text);
  return 0;
}

int Export(const std::vector<std::string>& args, const std::string& dir, int out_fd) {
  Args a = ReadArgs(args, {"model", "out"}, {"verbose"});
  if (!a.bad.empty() || a.words.size() != 2) {
    return Usage("kova export NAME FORMAT [--model CANDIDATE] [--out FILE] [--verbose] [--dir FOLDER]");
  }
  if (!a.options.count("verbose")) QuietLogs();
  // Must come before EnterFolder, so that a relative output path means the folder the user called
  // from.
  if (a.options.count("out")) a.options["out"] = Absolute(a.options["out"]);
  if (!EnterFolder(dir)) return Failed("cannot work in the folder " + dir);
  auto exported = ExportModel(a.words[0], a.words[1], a.options.count("model") ? a.options["model"] : "");
  if (!exported.ok()) return Failed(exported.message());
  if (a.options.count("out")) {
    // The file gets the body byte for byte; only the stream output below may gain a final newline.
    if (auto st = kova::files::WriteFileAtomic(a.options["out"], exported->body, 0644); !st.ok()) {
      return Failed(st.message());
    }
    return 0;
  }
  Write(out_fd, exported->body);
  // The emptiness test must come first, as back() on an empty string is undefined.
  if (!exported->body.empty() && exported->body.back() != '\n') Write(out_fd, "\n");
  return 0;
}

}  // namespace

// "predict" counts as a command here, but RunCommand has no branch for it and would answer with
// the usage line, so the caller has to take it first.
bool IsCommand(const std::string& word) {
  return word == "predict" || word == "train" || word == "models" || word == "export";
}

// The result is the process's exit status. `dir` comes separately: no command's option list has
// "dir", so one left in `args` would be refused.
int RunCommand(const std::string& command, const std::vector<std::string>& args, const std::string& dir,
               int out_fd) {
  if (command == "train") return Train(args, dir, out_fd);
  if (command == "models") return Models(args, dir, out_fd);
  if (command == "export") return Export(args, dir, out_fd);
  return Usage("kova train|models|export|predict ... (kova help)");
}

}  // namespace service
