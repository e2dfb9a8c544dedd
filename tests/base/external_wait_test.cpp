#include "base/external_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Counting final : base::WaitObserver {
    int begun = 0, ended = 0;
    void BeginWait() override { ++begun; }
    void EndWait() override { ++ended; }
};

// Only the observer of the waiting thread is told, once for a nested wait, at both ends; a
// thread without one is left alone.
TEST(ExternalWait, TellsTheThreadsObserverOncePerOutermostWait) {
    Counting seen;
    base::SetThreadWaitObserver(&seen);
    {
        base::ExternalWait outer;
        EXPECT_EQ(seen.begun, 1);
        { base::ExternalWait inner; }
        EXPECT_EQ(seen.ended, 0);
    }
    EXPECT_EQ(seen.begun, 1);
    EXPECT_EQ(seen.ended, 1);
    std::thread([] { base::ExternalWait other; }).join();
    EXPECT_EQ(seen.begun, 1);
    { base::ExternalWait again; }
    EXPECT_EQ(seen.begun, 2);
    EXPECT_EQ(seen.ended, 2);
    base::SetThreadWaitObserver(nullptr);
    { base::ExternalWait unobserved; }
    EXPECT_EQ(seen.begun, 2);
}

}  // namespace
