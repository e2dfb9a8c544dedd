#pragma once
// POST /campaign/updatePreview: the request record and its binding; render/preview.h renders
// the sample rows.
//
// Start-up registers the route with the process-wide thesaurus store and cache:
//
//     api::RegisterPreviewRoutes(server, pool, thesaurus, thesaurusCache);

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/server.h"
#include "base/error.h"
#include "db/pg.h"
#include "render/message.h"
#include "render/preview.h"
#include "text/template.h"
#include "text/thesaurus.h"

namespace api {

// The request record (named SRoutePreview in binding errors).
struct PreviewRequest {
    int64_t CustomerId = 0;                                  // "customer_id", required
    std::vector<render::SMessageTemplate> MessageTemplates;  // "message_templates", required
    std::vector<std::string> RowSet;     // "rowset", required: JSON arrays of texts
    std::string PhoneAdd;                // "phone_add"
    int64_t PhoneCut = 0;                // "phone_cut"
    text::FieldMap Defaults;             // "defaults"
    bool BoostMode = false;              // "boost_mode"
    bool ShortLinkTrackMessage = false;  // "short_link_track_message"
    std::optional<std::map<std::string, int64_t>> Mapping;  // "mapping"
    int64_t ShortLinkBookId = 0;                            // "short_link_book_id"
    std::string ShortLinkType;                              // "short_link_type"
    std::vector<std::string> ShortLinkDomains;              // "short_link_domains"
    std::vector<std::string> ShortLinkHashtags;             // "short_link_hashtags"
    bool ShortLinkProtocol = false;                         // "short_link_protocol"
    bool ShortLinkWww = false;                              // "short_link_www"
    bool ShortLinkUseSubdomain = false;                     // "short_link_use_subdomain"
    int64_t BoostGroupSize = 0;                             // "boost_group_size"
};

// Reads the request from a JSON or form body (in a form, each message template is one value
// holding a JSON object, and defaults / mapping are JSON object texts). The error is the text
// answered with 400.
base::Error BindRoutePreview(const http::Body& body, PreviewRequest& out);

// The whole endpoint after reading the body: binding, row decoding, the thesaurus use
// protocol and the preview.
http::Answer UpdatePreview(const http::Body& body, db::Pool& pool, text::Thesaurus& thesaurus,
                           text::ThesaurusCache& cache,
                           const text::UnixClock& clock = text::SystemUnixSeconds);

// Registers POST "/campaign/updatePreview". The pool, store and cache must outlive the server.
void RegisterPreviewRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                           text::ThesaurusCache& cache);

}  // namespace api
