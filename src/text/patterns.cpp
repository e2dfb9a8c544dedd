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

const std::array<const RE2*, 5>& KindRegexes() {
    static const std::array<const RE2*, 5> all = {
        &Compile(R"re(a(\d+))re"), &Compile(R"re(A(\d+))re"), &Compile(R"re(d(\d+))re"),
        &Compile(R"re(w(\d+))re"), &Compile(R"re(W(\d+))re")};
    return all;
}

}  // namespace text
