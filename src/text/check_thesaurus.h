#pragma once
// POST /campaign/checkThesaurus: the markup of a template for the campaign editor (thesaurus
// tokens, generated tokens and rotations, field placeholders, link placeholders, URLs and
// plain words that belong to a thesaurus group), with positions in characters.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/pg.h"
#include "service/http.h"
#include "text/thesaurus.h"
#include "text/thesaurus_text.h"

namespace text {

struct SRouteThesaurus {
    int64_t CustomerId = 0;           // "customer_id", required
    std::string TemplateText;         // "template_text"
    std::vector<std::string> Fields;  // "fields": the template's field names
};

// Reads the request record from a body; the error is the binding text answered with 400.
base::Error BindRouteThesaurus(const service::http::Body& body, SRouteThesaurus& out);

// The matches of a template, sorted by start position. Runs the thesaurus use protocol.
std::vector<ThesaurusMatch> CheckTemplate(const SRouteThesaurus& request, db::Pool& pool,
                                          Thesaurus& thesaurus, ThesaurusCache& cache,
                                          const UnixClock& clock = SystemUnixSeconds);

struct CheckAnswer {
    int status = 200;
    nlohmann::json body;
};

// The whole endpoint after reading the body: binding, the empty-template answer, the check.
CheckAnswer CheckThesaurus(const service::http::Body& body, db::Pool& pool, Thesaurus& thesaurus,
                           ThesaurusCache& cache, const UnixClock& clock = SystemUnixSeconds);

// Registers POST "/campaign/checkThesaurus". The store, the cache and the pool must outlive
// the server.
void RegisterThesaurusRoutes(service::http::Server& server, db::Pool& pool, Thesaurus& thesaurus,
                             ThesaurusCache& cache);

}  // namespace text
