#pragma once
// Telephone number check used when guessing what uploaded data holds (delimiter detection,
// column roles). Importers normalise numbers themselves and do not use it.

#include <string_view>

namespace phone {

// True when `text` holds no letter (any Unicode letter category) and from 7 to 15 ASCII
// digits. Everything else (blanks, +, -, parentheses, punctuation, digits of other scripts)
// is ignored; invalid UTF-8 bytes count as U+FFFD.
bool IsPhoneNumber(std::string_view text);

}  // namespace phone
