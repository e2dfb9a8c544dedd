#pragma once
// Thesaurus substitution ({{greeting}} becomes a random word of the customer's group of that
// name, in the letter case of the token) and the search for plain thesaurus words that the
// thesaurus check reports.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rng.h"
#include "text/thesaurus.h"

namespace text {

// Replaces every double-brace token: an empty token gives the empty text; a token that names
// no group of the customer gives its content without braces; otherwise one word of the group
// is drawn and written in the token's style (GetStringType). Either map may be null.
std::string ReplaceThesaurus(std::string_view text, const GroupMap* groups,
                             const GroupIdMap* group_to_id, base::Rng& rng);
void ReplaceThesaurusTo(std::string_view text, const GroupMap* groups,
                        const GroupIdMap* group_to_id, base::Rng& rng, std::string& out);

// One highlighted piece of a template in the thesaurus check.
struct ThesaurusMatch {
    std::string match;  // the matched text of the lower-cased template
    std::string word;   // the word of a plain word match, else empty
    std::optional<std::vector<ThesaurusGroupPtr>> groups;  // null when absent
    int64_t start_index = 0;                               // in characters
    int64_t end_index = 0;                                 // exclusive, in characters
    std::string type;  // "thesaurus", "generator", "field", "link", "url" or "has_thesaurus"
};

void to_json(nlohmann::json& j, const ThesaurusMatch& m);

// Appends the plain word matches of an already lower-cased text: longer words first, never
// overlapping a match already in the list, and only where the word is not directly preceded
// or followed by a letter or digit. Returns the number of characters of the text.
size_t MatchAllThesaurus(std::string_view text, const ThesaurusView& view,
                         std::vector<ThesaurusMatch>& matches);
size_t MatchAllThesaurus(std::string_view text, const Thesaurus& thesaurus, int64_t customer,
                         std::vector<ThesaurusMatch>& matches);

}  // namespace text
