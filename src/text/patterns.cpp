/*
 * Compiles each message-text pattern on the first call of its accessor and returns the same object
 * from then on. The pattern bodies are kept without the (?m) flag, which Compile puts in front.
 * The two Find functions locate brace tokens by plain character searches and report half-open
 * ranges, so a caller can pass the returned end as the next pos.
 */
#include "text/patterns.h"

#include <string>

namespace text {

const std::string_view kUrlPatternBody =
    R"re(\b(https?:\/\/)?(www\.)?[-a-zA-Z0-9@:%._\+~#=]{2,256}\.[a-z]{2,6}\b([-a-zA-Z0-9@:%_\+.~#?&\/=\[\]{}]*))re";
const std::string_view kBraceTokenPatternBody =
    R"re(\{(?:a(\d+)|A(\d+)|d(\d+)|w(\d+)|W(\d+)|((?:[^|}]*\|)*(?:[^|}]*)))\})re";
const std::string_view kDoubleBraceTokenPatternBody =
    R"re(\{\{(?:a(\d+)|A(\d+)|d(\d+)|w(\d+)|W(\d+)|((?:[^|}]*\|)*(?:[^|}]*)))\}\})re";

namespace {

const RE2& Compile(std::string_view body) {
    // Leaked on purpose: the patterns live for the whole process.
    auto* re = new RE2("(?m)" + std::string(body));
    return *re;
}

}  // namespace

const RE2& UrlRegex() {
    static const RE2& re = Compile(kUrlPatternBody);
    return re;
}

const RE2& LinkRegex() {
    static const RE2& re = Compile(R"re(\[link\])re");
    return re;
}

const RE2& BraceTokenRegex() {
    static const RE2& re = Compile(kBraceTokenPatternBody);
    return re;
}

const RE2& DoubleBraceTokenRegex() {
    static const RE2& re = Compile(kDoubleBraceTokenPatternBody);
    return re;
}

bool FindBraceToken(std::string_view text, size_t pos, size_t& start, size_t& end) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) return false;
    const size_t close = text.find('}', open + 1);
    // With no '}' after the first '{' there is none after a later '{' either, so the search can
    // end here.
    if (close == std::string_view::npos) return false;
    start = open;
    end = close + 1;
    return true;
}

// In "{{a} {{b}}" the lone '}' at 3 rejects the first "{{"; the search resumes at 4 and reports
// [5, 10).
bool FindDoubleBraceToken(std::string_view text, size_t pos, size_t& start, size_t& end) {
    for (;;) {
        const size_t open = text.find("{{", pos);
        if (open == std::string_view::npos) return false;
        const size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) return false;
        if (close + 1 < text.size() && text[close + 1] == '}') {
            start = open;
            end = close + 2;
            return true;
        }
        // Every "{{" before this lone '}' runs into it as well.
        pos = close + 1;
    }
}

// The order a, A, d, w, W is that of capture groups 1 to 5 in the two brace patterns.
const std::array<const RE2*, 5>& KindRegexes() {
    static const std::array<const RE2*, 5> all = {
        &Compile(R"re(a(\d+))re"), &Compile(R"re(A(\d+))re"), &Compile(R"re(d(\d+))re"),
        &Compile(R"re(w(\d+))re"), &Compile(R"re(W(\d+))re")};
    return all;
}

}  // namespace text
