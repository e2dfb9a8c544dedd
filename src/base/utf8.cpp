/*
 * Encodes code points, and checks, repairs and counts UTF-8 text. DecodeRune alone decides what is
 * well formed: when it steps over a single byte of 0x80 or more, that byte is malformed, and both
 * CheckText and ToValidUtf8 rely on this sign.
 */
#include "base/utf8.h"

#include <cstring>

namespace base {

void AppendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
        return;
    }
    // Replaced before the length is chosen, so the substitute takes the three-byte path below.
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
    char buf[4];
    size_t n = 0;
    if (r < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (r >> 6));
    } else if (r < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (r >> 12));
        buf[n++] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    } else {
        buf[n++] = static_cast<char>(0xF0 | (r >> 18));
        buf[n++] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    }
    // Each multi-byte form ends with the low six bits: U+00E9 becomes C3 A9.
    buf[n++] = static_cast<char>(0x80 | (r & 0x3F));
    out.append(buf, n);
}

TextCheck CheckText(std::string_view s) {
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    TextCheck out;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time while there are; among ASCII bytes, (w - 1s) & ~w has the
        // high bit set exactly in the bytes that are zero.
        if (i + 8 <= n) {
            // memcpy allows a load from an unaligned position. Byte order does not matter, since
            // the tests only ask whether some byte matches.
            uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & kHigh) == 0) {
                if (((word - kOnes) & ~word & kHigh) != 0) out.has_nul = true;
                i += 8;
                continue;
            }
        }
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            if (b == 0) out.has_nul = true;
            ++i;
            continue;
        }
        const size_t at = i;
        // A well-formed sequence of a non-ASCII character is longer than one byte.
        DecodeRune(s, i);
        if (i == at + 1) {
            out.valid_utf8 = false;
            return out;
        }
    }
    return out;
}

bool ValidUtf8(std::string_view s) { return CheckText(s).valid_utf8; }

std::string ToValidUtf8(std::string_view s) {
    std::string out;
    // Only a starting size: each replaced byte becomes three, so the result can grow past it.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        DecodeRune(s, i);
        // Length alone is not enough, because ASCII characters are also one byte long. A U+FFFD
        // already in the text spans three bytes and is copied unchanged.
        if (i == at + 1 && static_cast<uint8_t>(s[at]) >= 0x80)
            AppendRune(out, kReplacementChar);
        else
            out.append(s.substr(at, i - at));
    }
    return out;
}

void MakeValidUtf8(std::string& s) {
    if (!ValidUtf8(s)) s = ToValidUtf8(s);
}

size_t RuneCount(std::string_view s) {
    size_t n = 0;
    // DecodeRune moves `i` forward by at least one, which ends the loop. A two-byte character
    // counts once, two stray bytes count twice.
    for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
    return n;
}

}  // namespace base
