#pragma once
// The process's heap between imports. An import allocates and frees hundreds of megabytes on
// threads that live only as long as the import; the C library's allocator would give each new
// thread an arena of its own (up to eight per processor) and keep what each arena once held, so
// the service caps the arenas and hands freed pages back after each import.
//
//   base::LimitHeapArenas(cpus);   at start-up, before any thread starts
//   base::ReturnFreeHeap();        after each import: free pages go back to the system

namespace base {

// Caps the allocator's arenas at `n` (at least 2), so that the threads of later imports reuse
// the arenas earlier ones filled instead of making new ones. No effect outside glibc.
void LimitHeapArenas(int n);

// Hands the pages of freed memory in every arena back to the system. No effect outside glibc.
void ReturnFreeHeap();

}  // namespace base
