/*
 * Fills in message templates in two independent passes: named fields in square brackets, and
 * random choices or generated characters in braces. Both copy the plain text between placeholders
 * in runs and append to a caller's buffer; the functions returning a string wrap those. Inserted
 * text is not scanned again within the same pass. The random pass consumes numbers from the shared
 * generator, so the count and order of draws decide what later tokens produce.
 */
#include "text/template.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "text/patterns.h"

namespace text {

namespace {

// For "a12" and friends: the alphabet and the length. Returns false for anything else.
bool ParseGenerated(std::string_view content, std::string_view& alphabet, int64_t& length) {
    // A letter without a number, as in {a}, is not a generated token; its caller then treats it as
    // plain text.
    if (content.size() < 2) return false;
    switch (content[0]) {
        case 'a':
            alphabet = kLowerAlphabet;
            break;
        case 'A':
            alphabet = kUpperAlphabet;
            break;
        case 'd':
            alphabet = kDigitAlphabet;
            break;
        case 'w':
            alphabet = kLowerDigitAlphabet;
            break;
        case 'W':
            alphabet = kUpperDigitAlphabet;
            break;
        default:
            return false;
    }
    int64_t n = 0;
    bool overflow = false;
    for (size_t i = 1; i < content.size(); ++i) {
        const char c = content[i];
        // One non-digit rejects the whole content: {a5x} ends up as the text "a5x".
        if (c < '0' || c > '9') return false;
        // The test comes before the multiplication, which would otherwise overflow. The loop goes
        // on after an overflow so that a later non-digit is still noticed.
        if (n > (INT64_MAX - (c - '0')) / 10) overflow = true;
        if (!overflow) n = n * 10 + (c - '0');
    }
    // A number too large for an integer gives the empty text.
    length = overflow ? 0 : std::min(n, kMaxGeneratedTokenLength);
    return true;
}

}  // namespace

std::string ReplaceTemplate(std::string_view tmpl, const FieldMap* values,
                            const FieldMap* defaults) {
    if (std::memchr(tmpl.data(), '[', tmpl.size()) == nullptr) return std::string(tmpl);
    std::string out;
    out.reserve(tmpl.size() + 32);
    ReplaceTemplateTo(tmpl, values, defaults, out);
    return out;
}

void ReplaceTemplateTo(std::string_view tmpl, const FieldMap* values, const FieldMap* defaults,
                       std::string& out) {
    if (std::memchr(tmpl.data(), '[', tmpl.size()) == nullptr) {
        out += tmpl;
        return;
    }
    // '[' and ']' are ASCII, so scanning bytes of UTF-8 is scanning characters.
    size_t open = std::string_view::npos;  // position of the pending '['
    size_t copied = 0;                     // tmpl[0, copied) is already in `out`
    for (size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        if (c == '[') {
            // An earlier '[' without its ']' and its name stay as written.
            out.append(tmpl, copied, i - copied);
            // The bracket itself is left uncopied until it is known whether a value replaces it.
            // With b set to X, "[a[b]" first writes "[a", then X, giving "[aX".
            copied = i;
            open = i;
        } else if (c == ']' && open != std::string_view::npos) {
            const std::string_view name = tmpl.substr(open + 1, i - open - 1);
            const std::string* value = nullptr;
            if (values != nullptr) {
                // An empty value counts as missing, so the defaults get their turn.
                if (auto it = values->find(name); it != values->end() && !it->second.empty())
                    value = &it->second;
            }
            if (value == nullptr && defaults != nullptr) {
                // A default entry counts even when it is empty.
                if (auto it = defaults->find(name); it != defaults->end()) value = &it->second;
            }
            if (value != nullptr) {
                out += *value;
                copied = i + 1;
            }  // otherwise the placeholder is copied later as it stands
            // With no bracket pending, further ']' characters are ordinary text.
            open = std::string_view::npos;
        }
    }
    out.append(tmpl, copied, std::string_view::npos);
}

void AppendTokenContent(std::string_view content, base::Rng& rng, std::string& out) {
    if (content.empty()) return;
    std::string_view alphabet;
    int64_t length = 0;
    if (ParseGenerated(content, alphabet, length)) {
        for (int64_t i = 0; i < length; ++i) out.push_back(alphabet[rng.Below(alphabet.size())]);
        return;
    }
    // Options are the bars plus one, so "a||b" has three, the middle one empty.
    size_t options = 1;
    for (char c : content) options += c == '|';
    // A single option is written without a draw, leaving the generator's sequence untouched.
    if (options == 1) {
        out += content;
        return;
    }
    uint64_t pick = rng.Below(options);
    size_t start = 0;
    for (;;) {
        size_t bar = content.find('|', start);
        if (pick == 0) {
            // For "Hi|Hello|Hey" and pick 1, start is 3 and bar is 8, which gives "Hello". The
            // last option has no bar after it, and npos as the length takes the rest. Since pick
            // is below the option count, a bar is found whenever pick is above 0.
            out += content.substr(start, bar == std::string_view::npos ? bar : bar - start);
            return;
        }
        --pick;
        start = bar + 1;
    }
}

void ReplaceRotateTo(std::string_view text, base::Rng& rng, std::string& out) {
    if (std::memchr(text.data(), '{', text.size()) == nullptr) {
        out += text;
        return;
    }
    ReplaceBracedTokens<1>(text, out, [&rng](std::string_view content, std::string& to) {
        AppendTokenContent(content, rng, to);
    });
}

std::string ReplaceRotate(std::string_view text, base::Rng& rng) {
    std::string out;
    out.reserve(text.size());
    ReplaceRotateTo(text, rng, out);
    return out;
}

}  // namespace text
