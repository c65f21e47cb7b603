/*
 * Turns command-line arguments into a learner configuration. ProcessArgs fetches the arguments of
 * the running process; ReadLearnerOptions walks such a list once from left to right, looks up each
 * name in kOptions and parses the value by the kind given there. The caller's depvar and modelruns
 * are the starting values, and a later option overwrites an earlier one. The usage text is built
 * from the same table.
 */
#include <charconv>
#include <string_view>

#include "common/files.h"
#include "lineargradient/lineargradient.h"

namespace lineargradient {
namespace {

enum class Kind { kText, kFlag, kFloat, kInt };

struct Option {
  const char* name;
  Kind kind;
  const char* help;
};

// A row alone does not make a new option work: the switch in ReadLearnerOptions tells options of
// one kind apart by name, and its last branch takes the rest. A further kInt row without its own
// branch would land in Isdeploy, a further kText row in PredictionFileName.
constexpr Option kOptions[] = {
    {"prediction_file_path", Kind::kText, "a prediction csv file"},
    {"print_cost_function", Kind::kFlag, ""},
    {"alpha_value", Kind::kFloat, "gradient step"},
    {"iteration_number", Kind::kInt, "training iteration"},
    {"depvar", Kind::kText, "dependent variable"},
    {"modelruns", Kind::kInt, "model runs"},
    {"isdeploy", Kind::kInt, "deploy to production"},
};

const Option* Find(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

bool ParseFlag(std::string_view s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator sets out first and then returns true; out stays untouched when no
    // spelling matches.
    if (s == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// The whole text must be the number (one leading '+' allowed).
template <typename Number>
bool ParseWhole(std::string_view s, Number& out) {
  // std::from_chars accepts a leading '-' but no '+', so the '+' is removed here. The inner check
  // keeps "+-5" from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: "12x" converts to 12 without an error but stops before the x.
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseFloat(std::string_view s, double& out) { return ParseWhole(s, out); }

bool ParseInt(std::string_view s, int& out) { return ParseWhole(s, out); }

}  // namespace

std::string LearnerOptionsUsage() {
  std::string out;
  for (const auto& o : kOptions) {
    out += std::string("  -") + o.name + "\t" + o.help + "\n";
  }
  return out;
}

kova::Result<learn::LearnConfiguration> ReadLearnerOptions(const std::vector<std::string>& args,
                                                           const std::string& depvar,
                                                           int modelruns) {
  learn::LearnConfiguration c;
  c.Depvar = depvar;
  c.Modelruns = modelruns;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is not an option
    if (a == "--") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return kova::MakeError("bad option syntax: " + std::string(a));
    }
    std::string_view value;
    bool has_value = false;
    // Split at the first '=', so "-depvar=a=b" gives the value "a=b". An empty value after '='
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      return kova::MakeError("learner options:\n" + LearnerOptionsUsage());
    }
    const Option* opt = Find(name);
    // Only the name is passed over. In "-other 5 -modelruns 3" the 5 is looked at next and, not
    // being an option, ends the reading.
    if (opt == nullptr) continue;  // someone else's option
    // A flag takes a value only through '='; the next argument is never consumed for it.
    if (opt->kind == Kind::kFlag && !has_value) {
      c.PrintCostFunction = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return kova::MakeError("option needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it starts with, so "-alpha_value -0.5" reads as -0.5.
      value = args[++i];
    }
    const std::string bad =
        "invalid value \"" + std::string(value) + "\" for option -" + std::string(name);
    switch (opt->kind) {
      case Kind::kFlag:
        if (!ParseFlag(value, c.PrintCostFunction)) return kova::MakeError(bad);
        break;
      case Kind::kFloat:
        if (!ParseFloat(value, c.Alpha)) return kova::MakeError(bad);
        break;
      case Kind::kInt: {
        int v = 0;
        if (!ParseInt(value, v)) return kova::MakeError(bad);
        if (name == "iteration_number")
          c.NumberIteration = v;
        else if (name == "modelruns")
          c.Modelruns = v;
        else
          c.Isdeploy = v;
        break;
      }
      case Kind::kText:
        if (name == "depvar")
          c.Depvar = std::string(value);
        else
          c.PredictionFileName = std::string(value);
        break;
    }
  }
  return c;
}

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args;
  // Linux lists the arguments here, each ended by a zero byte. If the file cannot be read the list
  // is empty, and the options keep their starting values.
  auto raw = kova::files::ReadFile("/proc/self/cmdline");
  if (!raw.ok()) return args;
  const std::string& s = raw.value();
  std::size_t start = 0;
  bool first = true;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    // The first entry is the program name. Empty arguments are kept as empty strings: "p", "",
    // "-h" gives "" and "-h".
    if (!first) args.emplace_back(s.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return args;
}

}  // namespace lineargradient
