/*
 * Checks, repairs and produces UTF-8 text. Checking and repairing both step through the text with
 * SequenceLength(), so they agree on what is well formed, and repaired text passes the check.
 * AppendUtf8() works the other way, from a code point to bytes.
 */
#include "sources/utf8.h"

#include <cstdint>

namespace sources {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when there is none.
size_t SequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    const size_t left = s.size() - i;
    if (c < 0x80) return 1;
    // 0x80 to 0xBF are continuation bytes, which cannot start a sequence; 0xC0 and 0xC1 could only
    // start overlong forms of ASCII.
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        if (left < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
        return 2;
    }
    if (c < 0xF0) {
        // The remaining length is tested before any following byte is read, so a sequence cut off
        // by the end of the text counts as malformed.
        if (left < 3) return 0;
        const uint8_t c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c < 0xF5) {
        if (left < 4) return 0;
        const uint8_t c1 = b(i + 1);
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII.
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string ToValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t n = SequenceLength(s, i);
        // One replacement character, U+FFFD, stands for each bad byte, and reading resumes at the
        // very next one, so valid text after it is kept. A cut-off E2 82 becomes two of them. Each
        // takes three bytes, so the result can outgrow the reserved size.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void MakeValidUtf8(std::string& s) {
    // Text that is already valid is neither copied nor reallocated.
    if (!IsValidUtf8(s)) s = ToValidUtf8(s);
}

// The lead byte carries the length mark and the top bits, and each further byte six more bits.
// U+20AC takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace sources
