/*
 * Scans raw JSON text for bracket nesting and words the errors that name the depth limit or a
 * value's kind.
 */
#include "base/json_limits.h"

#include <fmt/format.h>

namespace base {

std::string JsonTooDeepText() {
    return fmt::format("json: nested deeper than {} levels", kMaxJsonDepth);
}

bool JsonDepthExceeds(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // The depth is raised before the test, so exactly `limit` levels pass: with a
                // limit of 2, "[[1]]" gives false, while "[[[" returns true at its third bracket.
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // Syntax is unchecked, so closers may come first. Without this guard "]][" would
                // wrap the unsigned depth and count as too deep.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

std::string JsonTypeName(const nlohmann::json& v) {
    using Json = nlohmann::json;
    switch (v.type()) {
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::null:
            return "null";
        // Signed, unsigned and floating-point values all land here.
        default:
            return "number";
    }
}

}  // namespace base
