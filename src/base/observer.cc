#include "base/observer.h"

#include <algorithm>

namespace base {
namespace {

thread_local TrainingObserver* current = nullptr;
thread_local const TimeBudget* current_budget = nullptr;

constexpr const char* kCancelled = "cancelled: the training was stopped on request";

}  // namespace

ObserverScope::ObserverScope(TrainingObserver* observer) : previous_(current) {
  current = observer;
}

ObserverScope::~ObserverScope() { current = previous_; }

TrainingObserver* CurrentObserver() { return current; }

bool RunBoundary(int run, int runs) {
  if (current == nullptr) return false;
  if (current->CancelRequested()) return true;
  current->RunStarted(run, runs);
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
  const double busy = static_cast<double>(
      std::min<size_t>(learners_left, static_cast<size_t>(std::max(threads, 1))));
  const std::chrono::duration<double> left = deadline - now;
  const auto share = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      left * busy / static_cast<double>(learners_left));
  return TimeBudget{std::min(deadline, now + share), clock};
}

BudgetScope::BudgetScope(const TimeBudget* budget) : previous_(current_budget) {
  current_budget = budget;
}

BudgetScope::~BudgetScope() { current_budget = previous_; }

const TimeBudget* CurrentBudget() { return current_budget; }

bool BudgetSpent(int run) {
  return run > 1 && current_budget != nullptr && current_budget->Spent();
}

bool BudgetOver() { return current_budget != nullptr && current_budget->Spent(); }

bool BudgetSpent(int sub_model, int per_run) {
  return per_run > 0 && (sub_model - 1) % per_run == 0 && BudgetSpent((sub_model - 1) / per_run + 1);
}

int RunsOf(size_t sub_models, int per_run) {
  return per_run > 0 ? static_cast<int>((sub_models + per_run - 1) / per_run) : 0;
}

bool CancelRequested() { return current != nullptr && current->CancelRequested(); }

kova::Error CancelledError() { return kova::MakeError(kova::ErrorCode::kCancelled, kCancelled); }

bool IsCancelled(const kova::Status& status) {
  return status.code() == kova::ErrorCode::kCancelled;
}

}  // namespace base
