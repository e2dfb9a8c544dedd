#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every text with the characters DecodeRune reads from it, whether it is valid and its repair.
struct Case {
    std::string text;
    std::vector<char32_t> runes;
    bool valid;
    std::string repaired;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"", {}, true, ""},
        {"ab", {'a', 'b'}, true, "ab"},
        {"\xC3\xA9", {0xE9}, true, "\xC3\xA9"},
        {"\xE2\x82\xAC", {0x20AC}, true, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", {0x1F600}, true, "\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", {0xFFFD}, true, "\xEF\xBF\xBD"},  // U+FFFD itself is valid
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}, true, "\xF4\x8F\xBF\xBF"},
        // A lone lead byte, a stray continuation byte, a cut sequence.
        {"\xC3", {0xFFFD}, false, "\xEF\xBF\xBD"},
        {"a\x80", {'a', 0xFFFD}, false, "a\xEF\xBF\xBD"},
        {"\xE2\x82", {0xFFFD, 0xFFFD}, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Over-long forms, a surrogate and a code point past U+10FFFF: one U+FFFD per byte.
        {"\xC0\xAF", {0xFFFD, 0xFFFD}, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80x",
         {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 'x'},
         false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        // The eight-byte ASCII steps of the check stop at the first byte that is not ASCII.
        {"abcdefgh\xFFijklmnop",
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFFFD, 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'},
         false,
         "abcdefgh\xEF\xBF\xBDijklmnop"},
        {"abcdefghijklmno\xC3\xA9",
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 0xE9},
         true,
         "abcdefghijklmno\xC3\xA9"},
    };
    return cases;
}

TEST(Utf8, DecodeCheckAndRepair) {
    for (const auto& c : Cases()) {
        std::vector<char32_t> runes;
        for (size_t i = 0; i < c.text.size();) runes.push_back(base::DecodeRune(c.text, i));
        EXPECT_EQ(runes, c.runes) << c.text;
        EXPECT_EQ(base::RuneCount(c.text), c.runes.size()) << c.text;
        EXPECT_EQ(base::ValidUtf8(c.text), c.valid) << c.text;
        EXPECT_EQ(base::ToValidUtf8(c.text), c.repaired) << c.text;
        EXPECT_TRUE(base::ValidUtf8(c.repaired)) << c.text;
        std::string fixed = c.text;
        base::MakeValidUtf8(fixed);
        EXPECT_EQ(fixed, c.repaired) << c.text;
        // Encoding what was decoded gives the repaired text back.
        std::string encoded;
        for (char32_t r : runes) base::AppendRune(encoded, r);
        EXPECT_EQ(encoded, c.repaired) << c.text;
    }
}

// The one-pass check agrees with the repair (a text is valid when repairing leaves it as it is)
// and a search for the NUL byte, for every case above and for a NUL at every position of texts
// around the eight-byte steps.
TEST(Utf8, CheckTextFindsMalformedTextAndNulBytes) {
    std::vector<std::string> texts;
    for (const auto& c : Cases()) texts.push_back(c.text);
    for (const std::string& base :
         {std::string("abcdefghijklmnopqrstu"), std::string("abcdefg\xC3\xA9hijklmnopq"),
          std::string("ab\xE2\x82\xAC"
                      "cdefghijklmnop\xFF")}) {
        for (size_t len = 0; len <= base.size(); ++len) {
            texts.push_back(base.substr(0, len));
            for (size_t at = 0; at < len; ++at) {
                std::string t = base.substr(0, len);
                t[at] = '\0';
                texts.push_back(t);
            }
        }
    }
    for (const std::string& t : texts) {
        const base::TextCheck got = base::CheckText(t);
        const bool valid = base::ToValidUtf8(t) == t;
        EXPECT_EQ(got.valid_utf8, valid) << testing::PrintToString(t);
        if (valid) {
            EXPECT_EQ(got.has_nul, t.find('\0') != std::string::npos) << testing::PrintToString(t);
        }
    }
}

TEST(Utf8, EncodeReplacesWhatIsNotACharacter) {
    const struct {
        char32_t rune;
        std::string want;
    } cases[] = {
        {0x0, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, "\xEF\xBF\xBD"},  // surrogates are not characters
        {0xDFFF, "\xEF\xBF\xBD"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        base::AppendRune(out, c.rune);
        EXPECT_EQ(out, "x" + c.want) << static_cast<uint32_t>(c.rune);
    }
}

}  // namespace
