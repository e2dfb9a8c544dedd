#pragma once
// The seedable pseudo-random generator of the message renderers. Equal seeds give equal draws
// on every platform and compiler: the state is advanced with fixed-width integer arithmetic only
// (xoshiro256** seeded through splitmix64), and bounded draws use Lemire's multiply-and-reject
// method, so no standard library distribution is involved.

#include <array>
#include <cstdint>

namespace base {

class Rng {
public:
    explicit Rng(int64_t seed = 0) { Seed(seed); }

    // Restarts the sequence; the same seed always gives the same draws.
    void Seed(int64_t seed);

    // The next 64 random bits.
    uint64_t Uint64();

    // A uniform integer in [0, n), without modulo bias. Returns 0 when n is 0.
    uint64_t Below(uint64_t n);

    // A uniform integer in [0, n) for a signed bound. Returns 0 when n <= 0.
    int64_t Intn(int64_t n) {
        return n <= 0 ? 0 : static_cast<int64_t>(Below(static_cast<uint64_t>(n)));
    }

private:
    std::array<uint64_t, 4> s_{};
};

}  // namespace base
