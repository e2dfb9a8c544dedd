#include "service/import_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "metrics/hooks.h"

namespace service {

std::string StagingTablePrefix(int import_type) {
    switch (import_type) {
        case kImportContacts: return "tmp_contact_";
        case kImportCampaign: return "tmp_campaign_";
        case kImportStopList: return "tmp_stop_list_";
        case kImportShortLinkBook: return "tmp_short_link_";
        case kImportNumberLookup: return "tmp_number_lookup_";
        default: return "";
    }
}

std::string ErrorFileHeader(int import_type) {
    return import_type == kImportShortLinkBook ? "Line #,URL,Error" : "Line #,Phone number,Error";
}

base::Result<int64_t> CreateImport(db::Pool& db, int64_t user_id, int import_type, int64_t skip,
                                   const std::optional<Mapping>& mapping) {
    nlohmann::json m = nullptr;
    if (mapping) {
        m = nlohmann::json::object();
        for (const auto& [k, v] : *mapping) m[k] = v;
    }
    auto r = db.QueryRow(
        "insert into import_service (\"import_user_id\", \"import_type\", \"import_skip\", "
        "\"import_mapping\") values ($1, $2, $3, $4) returning import_id",
        {db::P(user_id), db::P(import_type), db::P(skip), db::P(m.dump())});
    if (!r.ok()) {
        base::Log().Error(r.error().text());
        return r.error();
    }
    metrics::ImportCreated(r->Int(0, 0), import_type);
    return r->Int(0, 0);
}

void UpdateImportStatus(db::Pool& db, int64_t import_id, int status, const std::string& error,
                        const std::vector<std::string>& last_errors) {
    db::Param errors = db::Null();
    if (!last_errors.empty()) errors = nlohmann::json(last_errors).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    db.Exec("update import_service set import_status = $1, import_error = $2, last_errors = $3 "
            "where import_id = $4",
            {db::P(status), db::TextOrNull(error), errors, db::P(import_id)});
    metrics::ImportStatus(import_id, status);
}

void UpdateImportCounts(db::Pool& db, int64_t import_id, const ImportCounts& c) {
    db.Exec("update import_service set rows_total = $1, rows_skipped = $2, rows_inserted = $3, "
            "rows_error = $4, rows_duplicated = $5, total_segments = $6, approximate_cost = $7 "
            "where import_id = $8",
            {db::P(c.total), db::P(c.skipped), db::P(c.inserted), db::P(c.errors),
             db::P(c.duplicated), db::P(c.total_segments), db::P(c.approximate_cost),
             db::P(import_id)});
}

base::Result<Customer> GetCustomer(db::Pool& db, int64_t import_id) {
    auto r = db.QueryRow(
        "select wu.customer_id, wu.web_user_id from import_service ims inner join web_user wu on "
        "ims.import_user_id = wu.web_user_id where ims.import_id = $1",
        {db::P(import_id)});
    if (!r.ok()) return r.error();
    return Customer{r->Int(0, 0), r->Int(0, 1)};
}

base::Error SetErrorNotCompleted(db::Pool& db) {
    auto r = db.Exec(
        "update import_service set import_status = $1, import_error = 'Cancelled' where "
        "import_status in ($2, $3) returning import_id, import_type",
        {db::P(kStatusFailed), db::P(kStatusWaiting), db::P(kStatusRunning)});
    if (!r.ok()) return r.error();
    for (int i = 0; i < r->size(); ++i) {
        int64_t id = r->Int(i, 0);
        base::Log().Debug(fmt::format("Drop table for import {}", id));
        std::string prefix = StagingTablePrefix(static_cast<int>(r->Int(i, 1)));
        if (prefix.empty()) continue;
        db.Exec(fmt::format("DROP table IF EXISTS {}{}", prefix, id));
    }
    return {};
}

}  // namespace service
