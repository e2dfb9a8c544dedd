#pragma once
// The 64-bit FNV-1 hash (multiply by the prime, then exclusive-or each byte).

#include <cstdint>
#include <string_view>

namespace base {

inline constexpr uint64_t kFnv64OffsetBasis = 14695981039346656037ULL;
inline constexpr uint64_t kFnv64Prime = 1099511628211ULL;

constexpr uint64_t Fnv1Hash64(std::string_view data) {
    uint64_t h = kFnv64OffsetBasis;
    for (char c : data) {
        h *= kFnv64Prime;
        h ^= static_cast<uint8_t>(c);
    }
    return h;
}

}  // namespace base
