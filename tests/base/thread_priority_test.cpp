// A thread's own scheduling priority: lowered on that thread alone, never raised.
#include "base/thread_priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

// Runs `f` on a fresh thread, so that a lowered priority never outlives the case (raising it
// again needs privilege).
template <class F>
void OnOwnThread(F f) {
    std::thread t(f);
    t.join();
}

TEST(ThreadPriority, LowersTheCallingThreadOnlyAndNeverRaisesIt) {
    const int base = base::ThreadNice();
    struct Case {
        int first;   // lowered to this first (0: not lowered)
        int second;  // then asked for this
    };
    for (const Case c :
         {Case{0, 5}, Case{5, 3}, Case{3, 8}, Case{0, 40}, Case{6, 0}, Case{6, -4}}) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        OnOwnThread([&] {
            EXPECT_EQ(base::ThreadNice(), base);  // a new thread starts at its creator's value
            ASSERT_TRUE(base::LowerThreadPriority(c.first).ok());
            ASSERT_TRUE(base::LowerThreadPriority(c.second).ok());
            const int want = std::max(
                {base, std::min(c.first, base::kMaxNice), std::min(c.second, base::kMaxNice)});
            EXPECT_EQ(base::ThreadNice(), want);
            // A thread started by the lowered one inherits its value.
            OnOwnThread([&] { EXPECT_EQ(base::ThreadNice(), want); });
        });
        EXPECT_EQ(base::ThreadNice(), base);  // the test's own thread is untouched
    }
}

}  // namespace
