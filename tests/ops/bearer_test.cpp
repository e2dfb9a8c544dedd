// The bearer token check of the request gate.
#include <gtest/gtest.h>

#include "ops/ops.h"

namespace {

TEST(BearerMatches, OnlyTheExactTokenAfterTheScheme) {
    struct Case {
        const char* header;
        const char* token;
        bool match;
    };
    const Case cases[] = {
        {"Bearer abc123", "abc123", true},
        {"bearer abc123", "abc123", true},  // the scheme is case-insensitive
        {"BEARER abc123", "abc123", true},
        {"Bearer abc1234", "abc123", false},
        {"Bearer abc12", "abc123", false},
        {"Bearer ABC123", "abc123", false},  // the token is not
        {"Bearer  abc123", "abc123", false},
        {"abc123", "abc123", false},
        {"Basic abc123", "abc123", false},
        {"Bearer ", "abc123", false},
        {"", "abc123", false},
        {"Bearer ", "", false},  // an empty token never matches
    };
    for (const Case& c : cases)
        EXPECT_EQ(ops::BearerMatches(c.header, c.token), c.match) << c.header << " / " << c.token;
}

}  // namespace
