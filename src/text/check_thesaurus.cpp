/*
 * Finds the markup in a template and reports each piece with its type and its start and end
 * counted in characters. The text is lower-cased, then scanned from left to right by one
 * expression whose alternatives are named groups. The named group that took part in a match gives
 * its type, and a thesaurus token also gets its group from the view. MatchAllThesaurus runs last,
 * with the markup already in the list, and the result is then sorted by start.
 */
#include "text/check_thesaurus.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "text/letter_case.h"
#include "text/patterns.h"

namespace text {

namespace {

// Group numbers are looked up by these names because the field group exists only when there are
// field names, which shifts the numbers of link and url.
constexpr std::string_view kGroupNames[] = {"thesaurus", "generator", "field", "link", "url"};

std::string CheckPattern(const std::vector<std::string>& fields) {
    std::string p = "(?i)(?P<thesaurus>";
    p += kDoubleBraceTokenPatternBody;
    p += ")|(?P<generator>";
    p += kBraceTokenPatternBody;
    p += ")";
    // With no names the field group would match the empty text at every position and win over link
    // and url, which come later in the alternation.
    if (!fields.empty()) {
        p += "|(?P<field>";
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) p += '|';
            p += "\\[" + RE2::QuoteMeta(fields[i]) + "\\]";
        }
        p += ")";
    }
    p += R"re(|(?P<link>\[link\])|(?P<url>)re";
    p += kUrlPatternBody;
    p += ")";
    return p;
}

// The check expression without field names is the same for every request: compile it once.
const RE2& CheckRegexWithoutFields() {
    static const RE2* re = new RE2(CheckPattern({}));
    return *re;
}

}  // namespace

std::vector<ThesaurusMatch> CheckTemplate(const SRouteThesaurus& request, db::Pool& pool,
                                          Thesaurus& thesaurus, ThesaurusCache& cache,
                                          const UnixClock& clock) {
    // One character maps to one character, so character positions also hold for the template as
    // sent, even where lower-casing changes the byte length.
    const std::string text = ToLower(request.TemplateText);
    const ThesaurusView view = UseThesaurus(pool, thesaurus, cache, request.CustomerId, clock);

    std::unique_ptr<RE2> own;
    if (!request.Fields.empty()) own = std::make_unique<RE2>(CheckPattern(request.Fields));
    const RE2& re = own ? *own : CheckRegexWithoutFields();
    std::vector<ThesaurusMatch> matches;
    if (!re.ok()) {
        base::Log().Error(re.error());
        return matches;
    }

    // Named group -> capture index, in the order the types are reported.
    std::vector<std::pair<std::string_view, int>> named;
    for (std::string_view name : kGroupNames) {
        auto it = re.NamedCapturingGroups().find(std::string(name));
        if (it != re.NamedCapturingGroups().end()) named.emplace_back(name, it->second);
    }
    // Character index of every byte offset.
    std::vector<int64_t> char_at(text.size() + 1, 0);
    {
        int64_t chars = 0;
        for (size_t i = 0; i < text.size();) {
            const size_t start = i;
            base::DecodeRune(text, i);
            // Every byte of a character gets that character's index: "éa" has three bytes and
            // yields 0, 0, 1, then 2 for the end.
            for (size_t k = start; k < i; ++k) char_at[k] = chars;
            ++chars;
        }
        char_at[text.size()] = chars;
    }

    const int ngroups = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
    size_t pos = 0;
    while (pos < text.size() &&
           re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
        const size_t start = static_cast<size_t>(groups[0].data() - text.data());
        const size_t end = start + groups[0].size();
        ThesaurusMatch m;
        m.match = std::string(groups[0]);
        m.start_index = char_at[start];
        m.end_index = char_at[end];
        for (const auto& [name, index] : named) {
            if (groups[static_cast<size_t>(index)].data() != nullptr &&
                !groups[static_cast<size_t>(index)].empty()) {
                m.type = std::string(name);
                break;
            }
        }
        if (m.type == "thesaurus") {
            // The group the token names, found by its lower-cased name.
            const std::string_view content =
                std::string_view(m.match).substr(2, m.match.size() - 4);
            // For "{{city}}" content is "city", a view into m.match, so the lookup must finish
            // before m is moved. A token with no entry here is still reported, without groups.
            if (view.group_to_id && view.groups) {
                if (auto id = view.group_to_id->find(content); id != view.group_to_id->end()) {
                    if (auto g = view.groups->find(id->second); g != view.groups->end()) {
                        m.groups = std::vector<ThesaurusGroupPtr>{g->second};
                    }
                }
            }
        }
        matches.push_back(std::move(m));
        pos = end > pos ? end : pos + 1;  // no alternative matches the empty text
    }

    MatchAllThesaurus(text, view, matches);
    std::stable_sort(matches.begin(), matches.end(),
                     [](const ThesaurusMatch& a, const ThesaurusMatch& b) {
                         return a.start_index < b.start_index;
                     });
    return matches;
}

}  // namespace text
