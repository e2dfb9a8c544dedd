#pragma once
// The stop-list import: numbers of one country added to the importing customer's stop list,
// each addition logged in stop_log. POST /stop_list/import queues it; it runs on the shared
// pipeline with one staging column (phone_number).

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "db/pg.h"
#include "imports/pipeline.h"
#include "imports/staging.h"
#include "phone/country.h"
#include "service/import_record.h"

namespace imports {

// The reply action code written with every stop_log row of an import.
inline constexpr int kStopListReplyAction = 2;

// What the request sets.
struct StopListSettings {
    int64_t phone_cut = 0;
    std::string phone_add;
    int64_t country_id = 0;
    std::string comment;
};

// What preparation found; read by the row workers and the merge.
struct StopListPlan {
    StopListSettings settings;
    std::shared_ptr<phone::SCountryDetector> detector;
    const phone::SCountry* country = nullptr;
    int phone_index = -1;
    service::Customer customer;
};

class StopListImport final : public ImportKind {
public:
    StopListSettings settings;  // set before the job is queued

    base::Logger JobLogger(const base::Logger& base) const override;
    std::string ErrorFileHeader() const override { return "Line #,Phone number,Error"; }
    bool LogErrorFilePath() const override { return true; }
    base::Error Prepare(JobContext& ctx) override;
    std::unique_ptr<RowWorker> NewRowWorker(int n, JobContext& ctx) override;
    std::string CopyStatement(const JobContext& ctx) const override;
    base::Error CopyBatch(JobContext& ctx, std::string_view data) override;
    bool CountsAfterCopy() const override { return true; }
    base::Result<service::ImportCounts> Merge(JobContext& ctx, db::Pool& tx,
                                              const service::ImportCounts& counts) override;
    void DropStaging(JobContext& ctx, db::Pool& db) override;

private:
    std::unique_ptr<const StopListPlan> plan_;
};

// The staging table: tmp_stop_list_<import id> (phone_number).
extern const StagingTable kStopListStaging;

// Database operations of the stop-list import, each on the staging table of one import.
base::Error CreateTempStopList(db::Pool& db, int64_t importId);
base::Error TempStopListCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                             const base::Logger& log);
// Drops the numbers the customer already has, then logs and adds the rest; returns the number
// of rows added to stop_list.
base::Result<int64_t> TempStopListMove(db::Pool& db, int64_t importId, int64_t webUserId,
                                       int64_t customerId, int64_t countryId, int replyAction,
                                       const std::string& comment);
void DropTempStopList(db::Pool& db, int64_t importId);

}  // namespace imports
