#include "base/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {
namespace {

// getpriority and setpriority with PRIO_PROCESS and a thread id act on that one thread.
id_t ThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

int ThreadNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, ThreadId());
    return errno == 0 ? nice : 0;
}

Error LowerThreadPriority(int nice) {
    nice = std::min(nice, kMaxNice);
    if (nice <= 0 || ThreadNice() >= nice) return {};
    if (::setpriority(PRIO_PROCESS, ThreadId(), nice) != 0)
        return Error(std::string("cannot lower the thread's priority: ") + std::strerror(errno));
    return {};
}

}  // namespace base
