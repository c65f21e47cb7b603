// Training under a fixed random stream on a given number of training threads, for
// tests that hold runs made at once against runs made in turn.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/learner_pool.h"
#include "common/log.h"
#include "common/random.h"

namespace kovatest {

// Calls `train(context)` with KOVA_TRAINING_THREADS set to `threads` and the
// context's random streams seeded with `seed`, and answers what it returns; `lines` gets the
// console lines it printed, raw progress lines left out (they hold times).
template <typename Train>
auto TrainSeeded(const char* threads, uint64_t seed, std::vector<std::string>& lines,
                 Train&& train) {
  ::setenv(base::kTrainingThreadsEnv, threads, 1);
  kova::log::ConsoleRecorder recorder;
  auto result = [&] {
    kova::RandomStreams seeded(seed);
    return train(base::TrainingContext{.random = &seeded});
  }();
  ::unsetenv(base::kTrainingThreadsEnv);
  for (const auto& l : recorder.lines())
    if (!l.raw) lines.push_back(l.text);
  return result;
}

// Calls `train` ("1", then "2" and "3": the thread count) and checks that each count
// gives what one thread gave: a good result of `runs` runs, the same accuracy, runs and
// console lines, and whatever `same_models(at_once, in_turn)` checks of the rest.
template <typename Train, typename SameModels>
void ExpectThreadsChangeNothing(Train&& train, int runs, SameModels&& same_models) {
  const auto in_turn = train("1");
  ASSERT_TRUE(in_turn.result.status.ok()) << in_turn.result.status.message();
  EXPECT_EQ(in_turn.result.runs_done, runs);
  for (const char* threads : {"2", "3"}) {
    SCOPED_TRACE(threads);
    const auto at_once = train(threads);
    ASSERT_TRUE(at_once.result.status.ok()) << at_once.result.status.message();
    EXPECT_EQ(at_once.result.accuracy, in_turn.result.accuracy);
    EXPECT_EQ(at_once.result.runs_done, in_turn.result.runs_done);
    EXPECT_EQ(at_once.lines, in_turn.lines);
    same_models(at_once, in_turn);
  }
}

}  // namespace kovatest
