#include "api/db_source_request.h"

#include <fmt/format.h>

#include "base/json_limits.h"
#include "service/database.h"
#include "sources/campaign_reader.h"
#include "sources/number_lookup_reader.h"
#include "sources/phone_book_reader.h"

namespace api {
using namespace sources;
namespace http = api::http;
namespace {

// The fields of one database source type.
struct DbSourceFields {
    int64_t id = 0;
    std::string filter;
    int64_t random = 0;
};

base::Result<DbSourceFields> BindFields(const http::Body& body, const char* record,
                                        const char* idField, const char* idKey,
                                        const char* filterField, const char* filterKey) {
    DbSourceFields f;
    if (auto err = http::Binder(body, record)
                       .Int(idField, idKey, f.id, {.required = true})
                       .Text(filterField, filterKey, f.filter)
                       .Int("Random", "random", f.random)
                       .Finish())
        return err;
    // Refused before any work: the filter is parsed later, when the rows are read.
    if (base::JsonDepthExceeds(f.filter)) return base::Error(base::JsonTooDeepText());
    return f;
}

void Configure(DatabaseReader& reader, const DbSourceFields& f, std::string name) {
    reader.info.name = std::move(name);
    if (!f.filter.empty()) reader.Filter = f.filter;
    if (f.random > 0) reader.Random = f.random;
}

SourceSelection Selected(std::shared_ptr<DatabaseReader> reader) {
    SourceSelection out;
    out.info = reader->info;
    out.reader = std::move(reader);
    return out;
}

}  // namespace

SourceSelection SelectPhoneBookSource(const http::Body& body) {
    auto f = BindFields(body, "SRouteSourcePhoneBook", "PhoneBookId", "phone_book_id",
                        "PhoneBookFilter", "phone_book_filter");
    if (!f.ok()) return SourceSelection::Fail(400, f.error().text());
    auto pg = service::GetDB();
    if (!pg.ok()) return SourceSelection::Fail(500, pg.error().text());
    std::shared_ptr<PhoneBookReader> reader = NewPhoneBookReader(f->id, (*pg)->pool());
    Configure(*reader, *f, fmt::format("phone book #{}", f->id));
    return Selected(std::move(reader));
}

SourceSelection SelectCampaignSource(const http::Body& body) {
    auto f = BindFields(body, "SRouteSourceCampaign", "CampaignId", "campaign_id", "CampaignFilter",
                        "campaign_filter");
    if (!f.ok()) return SourceSelection::Fail(400, f.error().text());
    auto pg = service::GetDB();
    if (!pg.ok()) return SourceSelection::Fail(500, pg.error().text());
    std::shared_ptr<CampaignReader> reader = NewCampaignReader(f->id, (*pg)->pool());
    Configure(*reader, *f, fmt::format("campaign #{}", f->id));
    return Selected(std::move(reader));
}

SourceSelection SelectNumberLookupSource(const http::Body& body) {
    auto f = BindFields(body, "SRouteSourceNumberLookup", "NumberLookupTaskId",
                        "number_lookup_task_id", "NumberLookupFilter", "number_lookup_filter");
    if (!f.ok()) return SourceSelection::Fail(400, f.error().text());
    auto pg = service::GetDB();
    if (!pg.ok()) return SourceSelection::Fail(500, pg.error().text());
    std::shared_ptr<NumberLookupReader> reader = NewNumberLookupReader(f->id, (*pg)->pool());
    if (!reader) return SourceSelection::Fail(500, kErrCannotReadNumberLookup);
    Configure(*reader, *f, fmt::format("number lookup task #{}", f->id));
    return Selected(std::move(reader));
}

}  // namespace api
