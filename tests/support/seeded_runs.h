// Training under a fixed random stream on a given number of training threads, for
// tests that hold runs made at once against runs made in turn.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/learner_pool.h"
#include "common/log.h"
#include "common/random.h"

namespace kovatest {

// Calls `train` with KOVA_TRAINING_THREADS set to `threads` and the calling thread's
// random stream seeded with `seed`, and answers what it returns; `lines` gets the
// console lines it printed, raw progress lines left out (they hold times).
template <typename Train>
auto TrainSeeded(const char* threads, uint64_t seed, std::vector<std::string>& lines,
                 Train&& train) {
  ::setenv(base::kTrainingThreadsEnv, threads, 1);
  kova::log::ConsoleRecorder recorder;
  auto result = [&] {
    kova::RandomScope seeded(seed);
    return train();
  }();
  ::unsetenv(base::kTrainingThreadsEnv);
  for (const auto& l : recorder.lines())
    if (!l.raw) lines.push_back(l.text);
  return result;
}

}  // namespace kovatest
