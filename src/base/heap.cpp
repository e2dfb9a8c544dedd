/*
 * Passes both requests to glibc and drops their return values, so callers never learn whether one
 * took effect.
 */
#include "base/heap.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

void LimitHeapArenas(int n) {
#if defined(__GLIBC__)
    (void)mallopt(M_ARENA_MAX, std::max(2, n));
#else
    (void)n;
#endif
}

void ReturnFreeHeap() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace base
