#pragma once
// The regular expressions and alphabets shared by the message text code. They are compiled
// once, on first use, and only read afterwards (safe from every thread).

#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace text {

// Literal links to shorten: "(?m)\b(https?:\/\/)?(www\.)?...".
const RE2& UrlRegex();
// The [link] placeholder.
const RE2& LinkRegex();
// Single-brace tokens: generated tokens {a5}, {A3}, {d4}, {w6}, {W6} and rotations {x|y}.
const RE2& BraceTokenRegex();
// Double-brace thesaurus tokens: {{greeting}}.
const RE2& DoubleBraceTokenRegex();
// The next match of BraceTokenRegex (DoubleBraceTokenRegex) in `text` at or after `pos`, found
// without the regex engine: both patterns match from a '{' ("{{") to the first '}' after it
// (which must be followed by a second '}'). Valid UTF-8 only (see base::ValidUtf8); the token is
// text[start, end). False when there is none.
bool FindBraceToken(std::string_view text, size_t pos, size_t& start, size_t& end);
bool FindDoubleBraceToken(std::string_view text, size_t pos, size_t& start, size_t& end);

// Appends `text` to `out` with every token of width-brace delimiters (1: BraceTokenRegex, 2:
// DoubleBraceTokenRegex) replaced by what `replace(content, out)` appends for the text between
// the braces. Valid UTF-8 is scanned without the regex engine; other text goes through it, so
// both find the same tokens.
template <size_t Width, class Replace>
void ReplaceBracedTokens(std::string_view text, std::string& out, Replace&& replace) {
    static_assert(Width == 1 || Width == 2);
    if (base::ValidUtf8(text)) {
        size_t pos = 0, start = 0, end = 0;
        while (Width == 1 ? FindBraceToken(text, pos, start, end)
                          : FindDoubleBraceToken(text, pos, start, end)) {
            out.append(text, pos, start - pos);
            replace(text.substr(start + Width, end - start - 2 * Width), out);
            pos = end;
        }
        out.append(text, pos, std::string_view::npos);
        return;
    }
    const RE2& re = Width == 1 ? BraceTokenRegex() : DoubleBraceTokenRegex();
    size_t pos = 0;
    re2::StringPiece match;
    while (pos < text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos,
                                         text.size(), RE2::UNANCHORED, &match, 1)) {
        const size_t start = static_cast<size_t>(match.data() - text.data());
        out.append(text, pos, start - pos);
        replace(std::string_view(match.data() + Width, match.size() - 2 * Width), out);
        pos = start + match.size();
    }
    out.append(text, pos, std::string_view::npos);
}

// The kind patterns "(?m)a(\d+)", "(?m)A(\d+)", "(?m)d(\d+)", "(?m)w(\d+)", "(?m)W(\d+)".
const std::array<const RE2*, 5>& KindRegexes();

// The source texts of the patterns above (the thesaurus check composes its own expression
// from them).
extern const std::string_view kUrlPatternBody;         // without the (?m) flag
extern const std::string_view kBraceTokenPatternBody;  // without the (?m) flag
extern const std::string_view kDoubleBraceTokenPatternBody;

// Alphabets of the generated tokens.
inline constexpr std::string_view kLowerAlphabet = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUpperAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigitAlphabet = "0123456789";
inline constexpr std::string_view kLowerDigitAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kUpperDigitAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Token kinds reported by the thesaurus check.
inline constexpr std::array<std::string_view, 5> kTokenKinds = {"generator", "link", "url", "field",
                                                                "thesaurus"};
// Gender words.
inline constexpr std::array<std::string_view, 4> kGenderWords = {"male", "female", "f", "m"};

}  // namespace text
