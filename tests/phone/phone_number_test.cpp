#include "phone/phone_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string text;
    bool want;
};

TEST(IsPhoneNumber, Table) {
    const Case cases[] = {
        {"+1 (555) 123-4567", true},  // 11 digits among punctuation
        {"555-1234", true},           // 7 digits, the lower bound
        {"123456", false},            // 6 digits
        {"123456789012345", true},    // 15 digits, the upper bound
        {"1234567890123456", false},  // 16 digits
        {"1234567x", false},          // a letter rejects at once
        {"X1234567", false},
        {"", false},
        {"-- () +", false},              // no digits
        {"+44 20 7946 0958", true},      // 12 digits
        {"12.34/56_78", true},           // dots, slashes, underscore ignored
        {"1234567\xC3\xA9", false},      // é (Latin-1 letter)
        {"1234567\xC2\xAA", false},      // ª is an "other letter" in Latin-1
        {"1234567\xD0\x96", false},      // Cyrillic Ж
        {"1234567\xE4\xB8\xAD", false},  // CJK ideograph (other letter)
        {"1234567\xCA\xB0", false},      // modifier letter small h
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7",
         false},  // Arabic-Indic digits only
        {"123\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4"
         "4567",
         true},                          // other-script digits ignored
        {"1234567\xFF\xFE", true},       // invalid bytes are U+FFFD, not letters
        {"1234567\xC3", true},           // truncated sequence
        {"\xE2\x82\xAC 1234567", true},  // euro sign is a symbol
        {"1234567\xC2\xB5", false},      // micro sign is a lower-case letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(phone::IsPhoneNumber(c.text), c.want) << "text: " << c.text;
    }
}

}  // namespace
