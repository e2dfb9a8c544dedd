#pragma once
// Unicode letter case of message texts (simple one-to-one case mapping of utf8proc), so that
// Cyrillic and accented words behave like Latin ones.

#include <string>
#include <string_view>

namespace text {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Title case: every character that starts a word is put in title case; a word starts at the
// beginning and after a blank or an ASCII character that is not a letter, digit or underscore.
std::string TitleCase(std::string_view s);

// At least two characters, the first unchanged by upper-casing, the rest by lower-casing.
bool IsCapitalize(std::string_view word);

// "lower", "upper", "camelCase" or "capitalize", judged on the words split at single blanks.
std::string_view GetStringType(std::string_view text);

// The first piece (split at single blanks) in title case, the others unchanged.
std::string ToCapitalize(std::string_view text);

// Character classes used for word boundaries.
bool IsLetter(char32_t c);
bool IsDigit(char32_t c);

}  // namespace text
