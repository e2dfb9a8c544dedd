#pragma once
// Small UTF-8 helpers shared by the message text code. Invalid bytes decode as U+FFFD, one
// byte at a time, so every byte of a text belongs to exactly one character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character starting at `s[i]` and advances `i` past it.
inline char32_t DecodeRune(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const size_t left = s.size() - i;
    auto cont = [&](size_t k) { return (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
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

// Appends the UTF-8 form of `r` (U+FFFD for values that are not characters).
inline void AppendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        if (r >= 0xD800 && r <= 0xDFFF) r = kReplacementChar;
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        AppendRune(out, kReplacementChar);
    }
}

// Whether a text is well-formed UTF-8 (no byte decodes as U+FFFD by being invalid).
inline bool ValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t at = i;
        DecodeRune(s, i);
        if (i == at + 1) return false;  // a valid sequence of a non-ASCII character is longer
    }
    return true;
}

// The number of characters of a text.
inline size_t RuneCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
    return n;
}

}  // namespace text
