#include "imports/number_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "imports/job_prepare.h"
#include "nlclient/number_lookup_api.h"
#include "service/import_record.h"

namespace imports {

// ---------------------------------------------------------------------------------------------
// Task record and names

const db::PGFieldList<SNumberLookupTask>& SNumberLookupTask::PGFields() {
    static const db::PGFieldList<SNumberLookupTask> fields{
        {"task_id", &SNumberLookupTask::TaskId},
        {"customer_id", &SNumberLookupTask::CustomerId},
        {"country_id", &SNumberLookupTask::CountryId},
        {"user_id", &SNumberLookupTask::UserId},
        {"task_name", &SNumberLookupTask::TaskName},
        {"task_status", &SNumberLookupTask::TaskStatus},
        {"num_rows", &SNumberLookupTask::NumRows},
        {"num_columns", &SNumberLookupTask::NumColumns},
        {"phone_number_column_id", &SNumberLookupTask::PhoneNumberColumnId},
        {"total_items", &SNumberLookupTask::TotalItems},
        {"nl_product_id", &SNumberLookupTask::NlProductId},
    };
    return fields;
}

std::string TaskName(std::string_view sourceName, int64_t taskId) {
    if (sourceName.substr(0, 7) == "upload_") return fmt::format("Task #{}", taskId);
    return std::string(sourceName);
}

std::string TaskDataPartition(int64_t taskId) {
    return fmt::format("task_data_{:06d}", taskId / 1000);
}

// ---------------------------------------------------------------------------------------------
// Task reservation

ScopedSearchPath::ScopedSearchPath(db::Lease& lease, std::string_view path, std::string restore)
    : lease_(lease), restore_(std::move(restore)) {
    auto r = lease_->Exec(fmt::format("set search_path to {}", path));
    if (!r.ok()) error_ = r.error();
}

ScopedSearchPath::~ScopedSearchPath() {
    if (lease_.get() == nullptr) return;
    auto r = lease_->Exec(fmt::format("set search_path to {}", restore_));
    if (!r.ok()) {
        base::Log().Error(r.error().text());
        lease_.Discard();
    }
}

base::Result<NumberLookupPartition> CreateNumberLookupPartition(db::Pool& db, int64_t customerId,
                                                                int64_t rows,
                                                                const std::string& schema,
                                                                const base::Logger& log) {
    auto lease = db.Acquire();
    if (!lease.ok()) {
        log.Error(lease.error().text());
        return lease.error();
    }
    ScopedSearchPath path(*lease, "nl", schema);
    if (!path.error().ok()) return path.error();
    auto row =
        (*lease)->QueryRow("select o_partition_id, o_task_id from get_task_partition($1, $2)",
                           {db::P(customerId), db::P(rows)});
    if (!row.ok()) return row.error();
    NumberLookupPartition out;
    out.partition_id = row->Int(0, 0);
    out.task_id = row->Int(0, 1);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Staging table

namespace {
constexpr StagingColumn kNumberLookupColumns[] = {
    {"row_id", "integer not null"},
    {"phone_number", "varchar"},
    {"c0", "varchar"},
    {"c1", "varchar"},
    {"c2", "varchar"},
    {"c3", "varchar"},
    {"c4", "varchar"},
    {"c5", "varchar"},
    {"c6", "varchar"},
    {"c7", "varchar"},
    {"c8", "varchar"},
    {"c9", "varchar"},
};
}  // namespace

const StagingTable kNumberLookupStaging{service::kImportNumberLookup, kNumberLookupColumns};

namespace {

// Moves every staged row into the task's data partition with lookup status 0.
base::Error TempNumberLookupMove(db::Pool& db, int64_t importId, int64_t taskId,
                                 const base::Logger& log) {
    const std::string table = TaskDataPartition(taskId);
    log.Debug(fmt::format("Destination table: {}", table));
    // Left unsorted: each batch holds its rows in ascending order, and batches copied at once
    // interleave page by page, so the partition's (task, row) index grows at a few points near
    // its right edge; sorting or analysing the staging table first only costs time. One
    // statement on `db`, the merge transaction: split over several sessions the move could not
    // commit together with the task row and the import's final record (two sessions share no
    // commit without prepared transactions), and a crash between the parts' commits and the
    // record's would leave rows of a task that no record names.
    const std::string sql = fmt::format(
        "insert into {} (task_id, nl_status, row_id, phone_number, c0, c1, c2, c3, c4, c5, c6, "
        "c7, c8, c9) select $1, $2, row_id, phone_number, c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 "
        "from {}",
        table, kNumberLookupStaging.Name(importId));
    log.Debug(fmt::format("Move nl from temp: {}", sql));
    auto r = db.Exec(sql, {db::P(taskId), db::P(0)});
    return r.ok() ? base::Error() : r.error();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row source wrapper that notes the widest row handed on

namespace {

// Forwards everything to the job's row source and records the largest cell count of the
// non-empty rows read after the first `skip` rows: exactly the rows the reading loop hands to
// the row workers.
class CellCountingReader final : public sources::RowSource {
public:
    CellCountingReader(std::shared_ptr<sources::RowSource> inner, int64_t skip,
                       std::shared_ptr<std::atomic<int>> widest)
        : inner_(std::move(inner)), skip_(skip), widest_(std::move(widest)) {}

    bool Next(sources::Row& row) override {
        if (!inner_->Next(row)) return false;
        Count(row);
        return true;
    }
    bool NextCells(sources::CellRow& row, sources::Row& scratch) override {
        if (!inner_->NextCells(row, scratch)) return false;
        Count(row);
        return true;
    }
    base::Error RowError() const override { return inner_->RowError(); }
    base::Error ReadError() const override { return inner_->ReadError(); }
    void Close() override { inner_->Close(); }
    sources::ReadPosition Position() const override { return inner_->Position(); }

private:
    template <typename Cells>
    void Count(const Cells& row) {
        if (++row_ > skip_ && !sources::LineIsEmpty(row) && inner_->RowError().ok()) {
            const int cells =
                static_cast<int>(std::min<size_t>(row.size(), std::numeric_limits<int>::max()));
            if (cells > widest_->load()) widest_->store(cells);
        }
    }

    std::shared_ptr<sources::RowSource> inner_;
    int64_t skip_;
    int64_t row_ = 0;  // rows read so far (only the reading loop calls Next)
    std::shared_ptr<std::atomic<int>> widest_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row work

namespace {

// Writes `v` in decimal at `out` and returns the end: digit by digit, where a copy of a
// formatted number would call memcpy for its few bytes.
char* WriteDecimal(char* out, uint64_t v) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

}  // namespace

class NumberLookupRowWorker final : public RowWorker {
public:
    NumberLookupRowWorker(const NumberLookupPlan& plan, SeenKeys& seen)
        : plan_(plan), seen_(seen) {}

    RowVerdict Check(const QueuedRow& row, std::string& batch, RowError& err) override {
        number_ = ahead_.Take(row, Cell(row.cells, plan_.phone), plan_.settings.phone_cut,
                              plan_.settings.phone_add);
        if (number_.empty()) {
            err.message = kErrPhoneRequired;
            return RowVerdict::kRejected;
        }
        if (!ahead_.InsertTaken(seen_)) {
            err.value = number_;
            err.message = "duplicated";
            return RowVerdict::kDuplicate;
        }
        const phone::SCountry* country = plan_.detector->CountriesTree.Find(number_);
        if (country == nullptr || country->CountryId != plan_.settings.country_id) {
            err.value = number_;
            err.message = kErrInvalidCountry;
            return RowVerdict::kRejected;
        }
        // The line is written into room reserved once: the line number, the number and the ten
        // cells (NULL for an empty or missing one), each escaped byte taking at most two.
        const size_t cells = std::min(row.cells.size(), kNumberLookupCells);
        size_t room = 24 + 2 * number_.size() + 3 * kNumberLookupCells;
        for (size_t i = 0; i < cells; ++i) room += 2 * row.cells[i].size();
        const size_t start = batch.size();
        batch.resize(start + room);
        char* out = batch.data() + start;
        out = WriteDecimal(out, row.number);
        *out++ = '\t';
        out = db::WriteCopyField(out, number_);
        for (size_t i = 0; i < kNumberLookupCells; ++i) {
            *out++ = '\t';
            if (i < cells && !row.cells[i].empty()) {
                out = db::WriteCopyField(out, row.cells[i]);
            } else {
                *out++ = '\\';
                *out++ = 'N';
            }
        }
        *out++ = '\n';
        batch.resize(static_cast<size_t>(out - batch.data()));
        return RowVerdict::kAccepted;
    }

    void LookAhead(const QueuedRow& row) override {
        ahead_.Look(seen_, row, Cell(row.cells, plan_.phone), plan_.settings.phone_cut,
                    plan_.settings.phone_add);
    }

private:
    const NumberLookupPlan& plan_;
    SeenKeys& seen_;
    std::string_view number_;  // the row's number, kept by ahead_
    PhoneAhead ahead_;
};

// ---------------------------------------------------------------------------------------------
// The job

KindInfo NumberLookupImport::Info() const {
    return {.staging = &kNumberLookupStaging, .error_header = "Line #,Phone number,Error"};
}

base::Result<NumberLookupPlan> NumberLookupImport::Prepare(JobContext& ctx) const {
    NumberLookupPlan plan;
    plan.settings = settings;
    if (auto err = PrepareCountryDetector(ctx, plan.detector); !err.ok()) return err;
    if (auto err = RequirePhoneColumn(ctx, ctx.input().mapping, plan.phone); !err.ok()) return err;
    auto customer = ImportingCustomer(ctx);
    if (!customer.ok()) return customer.error();
    plan.customer = *customer;
    queue::JobInput& input = ctx.job.input();
    if (input.reader)
        input.reader = std::make_shared<CellCountingReader>(input.reader, input.skip, plan.widest);
    return plan;
}

std::unique_ptr<RowWorker> NumberLookupImport::NewRowWorker(JobContext& ctx,
                                                            const NumberLookupPlan& plan) const {
    return std::make_unique<NumberLookupRowWorker>(plan, ctx.seen);
}

base::Result<Merged> NumberLookupImport::Merge(JobContext& ctx, db::Pool& tx,
                                               const NumberLookupPlan& plan,
                                               const service::ImportCounts& counts) const {
    const service::Customer& customer = plan.customer;
    // The task and its partition are reserved on their own: a partition created inside the merge
    // transaction would hold its parent table's lock until the commit. A merge that does not
    // commit leaves the task id unused.
    auto partition = CreateNumberLookupPartition(ctx.db, customer.customer_id,
                                                 counts.total - counts.skipped - counts.errors,
                                                 plan.settings.database_schema, ctx.log);
    if (!partition.ok()) return partition.error();

    if (auto err = TempNumberLookupMove(tx, ctx.import_id(), partition->task_id, ctx.log);
        !err.ok())
        return err;

    const int64_t rows = counts.total - counts.skipped - counts.errors - counts.duplicated;
    SNumberLookupTask task;
    task.TaskId = partition->task_id;
    task.CustomerId = customer.customer_id;
    task.CountryId = plan.settings.country_id;
    task.UserId = customer.web_user_id;
    task.TaskName = TaskName(ctx.input().source.name, partition->task_id);
    task.TaskStatus = kTaskStatusImported;
    task.NumRows = rows;
    task.NumColumns = plan.widest->load();
    task.PhoneNumberColumnId = plan.phone;
    task.TotalItems = rows;
    task.NlProductId = plan.settings.product_id;
    // An empty key: the record is always inserted, although it already carries its id.
    if (auto err = db::SaveObject(tx, "task", "", task); !err.ok()) return err;

    Merged out{.counts = counts};
    out.counts.inserted = rows;
    if (plan.settings.start) {
        out.follow_up = [nl = plan.settings.nl, taskId = task.TaskId](JobContext& ctx) {
            const std::string url =
                fmt::format("{}/task/{}/start?user_id={}", nl.url, taskId, ctx.input().user_id);
            ctx.log.Debug(fmt::format("Start NL task: {}", url));
            nlclient::NumberLookupApi(nl, "POST", std::nullopt, url, ctx.log);
        };
    }
    return out;
}

}  // namespace imports
