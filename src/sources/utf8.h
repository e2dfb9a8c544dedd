#pragma once
// UTF-8 helpers for the readers: validation and repair of texts that arrive from files.

#include <cstdint>
#include <string>
#include <string_view>

namespace sources {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsValidUtf8(std::string_view s);

// `s` with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Makes `s` valid UTF-8 in place (cheap when it already is).
void MakeValidUtf8(std::string& s);

// Appends the UTF-8 form of the code point `cp` (the caller passes code points, not surrogates).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace sources
