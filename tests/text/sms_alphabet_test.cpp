/*
 * Checks how SMS text is matched to an alphabet, cut into message parts, and turned into bytes and
 * back. Tables of UTF-8 strings go first to the choice of encoding, then to SplitSegments, whose
 * limits are counted in septets for GSM 7-bit and in octets for UCS-2 and Latin-1, and last to
 * Encode and Decode. The encodings are shared objects reached through Gsm7(), Ucs2() and Latin1(),
 * and the tests do not depend on one another's order.
 */
#include "text/sms_alphabet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace {

using text::Gsm7;
using text::Latin1;
using text::Ucs2;

std::string Repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Written as UTF-8 bytes, so the tests do not depend on the source file's encoding. Costs differ
// by alphabet: the Cyrillic letter is one UCS-2 unit, the emoji a surrogate pair of two, e-acute
// one septet, and the euro sign two, an escape plus its code.
const std::string kCyr = "\xD0\x96";            // Ж
const std::string kEmoji = "\xF0\x9F\x98\x80";  // 😀
const std::string kEacute = "\xC3\xA9";         // é
const std::string kEuro = "\xE2\x82\xAC";       // €

TEST(SelectEncoding, PicksGsm7WhenEveryCharacterIsInTheTables) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"Hello world", "gsm7"},
        {"", "gsm7"},
        {"Price " + kEuro + " {x} [y] ~^|\\", "gsm7"},
        {"caf" + kEacute + " \xC3\x84\xC3\xB6", "gsm7"},
        {"\x1B", "gsm7"},          // ESC is in the basic table
        {"\x0C", "gsm7"},          // form feed is in the extension table
        {"Hi " + kCyr, "ucs2"},    // one Cyrillic letter
        {"Hi " + kEmoji, "ucs2"},  // one emoji
        {"a`b", "ucs2"},           // grave accent is in neither table
        {"\xC3\xA7", "ucs2"},      // small c with cedilla is not GSM (only the capital is)
        {"\xC3\x87", "gsm7"},      // capital C with cedilla at 0x09
        {"\t", "ucs2"},
    };
    for (const auto& c : cases) {
        // Both candidates can carry plain Latin text, so the gsm7 rows also show which of the two
        // wins. MessageEncoding must reach the same answer without being given a list.
        const text::IEncoding* e = text::SelectEncoding(c.text, {&Gsm7(), &Ucs2()});
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(e->Name(), c.want) << c.text;
        EXPECT_EQ(text::MessageEncoding(c.text).Name(), c.want) << c.text;
    }
    EXPECT_EQ(text::SelectEncoding("x", {}), nullptr);
}

// Limits come from 140 octets per message: 140 * 8 / 7 = 160 septets, 70 UCS-2 units or 140
// Latin-1 characters. Once a text has to be cut, each part gives 6 octets to the concatenation
// header, and the 134 left hold 153 septets, 67 units or 134 characters.
TEST(SplitSegments, ServiceArgumentsCountParts) {
    struct Case {
        std::string name;
        const text::IEncoding* enc;
        std::string text;
        // Counts characters, not septets or octets, which is why 150 is a full single part when
        // ten of them need an escape.
        std::vector<size_t> part_chars;  // characters per part
    };
    // Ten euro signs and 141 letters make 161 septets, one too many, so the first part takes 20 +
    // 133 = 153 septets, which is 143 characters, and 8 remain. A part can also end short of its
    // limit: 134 octets hold 33 whole emoji of 4 octets each, with 2 octets unused.
    const std::vector<Case> cases = {
        {"empty", &Gsm7(), "", {}},
        {"160 basic", &Gsm7(), Repeat("a", 160), {160}},
        {"161 basic", &Gsm7(), Repeat("a", 161), {153, 8}},
        {"306 basic", &Gsm7(), Repeat("a", 306), {153, 153}},
        {"307 basic", &Gsm7(), Repeat("a", 307), {153, 153, 1}},
        {"80 chars, 10 extension", &Gsm7(), Repeat("{", 10) + Repeat("a", 70), {80}},
        {"150 chars, 10 extension (160 septets)",
         &Gsm7(),
         Repeat(kEuro, 10) + Repeat("a", 140),
         {150}},
        {"151 chars, 10 extension (161 septets)",
         &Gsm7(),
         Repeat(kEuro, 10) + Repeat("a", 141),
         {143, 8}},
        // an escape pair is never split: 152 basic + one extension character = 154 septets
        {"escape pair at the cut", &Gsm7(), Repeat("a", 152) + "]" + Repeat("a", 10), {152, 11}},
        {"100 e-acute", &Gsm7(), Repeat(kEacute, 100), {100}},
        {"70 Cyrillic", &Ucs2(), Repeat(kCyr, 70), {70}},
        {"71 Cyrillic", &Ucs2(), Repeat(kCyr, 71), {67, 4}},
        {"60 Cyrillic + 20 blanks and digits",
         &Ucs2(),
         Repeat(kCyr, 60) + Repeat(" 1", 10),
         {67, 13}},
        {"35 emoji", &Ucs2(), Repeat(kEmoji, 35), {35}},
        {"36 emoji", &Ucs2(), Repeat(kEmoji, 36), {33, 3}},
        // a surrogate pair is never split: 66 BMP characters use 132 octets, the emoji needs 4
        {"surrogate pair at the cut", &Ucs2(), Repeat(kCyr, 66) + kEmoji + "aaaa", {66, 5}},
        {"latin1 one octet each", &Latin1(), Repeat(kEacute, 141), {134, 7}},
    };
    for (const auto& c : cases) {
        auto parts = text::SplitSegments(*c.enc, c.text, false, 140, std::nullopt, false);
        ASSERT_TRUE(parts.ok()) << c.name << ": " << parts.error().text();
        std::vector<size_t> got;
        std::string joined;
        for (auto p : *parts) {
            got.push_back(base::RuneCount(p));
            joined += p;
        }
        EXPECT_EQ(got, c.part_chars) << c.name;
        EXPECT_EQ(joined, c.text) << c.name;
        EXPECT_EQ(text::MessageSegments(*c.enc, c.text), static_cast<int>(c.part_chars.size()))
            << c.name;
    }
}

