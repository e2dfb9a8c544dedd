#pragma once
// The short link book import: URLs with an optional name and two custom fields added to one
// short link book. Rows without a URL and URLs repeated within the import are rejected; the
// merge drops the URLs the book already holds and inserts the rest with ids reserved in the
// book's own id range (create_shortlink_partitions). POST /shortlink_book/:id/import queues it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/pg.h"
#include "imports/pipeline.h"
#include "imports/staging.h"

namespace imports {

// The staging table: tmp_short_link_<import id> (shortlink_url, shortlink_name, custom_1,
// custom_2).
extern const StagingTable kShortLinkStaging;

// What preparation found; read by the row workers.
struct ShortLinkBookPlan {
    int64_t book_id = 0;
    // Mapped column indexes (-1: unmapped).
    int url = -1, name = -1, custom1 = -1, custom2 = -1;
};

class ShortLinkBookImport final : public Kind<ShortLinkBookPlan> {
public:
    int64_t book_id = 0;  // set before the job is queued

    KindInfo Info() const override;
    base::Result<ShortLinkBookPlan> Prepare(JobContext& ctx) const override;
    std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx,
                                            const ShortLinkBookPlan& plan) const override;
    base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx, const ShortLinkBookPlan& plan,
                               const service::ImportCounts& counts) const override;
};

}  // namespace imports
