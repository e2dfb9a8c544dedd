#pragma once
// Template substitution: field placeholders in square brackets ([first_name]) and the
// single-brace tokens, rotations {Hi|Hello} and generated tokens {a5}.
//
// Messages are rendered by render::MessageRenderer (render/message.h), which keeps the order:
// ReplaceTemplate (fields), the caller's boost reseed, ReplaceThesaurus (text/thesaurus_text.h),
// ReplaceRotate, then the links.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/rng.h"

namespace text {

// Transparent hashing so that lookups by string_view need no temporary string.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Field name (exactly as written between the brackets) to value.
using FieldMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// The longest generated token ({a5} draws 5 characters): a larger number is cut down to this,
// so that a template cannot make one message eat the memory.
inline constexpr int64_t kMaxGeneratedTokenLength = 1000;

// Replaces every [name] placeholder. A non-empty value from `values` wins; otherwise an entry
// of `defaults` (even an empty one) is used; otherwise the placeholder stays as written.
// Either map may be null.
std::string ReplaceTemplate(std::string_view tmpl, const FieldMap* values,
                            const FieldMap* defaults);
// The same, appending to `out` (lets a caller reuse one buffer).
void ReplaceTemplateTo(std::string_view tmpl, const FieldMap* values, const FieldMap* defaults,
                       std::string& out);

// Replaces every single-brace token, drawing from `rng` in token order.
std::string ReplaceRotate(std::string_view text, base::Rng& rng);
// The same, appending to `out` (lets a caller reuse one buffer).
void ReplaceRotateTo(std::string_view text, base::Rng& rng, std::string& out);

// The replacement for the content of one brace token (the text between the braces): the
// empty text, a generated token or one option of a rotation. Appends to `out`.
void AppendTokenContent(std::string_view content, base::Rng& rng, std::string& out);

}  // namespace text