// A part must keep at least 6 octets after its header. With 16-bit references the header takes 7,
// so 13 octets leave 6 (48 bits, 6 septets) and 50 letters need 9 parts, while 12 octets leave 5
// and fail. References of 8 bits save one octet and move the limit to 12.
TEST(SplitSegments, HeaderArithmetic) {
    const std::string long_text = Repeat("a", 50);
    struct Case {
        std::string name;
        bool long_refs;
        int octets;
        // Header content without its length octet, which is why a 3-octet header costs 4. When a
        // cut adds the 5-octet concatenation element, both share that one length octet.
        std::optional<std::string_view> udh;
        bool force;
        std::string text;
        std::string error;  // empty: success
        // Zero for failures, where it is not read, and for an empty text, which succeeds with no
        // parts even when forced. The size check comes first, so an empty text with 5 octets is an
        // error.
        size_t parts;
    };
    const std::vector<Case> cases = {
        {"16-bit refs, 12 octets", true, 12, std::nullopt, false, long_text, "too small parts", 0},
        {"16-bit refs, 13 octets", true, 13, std::nullopt, false, long_text, "",
         9},  // 6 octets hold 6 septets
        {"8-bit refs, 11 octets", false, 11, std::nullopt, false, long_text, "too small parts", 0},
        {"8-bit refs, 12 octets", false, 12, std::nullopt, false, long_text, "", 9},
        {"fits, no header", false, 6, std::nullopt, false, "abcdef", "", 1},
        {"fits but forced", false, 140, std::nullopt, true, "abc", "", 1},
        {"forced, too small", false, 11, std::nullopt, true, "a", "too small parts", 0},
        // existing header of 3 octets: 140 - 4 = 136 octets hold 155 septets
        {"udh, fits", false, 140, std::string_view("abc"), false, Repeat("a", 155), "", 1},
        // 156 septets: header 4 + 5 = 9 leaves 131 octets = 149 septets
        {"udh, cut", false, 140, std::string_view("abc"), false, Repeat("a", 156), "", 2},
        {"empty text, small octets", false, 5, std::nullopt, false, "", "too small parts", 0},
        {"empty text", false, 140, std::nullopt, true, "", "", 0},
        {"huge udh", false, 140, std::string_view(Repeat("x", 200)), false, "a", "too small parts",
         0},
    };
    for (const auto& c : cases) {
        auto parts = text::SplitSegments(Gsm7(), c.text, c.long_refs, c.octets, c.udh, c.force);
        if (!c.error.empty()) {
            ASSERT_FALSE(parts.ok()) << c.name;
            EXPECT_EQ(parts.error().text(), c.error) << c.name;
        } else {
            ASSERT_TRUE(parts.ok()) << c.name << ": " << parts.error().text();
            EXPECT_EQ(parts->size(), c.parts) << c.name;
        }
    }
    auto cut = text::SplitSegments(Gsm7(), Repeat("a", 156), false, 140, "abc", false);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ((*cut)[0].size(), 149u);
}

