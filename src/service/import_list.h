#pragma once
// Reading import records (table import_service) for the status routes: one by id, or a page of
// the newest matching a filter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/pg.h"
#include "service/import_record.h"

namespace service {

// The most records one page may hold.
inline constexpr int kMaxImportPage = 500;

struct ImportRow {
    int64_t import_id = 0;
    int64_t user_id = 0;
    int type = 0;
    int status = 0;
    std::optional<std::string> error;  // NULL when none was recorded
    int64_t skip = 0;
    ImportCounts counts;
    std::string created;  // UTC, "2026-12-17T14:22:28.123Z"
};

// The record of `import_id`; nothing when there is none.
base::Result<std::optional<ImportRow>> ReadImport(db::Pool& db, int64_t import_id);

struct ImportFilter {
    std::optional<int> status;
    std::optional<int> type;
    std::optional<int64_t> user_id;
    std::optional<int64_t> before_id;  // only records with a smaller id
    // Only these ids (the imports this instance tracks); unset: every record.
    std::optional<std::vector<int64_t>> ids;
    int limit = 50;  // 1 to kMaxImportPage
};

// The newest records matching `filter`, by id descending.
base::Result<std::vector<ImportRow>> ListImports(db::Pool& db, const ImportFilter& filter);

}  // namespace service
