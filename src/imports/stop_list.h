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

class StopListImport final : public Kind<StopListPlan> {
public:
    StopListSettings settings;  // set before the job is queued

    KindInfo Info() const override;
    base::Result<StopListPlan> Prepare(JobContext& ctx) const override;
    std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx,
                                            const StopListPlan& plan) const override;
    base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx, const StopListPlan& plan,
                               const service::ImportCounts& counts) const override;
};

// The staging table: tmp_stop_list_<import id> (phone_number).
extern const StagingTable kStopListStaging;

}  // namespace imports
