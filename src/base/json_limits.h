#pragma once
// Bounds on JSON taken from requests. Every JSON text from a caller is measured with
// JsonDepthExceeds before it is decoded, so that no later step (decoding, copying, printing,
// filter parsing) recurses deeper than kMaxJsonDepth.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

// Objects and arrays nested deeper than this are refused; real filters and bodies use a few.
inline constexpr size_t kMaxJsonDepth = 64;

// The error text for a document nested too deeply.
std::string JsonTooDeepText();

// True when `text`, read as JSON, opens more than `limit` objects/arrays inside each other.
// One pass without recursion; brackets inside strings do not count. Syntax is not checked.
bool JsonDepthExceeds(std::string_view text, size_t limit = kMaxJsonDepth);

// The kind of a JSON value as decoding errors name it: null, bool, string, array, object, number.
std::string JsonTypeName(const nlohmann::json& v);

}  // namespace base
