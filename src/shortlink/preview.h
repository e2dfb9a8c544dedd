#pragma once
// POST /campaign/updatePreview: renders a handful of sample rows with a campaign's templates
// the way the campaign would (fields, thesaurus, rotations and generated tokens, links), with
// fixed-shape placeholder links instead of created ones. Nothing is written to the database.
//
// Start-up registers the route with the process-wide thesaurus store and cache:
//
//     shortlink::RegisterPreviewRoutes(server, pool, thesaurus, thesaurusCache);

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/pg.h"
#include "sources/line_reader.h"
#include "text/template.h"
#include "text/thesaurus.h"

namespace shortlink {

struct SMessageTemplate {
    int64_t Id = 0;        // "id"
    std::string Text;      // "text"
    bool Enabled = false;  // "enabled" (the preview uses every template)
};

// Decodes one rowset entry, a JSON array of texts. A malformed entry logs a warning and gives
// what could be read: no cells for text that is not JSON, an empty cell for an element that
// is not a text. Invalid UTF-8 is replaced before decoding.
sources::Row DecodePreviewRow(std::string_view entry);

// The options of GeneratePreview.
struct PreviewOptions {
    bool BoostMode = false;
    bool ShortLinkTrackMessage = true;
    std::vector<SMessageTemplate> MessageTemplates;
    std::optional<std::map<std::string, int64_t>> Mapping;
    int64_t ShortLinkBookId = 0;
    std::string ShortLinkType;
    std::vector<std::string> ShortLinkDomains;
    std::vector<std::string> ShortLinkHashtags;
    bool ShortLinkProtocol = false;
    bool ShortLinkWww = false;
    bool ShortLinkUseSubdomain = false;
    int64_t BoostGroupSize = 0;
};

// The placeholder link for a domain: " [https://][www.][XXXXXX.]domain/[XXXXXX]YYYY ".
std::string PreviewLink(std::string_view domain, bool protocol, bool www, bool use_subdomain);

// One text per row (the empty text for a row that cannot be rendered), or nothing when the
// mapping has no phone_number column. `thesaurus` is the customer's snapshot (UseThesaurus).
// Reads the short link book and the domains of hashtags from `pool`; writes nothing.
std::optional<std::vector<std::string>> GeneratePreview(
    db::Pool& pool, int64_t customer_id, const text::ThesaurusView& thesaurus,
    const std::vector<sources::Row>& rows, std::string_view phone_add, int64_t phone_cut,
    const text::FieldMap& defaults, const PreviewOptions& options);

}  // namespace shortlink
