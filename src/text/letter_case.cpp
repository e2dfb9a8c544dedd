/*
 * Maps letter case over UTF-8 text one character at a time and judges which case style a text has.
 * ASCII is handled by hand and other characters go through utf8proc. The same per-character
 * functions serve both sides: MapRunes applies them to build new text, while Unchanged tests
 * whether applying them would alter anything. The style functions look at pieces split at single
 * blanks, whereas TitleCase finds word starts with the wider IsSeparator.
 */
#include "text/letter_case.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace text {

namespace {

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(map(b)));
            ++i;
            continue;
        }
        // DecodeRune moves i past the character. The result may differ in byte length from the
        // input: the Kelvin sign takes three bytes, its lower case "k" one.
        base::AppendRune(out, map(base::DecodeRune(s, i)));
    }
    return out;
}

char32_t Lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// Sharp s has no simple upper-case mapping in the Unicode data; keep it (it is a GSM
// character, its capital form is not).
constexpr char32_t kSharpS = 0xDF;

char32_t Upper(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (c == kSharpS) return c;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

// Title case differs from upper case for digraphs: U+01C6 becomes U+01C5 here, but U+01C4 in
// Upper.
char32_t Title(char32_t c) {
    if (c < 0x80 || c == kSharpS) return Upper(c);
    return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c)));
}

bool IsSpace(char32_t c) {
    // U+0085 is a control character by category, so the test below would miss it.
    if (c == 0x85 || c == 0xA0) return true;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
           cat == UTF8PROC_CATEGORY_ZP;
}

bool IsSeparator(char32_t c) {
    if (c < 0x80) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        return !alnum;
    }
    if (IsLetter(c) || IsDigit(c)) return false;
    return IsSpace(c);
}

// Whether mapping every character leaves the text unchanged.
template <class Map>
bool Unchanged(std::string_view s, Map map) {
    for (size_t i = 0; i < s.size();) {
        char32_t c = base::DecodeRune(s, i);
        if (map(c) != c) return false;
    }
    return true;
}

// The piece of `s` before the first blank (all of it when there is none).
std::string_view FirstPiece(std::string_view s, std::string_view* rest = nullptr) {
    size_t blank = s.find(' ');
    if (rest != nullptr) {
        *rest = blank == std::string_view::npos ? std::string_view() : s.substr(blank + 1);
    }
    return blank == std::string_view::npos ? s : s.substr(0, blank);
}

}  // namespace

bool IsLetter(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

bool IsDigit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

std::string ToLower(std::string_view s) { return MapRunes(s, Lower); }
std::string ToUpper(std::string_view s) { return MapRunes(s, Upper); }

std::string TitleCase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Starting from a blank makes the first character count as a word start. In "new-york" the
    // hyphen is a separator too, giving "New-York".
    char32_t prev = ' ';
    for (size_t i = 0; i < s.size();) {
        char32_t c = base::DecodeRune(s, i);
        base::AppendRune(out, IsSeparator(prev) ? Title(c) : c);
        prev = c;
    }
    return out;
}

bool IsCapitalize(std::string_view word) {
    if (word.empty()) return false;
    size_t i = 0;
    char32_t first = base::DecodeRune(word, i);
    // i is now the byte length of the first character, so a lone "Я" is rejected although it has
    // two bytes.
    if (i >= word.size()) return false;  // a single character
    return Upper(first) == first && Unchanged(word.substr(i), Lower);
}

std::string_view GetStringType(std::string_view text) {
    std::string_view rest;
    std::string_view first = FirstPiece(text, &rest);
    // Only the first piece decides here, so "hello World" is "lower". Text without case, such as
    // "123", passes both tests and is "lower" because this one comes first.
    if (!first.empty() && Unchanged(first, Lower)) return "lower";
    if (!first.empty() && Unchanged(first, Upper)) return "upper";
    const bool two_words = text.find(' ') != std::string_view::npos;
    // "New York" gets here and is "camelCase"; "New york", "iPhone" and the empty text fall
    // through to "capitalize".
    if (two_words && IsCapitalize(first) && IsCapitalize(FirstPiece(rest))) return "camelCase";
    return "capitalize";
}

std::string ToCapitalize(std::string_view text) {
    std::string_view rest;
    std::string_view first = FirstPiece(text, &rest);
    std::string out = TitleCase(first);
    // Comparing sizes, not testing rest, keeps a trailing blank: "new " has an empty rest but
    // still becomes "New ".
    if (first.size() < text.size()) {
        out += ' ';
        out += rest;
    }
    return out;
}

}  // namespace text
