/*
 * Replaces {{name}} tokens with a random word from the group of that name, and finds plain
 * thesaurus words in a text. Both work on tables passed in or read from a snapshot, so nothing is
 * remembered between calls. For substitution, the token's text is looked up twice, from
 * lower-cased name to group id and from id to group, and the drawn word then takes on the token's
 * letter case. In the search, matches already in the list block their characters, so matches that
 * should win over plain words must be appended first.
 */
#include "text/thesaurus_text.h"

#include <algorithm>

#include "base/utf8.h"
#include "text/letter_case.h"
#include "text/patterns.h"

namespace text {

namespace {

void AppendThesaurusContent(std::string_view content, const GroupMap* groups,
                            const GroupIdMap* group_to_id, base::Rng& rng, std::string& out) {
    if (content.empty()) return;
    const ThesaurusGroup* group = nullptr;
    // A missing table, an unknown name or an id without a group all leave the pointer null, and
    // the token's text is then written as it stands.
    if (groups != nullptr && group_to_id != nullptr) {
        if (auto id = group_to_id->find(ToLower(content)); id != group_to_id->end()) {
            if (auto g = groups->find(id->second); g != groups->end() && g->second) {
                group = g->second.get();
            }
        }
    }
    if (group == nullptr || group->Words.empty()) {
        out += content;
        return;
    }
    const std::string& word = group->Words[rng.Below(group->Words.size())].Word;
    const std::string_view style = GetStringType(content);
    if (style == "upper") {
        out += ToUpper(word);
    } else if (style == "lower") {
        // The stored spelling is kept here, so capitals inside a stored word survive a lower-case
        // token.
        out += word;
    } else if (style == "capitalize") {
        out += ToCapitalize(word);
    } else {
        out += TitleCase(word);
    }
}

}  // namespace

void ReplaceThesaurusTo(std::string_view text, const GroupMap* groups,
                        const GroupIdMap* group_to_id, base::Rng& rng, std::string& out) {
    // Text without an opening pair of braces is copied whole and draws nothing from rng.
    if (text.find("{{") == std::string_view::npos) {
        out += text;
        return;
    }
    ReplaceBracedTokens<2>(text, out, [&](std::string_view content, std::string& to) {
        AppendThesaurusContent(content, groups, group_to_id, rng, to);
    });
}

std::string ReplaceThesaurus(std::string_view text, const GroupMap* groups,
                             const GroupIdMap* group_to_id, base::Rng& rng) {
    std::string out;
    out.reserve(text.size() + 16);
    ReplaceThesaurusTo(text, groups, group_to_id, rng, out);
    return out;
}

void to_json(nlohmann::json& j, const ThesaurusMatch& m) {
    j = nlohmann::json{{"match", m.match},         {"word", m.word},
                       {"groups", nullptr},        {"start_index", m.start_index},
                       {"end_index", m.end_index}, {"type", m.type}};
    // An absent list stays null in the JSON, while a present but empty one becomes an empty array.
    if (m.groups) {
        auto list = nlohmann::json::array();
        for (const auto& g : *m.groups) list.push_back(*g);
        j["groups"] = std::move(list);
    }
}

size_t MatchAllThesaurus(std::string_view text, const ThesaurusView& view,
                         std::vector<ThesaurusMatch>& matches) {
    // Byte offset of every character, plus the end.
    std::vector<size_t> offsets;
    std::vector<char32_t> chars;
    offsets.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
        offsets.push_back(i);
        chars.push_back(base::DecodeRune(text, i));
    }
    // The extra entry lets a window that ends with the last character read offsets[p + len]. For
    // "é!" the offsets are 0, 2 and 3.
    offsets.push_back(text.size());
    const size_t n = chars.size();
    // The character count is returned even when there is nothing to search with.
    if (!view.word_lengths || !view.word_groups) return n;

    // Characters already covered by a match.
    std::vector<uint8_t> covered(n, 0);
    for (const auto& m : matches) {
        // Ranges are clamped to the text, so a match with indexes outside it cannot write past
        // covered.
        for (int64_t p = std::max<int64_t>(m.start_index, 0);
             p < std::min<int64_t>(m.end_index, static_cast<int64_t>(n)); ++p) {
            covered[static_cast<size_t>(p)] = 1;
        }
    }
    auto word_char = [&](size_t p) { return IsLetter(chars[p]) || IsDigit(chars[p]); };

    // Longest first decides overlaps: in "a big red car", "big red" (length 7) takes characters 2
    // to 8, and "red" at 6 is then skipped as covered.
    for (int len_int : *view.word_lengths) {
        if (len_int <= 0) continue;
        const size_t len = static_cast<size_t>(len_int);
        size_t p = 0;
        while (p + len <= n) {
            if (std::any_of(covered.begin() + p, covered.begin() + p + len,
                            [](uint8_t c) { return c != 0; })) {
                ++p;
                continue;
            }
            const std::string_view window = text.substr(offsets[p], offsets[p + len] - offsets[p]);
            // The keys are lower-case and the window is compared as it is, so a capital letter in
            // the text would prevent a match.
            auto it = view.word_groups->find(window);
            if (it != view.word_groups->end() && (p == 0 || !word_char(p - 1)) &&
                (p + len == n || !word_char(p + len))) {
                ThesaurusMatch m;
                m.match = std::string(window);
                m.word = m.match;
                std::vector<ThesaurusGroupPtr> groups =
                    it->second;  // a copy: never sort stored lists
                std::stable_sort(groups.begin(), groups.end(),
                                 [](const ThesaurusGroupPtr& a, const ThesaurusGroupPtr& b) {
                                     return a->GroupName < b->GroupName;
                                 });
                m.groups = std::move(groups);
                m.start_index = static_cast<int64_t>(p);
                m.end_index = static_cast<int64_t>(p + len);
                m.type = "has_thesaurus";
                matches.push_back(std::move(m));
                std::fill(covered.begin() + p, covered.begin() + p + len, 1);
                // The character after a match is not a letter or digit, or the text has ended, so
                // the scan resumes one past it: a match at 2 of length 7 continues at 10.
                p += len + 1;
                continue;
            }
            ++p;
        }
    }
    return n;
}

size_t MatchAllThesaurus(std::string_view text, const Thesaurus& thesaurus, int64_t customer,
                         std::vector<ThesaurusMatch>& matches) {
    // The temporary snapshot lives until the call returns, which keeps its tables alive throughout
    // the search.
    return MatchAllThesaurus(text, thesaurus.Snapshot(customer), matches);
}

}  // namespace text
