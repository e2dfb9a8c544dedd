#pragma once
// The scheduling priority of one thread. Import work (reading rows, the row workers) runs at a
// lower priority than the threads that answer requests, so that a request waits less for a
// processor while imports run. On Linux a nice value belongs to the thread, not the process, so
// lowering it here leaves every other thread as it was; threads started afterwards by the
// lowered thread inherit its value.
//
//   base::LowerThreadPriority(10);  // at the top of an import thread
//   int n = base::ThreadNice();     // 10 (or more, when it was already lower)
//
// Raising a thread's priority again needs privilege (CAP_SYS_NICE or RLIMIT_NICE), which the
// service does not count on: work that must run lowered runs on a thread of its own that ends
// with that work.

#include "base/error.h"

namespace base {

// Lowest priority a thread can be given (the highest nice value).
inline constexpr int kMaxNice = 19;

// The calling thread's nice value (-20 to 19).
int ThreadNice();

// Raises the calling thread's nice value to `nice` (capped at kMaxNice), i.e. lowers its
// priority; a thread already at that value or above is left alone, and so is every thread
// for `nice` <= 0. An error only when the system refuses.
Error LowerThreadPriority(int nice);

}  // namespace base
