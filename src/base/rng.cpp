/*
 * Expands one seed into four state words, steps them for each draw and scales draws to a bound.
 * Below may consume several draws, so the order and bounds of calls are part of a reproducible
 * sequence.
 */
#include "base/rng.h"

namespace base {
namespace {

// Needs k from 1 to 63, because a shift by 64 is undefined.
constexpr uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t SplitMix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The full 128-bit product of two 64-bit numbers, split into high and low halves.
inline void Mul128(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
#ifdef __SIZEOF_INT128__
    __extension__ using U128 = unsigned __int128;
    const U128 p = static_cast<U128>(a) * b;
    hi = static_cast<uint64_t>(p >> 64);
    lo = static_cast<uint64_t>(p);
#else
    const uint64_t a_lo = a & 0xffffffffULL, a_hi = a >> 32;
    const uint64_t b_lo = b & 0xffffffffULL, b_hi = b >> 32;
    const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    // Three terms below 2^32 cannot overflow 64 bits; the carry above bit 31 goes into hi.
    const uint64_t mid = (ll >> 32) + (lh & 0xffffffffULL) + (hl & 0xffffffffULL);
    lo = (mid << 32) | (ll & 0xffffffffULL);
    hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
#endif
}

}  // namespace

void Rng::Seed(int64_t seed) {
    uint64_t sm = static_cast<uint64_t>(seed);
    for (auto& word : s_) word = SplitMix64(sm);
}

uint64_t Rng::Uint64() {
    // The result comes from the state before it moves on. The steps below must keep their order,
    // as later ones read words already changed.
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
}

uint64_t Rng::Below(uint64_t n) {
    if (n == 0) return 0;
    uint64_t hi, lo;
    // hi is draw * n / 2^64 rounded down, so it is below n. With n = 6, a draw of 2^63 gives hi 3
    // and lo 0; the threshold is 4, so that draw is rejected.
    Mul128(Uint64(), n, hi, lo);
    if (lo < n) {
        // Reject the few low products that would favour some results: threshold = 2^64 mod n.
        const uint64_t threshold = (0 - n) % n;
        while (lo < threshold) Mul128(Uint64(), n, hi, lo);
    }
    return hi;
}

}  // namespace base
