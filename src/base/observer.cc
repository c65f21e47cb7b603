#include "base/observer.h"

namespace base {
namespace {

thread_local TrainingObserver* current = nullptr;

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

bool CancelRequested() { return current != nullptr && current->CancelRequested(); }

kova::Error CancelledError() { return kova::MakeError(kCancelled); }

bool IsCancelled(const kova::Status& status) {
  return !status.ok() && status.message() == kCancelled;
}

}  // namespace base
