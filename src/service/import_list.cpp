/*
 * Runs select statements on import_service and turns the rows into ImportRow values. Both queries
 * share one column list, which RowAt reads back by position. ListImports grows its where clause
 * one condition at a time, numbering each placeholder by the size of the parameter list. Database
 * errors go back to the caller as they are.
 */
#include "service/import_list.h"

#include <algorithm>

namespace service {
namespace {

// The order is fixed by the column indexes in RowAt: a column added in the middle shifts those
// after it.
constexpr const char* kColumns =
    "import_id, import_user_id, import_type, import_status, import_error, import_skip, "
    "rows_total, rows_skipped, rows_inserted, rows_error, rows_duplicated, total_segments, "
    "approximate_cost, "
    "to_char(created_ts at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

ImportRow RowAt(const db::Rows& r, int i) {
    ImportRow row;
    row.import_id = r.Int(i, 0);
    row.user_id = r.Int(i, 1);
    row.type = static_cast<int>(r.Int(i, 2));
    row.status = static_cast<int>(r.Int(i, 3));
    row.error = r.OptText(i, 4);
    row.skip = r.Int(i, 5);
    row.counts.total = r.Int(i, 6);
    row.counts.skipped = r.Int(i, 7);
    row.counts.inserted = r.Int(i, 8);
    row.counts.errors = r.Int(i, 9);
    row.counts.duplicated = r.Int(i, 10);
    row.counts.total_segments = r.Int(i, 11);
    row.counts.approximate_cost = r.Double(i, 12);
    row.created = r.Text(i, 13);
    return row;
}

}  // namespace

base::Result<std::optional<ImportRow>> ReadImport(db::Pool& db, int64_t import_id) {
    auto r =
        db.Exec(std::string("select ") + kColumns + " from import_service where import_id = $1",
                {db::P(import_id)});
    if (!r.ok()) return r.error();
    // An unknown id is a success with an empty optional, so callers can tell it from a database
    // error.
    if (r->empty()) return std::optional<ImportRow>();
    return std::optional<ImportRow>(RowAt(*r, 0));
}

base::Result<std::vector<ImportRow>> ListImports(db::Pool& db, const ImportFilter& filter) {
    std::string sql = std::string("select ") + kColumns + " from import_service where true";
    db::Params params;
    // The value is pushed first, so the new size is its placeholder number: with status and
    // user_id set, the text gains "import_status = $1" and "import_user_id = $2".
    auto add = [&](const char* cond, db::Param p) {
        params.push_back(std::move(p));
        sql += " and ";
        sql += cond;
        sql += std::to_string(params.size());
    };
    if (filter.status) add("import_status = $", db::P(*filter.status));
    if (filter.type) add("import_type = $", db::P(*filter.type));
    if (filter.user_id) add("import_user_id = $", db::P(*filter.user_id));
    if (filter.before_id) add("import_id < $", db::P(*filter.before_id));
    if (filter.ids) {
        // Ids 7 and 9 become the array literal "{7,9}", one parameter however many there are. An
        // empty list gives "{}", which matches no record.
        std::string list = "{";
        for (size_t i = 0; i < filter.ids->size(); ++i)
            list += (i ? "," : "") + std::to_string((*filter.ids)[i]);
        list += "}";
        add("import_id = any($", db::P(list));
        sql += "::bigint[])";
    }
    // A limit of 0 becomes 1 and 9000 becomes 500.
    const int limit = std::clamp(filter.limit, 1, kMaxImportPage);
    sql += " order by import_id desc limit " + std::to_string(limit);
    auto r = db.Exec(sql, params);
    if (!r.ok()) return r.error();
    std::vector<ImportRow> out;
    out.reserve(static_cast<size_t>(r->size()));
    for (int i = 0; i < r->size(); ++i) out.push_back(RowAt(*r, i));
    return out;
}

}  // namespace service
