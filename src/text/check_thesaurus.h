#pragma once
// POST /campaign/checkThesaurus: the markup of a template for the campaign editor (thesaurus
// tokens, generated tokens and rotations, field placeholders, link placeholders, URLs and
// plain words that belong to a thesaurus group), with positions in characters.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/pg.h"
#include "text/thesaurus.h"
#include "text/thesaurus_text.h"

namespace text {

struct SRouteThesaurus {
    int64_t CustomerId = 0;           // "customer_id", required
    std::string TemplateText;         // "template_text"
    std::vector<std::string> Fields;  // "fields": the template's field names
};

// The matches of a template, sorted by start position. Runs the thesaurus use protocol.
std::vector<ThesaurusMatch> CheckTemplate(const SRouteThesaurus& request, db::Pool& pool,
                                          Thesaurus& thesaurus, ThesaurusCache& cache,
                                          const UnixClock& clock = SystemUnixSeconds);

}  // namespace text
