#pragma once
// POST /campaign/checkThesaurus: the request's binding and answer; text/check_thesaurus.h finds
// the matches.

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/error.h"
#include "db/pg.h"
#include "text/check_thesaurus.h"
#include "text/thesaurus.h"

namespace api {

// Reads the request record from a body; the error is the binding text answered with 400.
base::Error BindRouteThesaurus(const http::Body& body, text::SRouteThesaurus& out);

// The whole endpoint after reading the body: binding, the empty-template answer, the check.
http::Answer CheckThesaurus(const http::Body& body, db::Pool& pool, text::Thesaurus& thesaurus,
                            text::ThesaurusCache& cache,
                            const text::UnixClock& clock = text::SystemUnixSeconds);

// Registers POST "/campaign/checkThesaurus". The store, the cache and the pool must outlive
// the server.
void RegisterThesaurusRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                             text::ThesaurusCache& cache);

}  // namespace api
