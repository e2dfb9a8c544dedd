#include "base/external_wait.h"

namespace base {
namespace {

thread_local WaitObserver* t_observer = nullptr;
thread_local int t_depth = 0;

}  // namespace

void SetThreadWaitObserver(WaitObserver* observer) { t_observer = observer; }

ExternalWait::ExternalWait() : observer_(t_depth++ == 0 ? t_observer : nullptr) {
    if (observer_) observer_->BeginWait();
}

ExternalWait::~ExternalWait() {
    --t_depth;
    if (observer_) observer_->EndWait();
}

}  // namespace base
