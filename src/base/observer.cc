/*
 * Decides whether a learner may start its next run, given a cancel request or a spent time budget,
 * and shares the remaining time among learners yet to start.
 */
#include "base/observer.h"

#include "base/training_context.h"

#include <algorithm>

namespace base {
namespace {

constexpr const char* kCancelled = "cancelled: the training was stopped on request";

}  // namespace

bool TrainingContext::RunBoundary(int run, int runs) const {
  if (observer == nullptr) return false;
  // Asked before the run is announced, so a run that a cancel stops is not reported as started.
  if (observer->CancelRequested()) return true;
  observer->RunStarted(run, runs);
  return false;
}

TimeBudget TimeBudget::From(double seconds, Clock clock) {
  const auto now = clock();
  const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  return TimeBudget{now + span, std::move(clock)};
}

TimeBudget TimeBudget::ShareFor(size_t learners_left, int threads) const {
  const auto now = clock();
  // A share is the deadline itself: a later one given to this budget is not passed on.
  if (learners_left <= 1 || now >= deadline) return TimeBudget{deadline, clock};
  // With 60 s left, 10 learners to start and 4 threads, 4 are busy at once and the share is 60 * 4
  // / 10 = 24 s.
  const double busy = static_cast<double>(
      std::min<size_t>(learners_left, static_cast<size_t>(std::max(threads, 1))));
  const std::chrono::duration<double> left = deadline - now;
  const auto share = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      left * busy / static_cast<double>(learners_left));
  return TimeBudget{std::min(deadline, now + share), clock};
}

bool TrainingContext::BudgetSpent(int run) const {
  return run > 1 && budget != nullptr && budget->Spent();
}

// With `per_run` 3, sub-models 1, 4 and 7 open runs 1, 2 and 3; the test for zero guards the
// modulo.
bool TrainingContext::BudgetSpent(int sub_model, int per_run) const {
  return per_run > 0 && (sub_model - 1) % per_run == 0 && BudgetSpent((sub_model - 1) / per_run + 1);
}

// Rounds up, so a run only begun counts: 7 sub-models at 3 per run give 3.
int RunsOf(size_t sub_models, int per_run) {
  return per_run > 0 ? static_cast<int>((sub_models + per_run - 1) / per_run) : 0;
}

kova::Error CancelledError() { return kova::MakeError(kova::ErrorCode::kCancelled, kCancelled); }

bool IsCancelled(const kova::Status& status) {
  return status.code() == kova::ErrorCode::kCancelled;
}

}  // namespace base
