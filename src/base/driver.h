// What the two training drivers return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/learner.h"
#include "common/result.h"

namespace base {

struct DriverResult {
  kova::Status status;     // on error the texts are empty
  std::string json;        // the model information record, indented JSON
  std::string algokey;
  std::string model_key;
  // How the choice was made: the metric's name and every learner that succeeded,
  // in run order, with its scores.
  std::string metric{};
  std::vector<TrainResult> learners{};
};

// A positive whole-number setting from the environment; `fallback` when it is
// unset or not one.
uint64_t PositiveSetting(const char* name, uint64_t fallback);

// Setting: the largest number of model runs a training accepts.
inline constexpr const char* kMaxModelrunsEnv = "KOVA_MAX_MODELRUNS";
inline constexpr int kDefaultMaxModelruns = 1000;
int MaxModelruns();

// Refuses a run count no learner can work with, or more than the setting allows.
kova::Status CheckModelruns(int modelruns);

}  // namespace base
