#include "base/rng.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/fnv.h"

namespace {

// Pinned draws: rendering must give the same texts on every platform and after every rebuild,
// so any change of the generator's algorithm has to show up here.
TEST(Rng, PinnedSequences) {
    struct Case {
        int64_t seed;
        std::array<uint64_t, 3> raw;
        std::array<uint64_t, 10> below10;
        std::array<uint64_t, 3> below1e7;
    };
    const std::vector<Case> cases = {
        {0,
         {0x99ec5f36cb75f2b4ULL, 0xbf6e1f784956452aULL, 0x1a5f849d4933e6e0ULL},
         {6, 7, 1, 4, 7, 9, 4, 5, 8, 9},
         {1142974, 672318, 1066746}},
        {-1,
         {0x8f5520d52a7ead08ULL, 0xc476a018caa1802dULL, 0x81de31c0d260469eULL},
         {5, 7, 5, 7, 5, 7, 3, 7, 6, 6},
         {2570664, 438725, 4791671}},
        {42,
         {0x15780b2e0c2ec716ULL, 0x6104d9866d113a7eULL, 0xae17533239e499a1ULL},
         {0, 3, 6, 9, 9, 7, 7, 8, 7, 5},
         {6824528, 2906777, 8010242}},
    };
    for (const auto& c : cases) {
        base::Rng r(c.seed);
        for (uint64_t want : c.raw) EXPECT_EQ(r.Uint64(), want) << c.seed;
        r.Seed(c.seed);
        for (uint64_t want : c.below10) EXPECT_EQ(r.Below(10), want) << c.seed;
        for (uint64_t want : c.below1e7) EXPECT_EQ(r.Intn(10000000), static_cast<int64_t>(want));
    }
}

TEST(Rng, ReseedRestartsTheSequence) {
    base::Rng a(7), b(123);
    std::vector<uint64_t> first;
    for (int i = 0; i < 50; ++i) first.push_back(a.Below(1000));
    b.Seed(7);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(b.Below(1000), first[i]);
    EXPECT_NE(base::Rng(1).Uint64(), base::Rng(2).Uint64());
}

TEST(Rng, BoundsAndDegenerateArguments) {
    base::Rng r(5);
    EXPECT_EQ(r.Below(0), 0u);
    EXPECT_EQ(r.Below(1), 0u);
    EXPECT_EQ(r.Intn(0), 0);
    EXPECT_EQ(r.Intn(-3), 0);
    const uint64_t huge = (uint64_t{1} << 63) + 12345;  // rejection threshold is large here
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(r.Below(3), 3u);
        EXPECT_LT(r.Below(huge), huge);
    }
}

TEST(Rng, DrawsAreSpreadEvenly) {
    // Deterministic (fixed seed); a biased or broken bound would land far outside these limits.
    base::Rng r(0);
    std::array<int, 36> counts{};
    const int n = 36 * 2000;
    for (int i = 0; i < n; ++i) counts[r.Below(36)]++;
    double chi2 = 0;
    for (int c : counts) chi2 += (c - 2000.0) * (c - 2000.0) / 2000.0;
    EXPECT_LT(chi2, 80.0);  // 35 degrees of freedom; 80 is far beyond the 99.99% quantile
}

TEST(Fnv, PublishedFnv1Values) {
    EXPECT_EQ(base::Fnv1Hash64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(base::Fnv1Hash64("a"), 0xaf63bd4c8601b7beULL);
    EXPECT_EQ(base::Fnv1Hash64("foobar"), 0x340d8765a4dda9c2ULL);
    static_assert(base::Fnv1Hash64("") == base::kFnv64OffsetBasis);
}

}  // namespace
