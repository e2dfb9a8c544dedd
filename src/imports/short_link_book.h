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

// Database operations on the short-link staging table of one import.
base::Error CreateTempShortLink(db::Pool& db, int64_t importId);
base::Error TempShortLinkCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                              const base::Logger& log);
// Drops the staged URLs the book already holds, reserves ids for the rest and inserts them;
// returns the number of short links inserted.
base::Result<int64_t> TempShortLinkMove(db::Pool& db, db::Pool& tx, int64_t importId,
                                        int64_t bookId, const base::Logger& log);
void DropTempShortLink(db::Pool& db, int64_t importId);

// What preparation found; read by the row workers.
struct ShortLinkBookPlan {
    int64_t book_id = 0;
    // Mapped column indexes (-1: unmapped).
    int url = -1, name = -1, custom1 = -1, custom2 = -1;
};

class ShortLinkBookImport final : public ImportKind {
public:
    int64_t book_id = 0;  // set before the job is queued

    base::Logger JobLogger(const base::Logger& base) const override;
    std::string ErrorFileHeader() const override { return "Line #,URL,Error"; }
    bool LogErrorFilePath() const override { return true; }
    base::Error Prepare(JobContext& ctx) override;
    std::unique_ptr<RowWorker> NewRowWorker(int n, JobContext& ctx) override;
    std::string CopyStatement(const JobContext& ctx) const override;
    bool CountsAfterCopy() const override { return true; }
    base::Result<service::ImportCounts> Merge(JobContext& ctx, db::Pool& tx,
                                              const service::ImportCounts& counts) override;
    void DropStaging(JobContext& ctx, db::Pool& db) override;

private:
    std::unique_ptr<const ShortLinkBookPlan> plan_;
};

}  // namespace imports
