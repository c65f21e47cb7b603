// What the JSON API and the command line share: models as they are listed, a
// model's export, and a training request read from JSON and run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/driver.h"
#include "base/learner.h"
#include "common/json.h"
#include "common/result.h"
#include "jobs/jobs.h"
#include "learning/pipeline.h"
#include "metrics/metrics.h"

namespace service {

// The model's inputs in the order its rows take them: "Fieldnames" minus the row identifier.
std::vector<std::string> InputsOf(const std::string& fieldnames);

bool IsClassifier(const base::ModelKind& kind);

// A text member of `j`; empty when missing or not a text.
std::string Text(const kova::json::Json& j, const char* key);

// The current version; 0 for a model written before versions.
int VersionOf(const std::string& name);

// A model as the list shows it, from its description file; empty when it has none.
std::optional<kova::json::Json> ModelSummary(const std::string& name);

// Every key the registry holds (models, optimiser results, settings).
std::vector<std::string> RegistryNames();

// Every model with a description file, in the registry's order.
kova::json::Json ListModels();

struct Exported {
  std::string body;
  std::string content_type;
};

// The model (or its training's candidate `candidate`, when given) in `format`.
// kNotFound for no such model or candidate; kInvalidArgument for a format the
// model cannot take, naming those it can.
kova::Result<Exported> ExportModel(const std::string& name, const std::string& format,
                                   const std::string& candidate);

// A training as "/api/v1/trainings" takes it: the "/training" keys plus "name".
struct TrainingRequest {
  learning::TrainingPlan plan;
  std::string name;  // the model's name, given or derived from the file
  bool classify = false;
  std::optional<base::TimeBudget> budget;
  std::optional<uint64_t> seed;
};

// The request from a JSON object; the error says which member is wrong.
kova::Result<TrainingRequest> ReadTrainingRequest(const kova::json::Json& body);

// Trains on the calling thread, reporting to `job` (and to `counters` when given).
// `committed` runs once the training has ended, before the job shows it.
base::DriverResult RunTraining(const TrainingRequest& request, const std::shared_ptr<jobs::Job>& job,
                               metrics::Trainings* counters,
                               const std::function<void(const base::DriverResult&)>& committed = {});

}  // namespace service