TEST(Gsm7, EncodeAndDecode) {
    struct Case {
        std::string text;
        // One septet per byte, not packed into octets. Strings with a zero byte need an explicit
        // length, since a plain literal would end there.
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a{", std::string("\x61\x1B\x28", 3)},
        {"\xC3\xA4", "\x7B"},         // ä
        {"@", std::string("\0", 1)},  // @ is septet 0
        {"\xC3\x87", "\x09"},         // Ç
        {"\x1B", "\x1B"},             // ESC itself
        {kEuro + "\x0C", std::string("\x1B\x65\x1B\x0A", 4)},
        {"[~]|^\\}", std::string("\x1B\x3C\x1B\x3D\x1B\x3E\x1B\x40\x1B\x14\x1B\x2F\x1B\x29", 14)},
        {"\xCE\xA9\xC3\xA0", "\x15\x7F"},  // Ω à
        {"", ""},
    };
    for (const auto& c : cases) {
        auto enc = Gsm7().Encode(c.text);
        ASSERT_TRUE(enc.ok()) << c.text << ": " << enc.error().text();
        EXPECT_EQ(*enc, c.bytes) << c.text;
        auto dec = Gsm7().Decode(c.bytes);
        ASSERT_TRUE(dec.ok()) << dec.error().text();
        EXPECT_EQ(*dec, c.text);
    }
}

TEST(Gsm7, TablesRoundTrip) {
    for (int s = 0; s < 128; ++s) {
        std::string one(1, static_cast<char>(s));
        auto dec = Gsm7().Decode(one);
        ASSERT_TRUE(dec.ok());
        auto enc = Gsm7().Encode(*dec);
        ASSERT_TRUE(enc.ok()) << s;
        // Compares bytes rather than text: two septets decoded to the same character would encode
        // back to just one of them and fail here.
        EXPECT_EQ(*enc, one) << s;
    }
    int ext = 0;
    for (int s = 0; s < 128; ++s) {
        if (text::kGsm7ExtensionTable[s] == 0) continue;
        ++ext;
        auto dec = Gsm7().Decode(std::string{'\x1B', static_cast<char>(s)});
        ASSERT_TRUE(dec.ok()) << s;
        EXPECT_TRUE(Gsm7().CanRepresent(*dec));
    }
    EXPECT_EQ(ext, 10);
}

// Encoding errors give the code point in decimal, decoding errors the byte in lower-case hex
// without prefix or padding. After ESC the message names the second byte, not the escape.
TEST(Gsm7, Errors) {
    struct Case {
        bool encode;
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {true, "a`", "invalid gsm7 character: 96"},
        {true, kCyr, "invalid gsm7 character: 1046"},
        {true, kEmoji, "invalid gsm7 character: 128512"},
        {false, std::string("\x1B\x41", 2), "invalid escaped gsm7 byte: 41"},
        {false, std::string("\x1B\x00", 2), "invalid escaped gsm7 byte: 0"},
        {false, "\x80", "invalid gsm7 byte: 80"},
        {false, "a\xFF", "invalid gsm7 byte: ff"},
    };
    for (const auto& c : cases) {
        auto r = c.encode ? Gsm7().Encode(c.input) : Gsm7().Decode(c.input);
        ASSERT_FALSE(r.ok()) << c.input;
        EXPECT_EQ(r.error().text(), c.error);
    }
    // ESC at the end of the data has nothing to escape and decodes as ESC.
    auto trailing = Gsm7().Decode("ab\x1B");
    ASSERT_TRUE(trailing.ok());
    EXPECT_EQ(*trailing, "ab\x1B");
}

TEST(Ucs2, EncodeAndDecode) {
    auto enc = Ucs2().Encode("A" + kCyr + kEmoji);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, std::string("\x00\x41\x04\x16\xD8\x3D\xDE\x00", 8));
    auto dec = Ucs2().Decode(*enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, "A" + kCyr + kEmoji);
    auto bom = Ucs2().Decode(std::string("\xFE\xFF\x00\x41", 4));
    ASSERT_TRUE(bom.ok());
    EXPECT_EQ(*bom, "A");
    // A high surrogate without its partner becomes one U+FFFD and does not swallow the letter
    // after it; the odd last byte becomes another.
    auto lone = Ucs2().Decode(std::string("\xD8\x3D\x00\x41\x00", 5));
    ASSERT_TRUE(lone.ok());
    // The literal is split because a hex escape would take the following A as one more digit.
    EXPECT_EQ(*lone,
              "\xEF\xBF\xBD"
              "A"
              "\xEF\xBF\xBD");
    EXPECT_TRUE(Ucs2().CanRepresent(kEmoji + "`"));
}

TEST(Latin1, EncodeAndDecode) {
    auto enc = Latin1().Encode("a" + kEacute);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*enc, "a\xE9");
    auto dec = Latin1().Decode("a\xE9");
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, "a" + kEacute);
    auto bad = Latin1().Encode(kEuro);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "encoding: rune not supported by encoding.");
}

TEST(Encodings, NamesAndCodes) {
    EXPECT_EQ(Gsm7().Name(), "gsm7");
    EXPECT_EQ(Gsm7().Code(), 0);
    EXPECT_EQ(Ucs2().Name(), "ucs2");
    EXPECT_EQ(Ucs2().Code(), 8);
    EXPECT_EQ(Latin1().Name(), "latin1");
    EXPECT_EQ(Latin1().Code(), 3);
}

}  // namespace
