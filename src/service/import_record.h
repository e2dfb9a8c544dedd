#pragma once
// The import record (table import_service): codes, statements and the start-up sweep.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/pg.h"

namespace service {

enum ImportType : int {
    kImportContacts = 0,
    kImportCampaign = 1,
    kImportStopList = 2,
    kImportShortLinkBook = 3,
    kImportNumberLookup = 4,
};

enum ImportStatus : int {
    kStatusWaiting = 0,
    kStatusRunning = 1,
    kStatusDone = 2,
    kStatusFailed = 3,
    kStatusCancelled = 4,
};

// Shared error texts recorded with status 3.
inline constexpr const char* kErrUnknownPhoneMapping = "unknown mapping for phone_number";
inline constexpr const char* kErrUnknownUrlMapping = "unknown mapping for shortlink_url";
inline constexpr const char* kErrCannotCreateTemp = "cannot create temporary table";
inline constexpr const char* kErrNoValidRows = "there are no valid rows in the import data";
inline constexpr const char* kErrUnknownCountry = "unknown country";
inline constexpr const char* kErrCancelled = "cancelled";

using Mapping = std::map<std::string, int64_t>;

// The staging table prefix of an import type ("tmp_stop_list_"), empty for unknown types.
std::string StagingTablePrefix(int import_type);
// The header line of an import type's error file.
std::string ErrorFileHeader(int import_type);

base::Result<int64_t> CreateImport(db::Pool& db, int64_t user_id, int import_type, int64_t skip,
                                   const std::optional<Mapping>& mapping);
void UpdateImportStatus(db::Pool& db, int64_t import_id, int status, const std::string& error,
                        const std::vector<std::string>& last_errors);

struct ImportCounts {
    int64_t total = 0;
    int64_t skipped = 0;
    int64_t inserted = 0;
    int64_t errors = 0;
    int64_t duplicated = 0;
    int64_t total_segments = 0;
    double approximate_cost = 0;
};
void UpdateImportCounts(db::Pool& db, int64_t import_id, const ImportCounts& c);

struct Customer {
    int64_t customer_id = 0;
    int64_t web_user_id = 0;
};
base::Result<Customer> GetCustomer(db::Pool& db, int64_t import_id);

// Marks records left waiting or running by an earlier run as failed ("Cancelled") and drops
// their staging tables.
base::Error SetErrorNotCompleted(db::Pool& db);

}  // namespace service
