/*
 * Turns the two program-based regression learners into rows the driver can run, and turns their
 * sealed models back into readable formulas. Each Fit unpacks the request and passes it to its
 * training function, Run or RunBoosting, while prediction and explanation come from a shared base
 * class that takes the suffix from the learner's own role. Explain reads the sealed JSON, branches
 * on its flavor and gives each formula twice, as trained and simplified, with input names in place
 * of x0, x1 and so on.
 */
#include "symreg/program_learners.h"

#include <cctype>

#include "engine/symreg/meta/boosting.h"
#include "engine/symreg/program.h"
#include "symreg/adaptor.h"

namespace symreg {
namespace {

using kova::json::Json;

constexpr const char* kProgramsSuffix = "_jsongp";
constexpr const char* kBoostingSuffix = "_jsongb";

// An index beyond the given names keeps its x form, so a short or empty list still gives a
// readable formula: with inputs {"a"}, 0 gives "a" and 2 gives "x2".
std::string InputName(const std::vector<std::string>& inputs, size_t i) {
  return i < inputs.size() ? inputs[i] : "x" + std::to_string(i);
}

void DescribeProgram(const Program& p, const std::vector<std::string>& inputs, Json& out) {
  out["Formula"] = NameInputs(p.String(), inputs);
  // A program without an Op has nothing to simplify, so its Simplified text is empty and the null
  // is not followed.
  out["Simplified"] = p.Op ? NameInputs(op::Simplify(p.Op)->String(), inputs) : "";
}

// Both program learners seal the same envelope: its "flavor" says which model it holds.
kova::Status DescribeSealedProgram(const std::string& path, const std::vector<std::string>& inputs,
                                   Json& out) {
  auto j = base::ReadSealedJson(path);
  if (!j.ok()) return j.error();
  // A missing flavor matches neither branch below and ends in the unknown-flavor error.
  const std::string flavor = j->value("flavor", "");
  const Json stored = j->contains("model") ? (*j)["model"] : Json();
  if (flavor == "vanilla") {
    Program p;
    if (auto st = p.UnmarshalJSON(stored); !st.ok()) return st;
    out["Kind"] = "program";
    DescribeProgram(p, inputs, out);
    return kova::Status::Ok();
  }
  if (flavor == "boosting") {
    meta::GradientBoosting gb;
    if (auto st = gb.UnmarshalJSON(stored); !st.ok()) return st;
    out["Kind"] = "boosting";
    // The sum the model predicts: the mean, then each round's program times its step.
    std::string formula = kova::json::FormatNumber(gb.YMean);
    std::string simplified = formula;
    for (size_t i = 0; i < gb.Programs.size(); ++i) {
      // A round with no recorded step counts as step 1: with a LearningRate of 0.1, a step of 2
      // gives weight 0.2 and a missing step gives 0.1.
      const double w = gb.LearningRate * (i < gb.Steps.size() ? gb.Steps[i] : 1.0);
      const auto& p = gb.Programs[i];
      const std::string w_text = kova::json::FormatNumber(w);
      formula += " + " + w_text + "*(" + NameInputs(p.String(), inputs) + ")";
      // A round without an Op adds its term to Formula but none to Simplified.
      if (p.Op) {
        simplified +=
            " + " + w_text + "*(" + NameInputs(op::Simplify(p.Op)->String(), inputs) + ")";
      }
    }
    out["Formula"] = formula;
    out["Simplified"] = simplified;
    out["Rounds"] = gb.Programs.size();
    return kova::Status::Ok();
  }
  return kova::MakeError("unknown program flavor \"" + flavor + "\"");
}

// What the two program learners share: prediction and explanation of the envelope.
class ProgramKind : public base::Learner {
 public:
  using base::Learner::Learner;
  std::vector<base::ModelKind> Kinds() const override {
    // Role must find a regression role here, so a class derived from this one has to declare
    // .regression, as both below do.
    return {{Role(base::Task::kRegression)->suffix, Predict, OpenPredictor,
             base::AnswerKind::kPrediction, "sarvopredict Predict error - ", OpenShared, false}};
  }
  kova::Status Explain(const std::string& path, const std::vector<std::string>& inputs,
                       Json& out) const override {
    return DescribeSealedProgram(path, inputs, out);
  }
};

class Programs final : public ProgramKind {
 public:
  Programs()
      : ProgramKind({.name = "programs",
                     .regression = base::TaskRole{.suffix = kProgramsSuffix,
                                                  .choice_rank = 0,
                                                  .skip_context = "Runallxp Skipping SYMREG - ",
                                                  .skip_context_streaming = "Runallxp Skipping SYMREG - ",
                                                  .simple_when_streaming = true}}) {}
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    return Run(q.data.XCols, q.data.YTrain, q.data.XTestCols, q.data.YTest, q.filename, q.depvar,
               q.modelruns, q.totruns, q.dosimple, q.context);
  }
};

class Boosting final : public ProgramKind {
 public:
  // Streaming trainings leave this learner out, so it needs no streaming skip text. Rank 1 puts it
  // behind the programs learner on ties.
  Boosting()
      : ProgramKind({.name = "boosting",
                     .regression = base::TaskRole{.suffix = kBoostingSuffix,
                                                  .choice_rank = 1,
                                                  .skip_context = "Runallxp Skipping XGB - ",
                                                  .streaming = false}}) {}
  // Takes mrun2 where the programs learner takes dosimple; the driver sets it so that progress
  // lines number on from the learner before.
  base::TrainResult Fit(const base::TrainRequest& q) const override {
    return RunBoosting(q.data.XCols, q.data.YTrain, q.data.XTestCols, q.data.YTest, q.filename,
                       q.depvar, q.modelruns, q.totruns, q.mrun2, q.context);
  }
};

}  // namespace

// Makes one pass from left to right and never rescans what it has inserted, so an input that is
// itself called "x1" is not replaced a second time. With inputs {"a", "b"}, "x1*x0" becomes "b*a".
std::string NameInputs(const std::string& formula, const std::vector<std::string>& inputs) {
  std::string out;
  for (size_t i = 0; i < formula.size();) {
    // An x counts as a variable when a digit follows and no letter or digit comes before: the x in
    // "max0" is copied as it is, the one in "(x0" is replaced.
    const bool starts = formula[i] == 'x' && i + 1 < formula.size() &&
                        std::isdigit(static_cast<unsigned char>(formula[i + 1])) &&
                        (i == 0 || !std::isalnum(static_cast<unsigned char>(formula[i - 1])));
    if (!starts) {
      out += formula[i++];
      continue;
    }
    // Runs to the end of the digits, so "x12" is read as input 12 and not as input 1 followed by a
    // 2.
    size_t j = i + 1;
    while (j < formula.size() && std::isdigit(static_cast<unsigned char>(formula[j]))) ++j;
    out += InputName(inputs, std::stoul(formula.substr(i + 1, j - i - 1)));
    i = j;
  }
  return out;
}

const base::Learner& ProgramsLearner() { return base::TheLearner<Programs>(); }

const base::Learner& BoostingLearner() { return base::TheLearner<Boosting>(); }

}  // namespace symreg
