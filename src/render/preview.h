#pragma once
// The campaign preview: a handful of sample rows rendered with a campaign's templates the way
// the campaign would (fields, thesaurus, rotations and generated tokens, links), with
// fixed-shape placeholder links instead of created ones. Nothing is written to the database.
// Its sample rows come as rowset entries (DecodePreviewRow); POST /campaign/updatePreview is in
// api/preview_routes.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg.h"
#include "sources/row_source.h"
#include "text/template.h"
#include "text/thesaurus.h"

namespace render {

// What the preview renders with.
struct PreviewOptions {
    bool boost_mode = false;
    std::vector<std::string> templates;  // taken in turn, one per rendered row
    std::optional<std::map<std::string, int64_t>> mapping;
    int64_t short_link_book_id = 0;
    std::string short_link_type;
    std::vector<std::string> short_link_domains;
    std::vector<std::string> short_link_hashtags;
    bool short_link_protocol = false;
    bool short_link_www = false;
    bool short_link_use_subdomain = false;
    int64_t boost_group_size = 0;
};

// Decodes one rowset entry, a JSON array of texts. A malformed entry logs a warning and gives
// what could be read: no cells for text that is not JSON, an empty cell for an element that
// is not a text. Invalid UTF-8 is replaced before decoding.
sources::Row DecodePreviewRow(std::string_view entry);

// The placeholder link for a domain: " [https://][www.][XXXXXX.]domain/[XXXXXX]YYYY ".
std::string PreviewLink(std::string_view domain, bool protocol, bool www, bool use_subdomain);

// One text per row (the empty text for a row that cannot be rendered), or nothing when the
// mapping has no phone_number column. `thesaurus` is the customer's snapshot (UseThesaurus).
// Reads the short link book and the domains of hashtags from `pool`; writes nothing.
std::optional<std::vector<std::string>> GeneratePreview(
    db::Pool& pool, const text::ThesaurusView& thesaurus, const std::vector<sources::Row>& rows,
    std::string_view phone_add, int64_t phone_cut, const text::FieldMap& defaults,
    const PreviewOptions& options);

}  // namespace render
