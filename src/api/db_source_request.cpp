/*
 * Reads the request fields of three database sources and opens a reader for each kind. The work
 * has two steps: a Bind function fills SourceFields from the body, and the matching Open function
 * takes those fields and a database pool to build a configured reader. The three kinds differ in
 * field names and reader type and share the helpers for the rest.
 */
#include "api/db_source_request.h"

#include <fmt/format.h>

#include "base/json_limits.h"
#include "sources/campaign_reader.h"
#include "sources/number_lookup_reader.h"
#include "sources/phone_book_reader.h"

namespace api {
namespace {

// The record and field names passed in label the binder's errors, and the keys are what is looked
// up in the body. The id alone is marked required.
BoundSource BindFields(const http::Body& body, const char* record, const char* idField,
                       const char* idKey, const char* filterField, const char* filterKey) {
    BoundSource out;
    SourceFields& f = out.fields;
    if (auto err = http::Binder(body, record)
                       .Int(idField, idKey, f.id, {.required = true})
                       .Text(filterField, filterKey, f.filter)
                       .Int("Random", "random", f.random)
                       .Finish();
        !err.ok())
        return BoundSource::Fail(err);
    // Refused before any work: the filter is parsed later, when the rows are read.
    if (base::JsonDepthExceeds(f.filter))
        return BoundSource::Fail(
            base::Error(base::ErrorCode::kInvalidArgument, base::JsonTooDeepText()));
    return out;
}

// An empty filter or a random count of zero or less leaves the reader's own setting untouched.
// Call it before Selected, which takes over reader.info with the name set here.
void Configure(sources::DatabaseReader& reader, const SourceFields& f, std::string name) {
    reader.info.name = std::move(name);
    if (!f.filter.empty()) reader.Filter = f.filter;
    if (f.random > 0) reader.Random = f.random;
}

// A place without a database: a fault of the service's set-up.
base::Error NoDatabase() { return base::Error(base::ErrorCode::kInternal, "Unable to connect DB"); }

SourceSelection Selected(std::shared_ptr<sources::DatabaseReader> reader) {
    SourceSelection out;
    // Has to come before the move below, which leaves `reader` null.
    out.info = reader->info;
    out.reader = std::move(reader);
    return out;
}

}  // namespace

// The place is ignored: binding needs no database, so bad fields are reported even where none is
// set up.
BoundSource BindPhoneBookFields(const http::Body& body, const SourcePlace&) {
    return BindFields(body, "SRouteSourcePhoneBook", "PhoneBookId", "phone_book_id",
                      "PhoneBookFilter", "phone_book_filter");
}

BoundSource BindCampaignFields(const http::Body& body, const SourcePlace&) {
    return BindFields(body, "SRouteSourceCampaign", "CampaignId", "campaign_id", "CampaignFilter",
                      "campaign_filter");
}

BoundSource BindNumberLookupFields(const http::Body& body, const SourcePlace&) {
    return BindFields(body, "SRouteSourceNumberLookup", "NumberLookupTaskId",
                      "number_lookup_task_id", "NumberLookupFilter", "number_lookup_filter");
}

SourceSelection OpenPhoneBookSource(const SourceFields& f, const SourcePlace& place) {
    // The pool is dereferenced just below, so a missing one has to be turned into an error first.
    if (place.pool == nullptr) return SourceSelection::Fail(NoDatabase());
    std::shared_ptr<sources::PhoneBookReader> reader =
        sources::NewPhoneBookReader(f.id, *place.pool);
    // The name carries the id, as in "phone book #12" for id 12.
    Configure(*reader, f, fmt::format("phone book #{}", f.id));
    return Selected(std::move(reader));
}

SourceSelection OpenCampaignSource(const SourceFields& f, const SourcePlace& place) {
    if (place.pool == nullptr) return SourceSelection::Fail(NoDatabase());
    std::shared_ptr<sources::CampaignReader> reader = sources::NewCampaignReader(f.id, *place.pool);
    Configure(*reader, f, fmt::format("campaign #{}", f.id));
    return Selected(std::move(reader));
}

SourceSelection OpenNumberLookupSource(const SourceFields& f, const SourcePlace& place) {
    if (place.pool == nullptr) return SourceSelection::Fail(NoDatabase());
    std::shared_ptr<sources::NumberLookupReader> reader =
        sources::NewNumberLookupReader(f.id, *place.pool);
    // This factory's result is tested before Configure dereferences it; a null reader becomes an
    // internal error.
    if (!reader)
        return SourceSelection::Fail(
            base::Error(base::ErrorCode::kInternal, kErrCannotReadNumberLookup));
    Configure(*reader, f, fmt::format("number lookup task #{}", f.id));
    return Selected(std::move(reader));
}

}  // namespace api
