#pragma once
// Cache hints for data another core wrote last.
//
//   base::PrefetchForWrite(&shard);  // the line arrives owned: the write that follows does not
//                                    // wait for the other cores to give it up

namespace base {

// Starts fetching the cache line of `p` for reading.
inline void PrefetchForRead(const void* p) { __builtin_prefetch(p, 0); }

// Starts fetching the cache line of `p` in the state a write needs (PREFETCHW on x86-64, where
// the compiler's own write hint is a plain read prefetch unless the target names the
// instruction; processors without it take it as a no-op). Changes nothing.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__) && !defined(__PRFCHW__)
    asm volatile("prefetchw (%0)" : : "r"(p));
#else
    __builtin_prefetch(p, 1);
#endif
}

}  // namespace base
