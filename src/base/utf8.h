#pragma once
// UTF-8 text: decode one character, encode one code point, check and repair whole texts. A byte
// that does not start a well-formed sequence (overlong forms, surrogates and code points past
// U+10FFFF are not well-formed) decodes as U+FFFD on its own, so every byte of a text belongs to
// exactly one character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// True for the bytes that continue a multi-byte sequence (10xxxxxx).
inline bool IsContinuationByte(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Decodes the character starting at `s[i]` (i < s.size()) and advances `i` past it; a byte that
// does not start a well-formed sequence is U+FFFD and `i` advances by one.
inline char32_t DecodeRune(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const size_t left = s.size() - i;
    auto cont = [&](size_t k) { return IsContinuationByte(s[i + k]); };
    auto byte = [&](size_t k) {
        return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F);
    };
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && cont(1)) {
        char32_t r = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
        i += 2;
        return r;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && cont(1) && cont(2)) {
        char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
        if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
            i += 3;
            return r;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && cont(1) && cont(2) && cont(3)) {
        char32_t r =
            (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        if (r >= 0x10000 && r <= 0x10FFFF) {
            i += 4;
            return r;
        }
    }
    ++i;
    return kReplacementChar;
}

// Appends the UTF-8 form of `r`; surrogates and values past U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when `s` is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// What one pass over a text found: whether it is well-formed UTF-8 and, when it is, whether it
// holds a NUL byte (has_nul is only complete for a valid text: the pass ends at the first
// malformed sequence).
struct TextCheck {
    bool valid_utf8 = true;
    bool has_nul = false;
};
TextCheck CheckText(std::string_view s);

// `s` with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Makes `s` valid UTF-8 in place (cheap when it already is).
void MakeValidUtf8(std::string& s);

// The number of characters of `s` as DecodeRune reads them.
size_t RuneCount(std::string_view s);

}  // namespace base
