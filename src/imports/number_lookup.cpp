#include "imports/number_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "imports/job_prepare.h"
#include "imports/number_lookup_api.h"
#include "imports/stop_list.h"
#include "service/config.h"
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
                                                                const base::Logger& log) {
    auto lease = db.Acquire();
    if (!lease.ok()) {
        log.Error(lease.error().text());
        return lease.error();
    }
    ScopedSearchPath path(*lease, "nl", service::Cfg().DATABASE_SCHEMA);
    if (path.error()) return path.error();
    auto row =
        (*lease)->QueryRow("select o_partition_id, o_task_id from get_task_partition($1, $2)",
                           {db::P(customerId), db::P(rows)});
    if (!row.ok()) return row.error();
    NumberLookupPartition out;
    out.partitionId = row->Int(0, 0);
    out.taskId = row->Int(0, 1);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Staging table

namespace {
std::string NumberLookupCopyStatement(int64_t importId) {
    return fmt::format(
        "COPY tmp_number_lookup_{} (row_id, phone_number, c0, c1, c2, c3, c4, c5, c6, c7, c8, "
        "c9) FROM STDIN",
        importId);
}
}  // namespace

base::Error CreateTempNumberLookup(db::Pool& db, int64_t importId) {
    auto r = db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_number_lookup_{} ( row_id integer not null, "
        "phone_number varchar, c0 varchar, c1 varchar, c2 varchar, c3 varchar, c4 varchar, c5 "
        "varchar, c6 varchar, c7 varchar, c8 varchar, c9 varchar )",
        importId));
    return r.ok() ? base::Error() : r.error();
}

base::Error TempNumberLookupCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                                 const base::Logger& log) {
    return CopyToStaging(db, NumberLookupCopyStatement(importId), copyText, log);
}

base::Error TempNumberLookupMove(db::Pool& db, int64_t importId, int64_t taskId,
                                 const base::Logger& log) {
    const std::string table = TaskDataPartition(taskId);
    log.Debug(fmt::format("Destination table: {}", table));
    const std::string sql = fmt::format(
        "insert into {} (task_id, nl_status, row_id, phone_number, c0, c1, c2, c3, c4, c5, c6, "
        "c7, c8, c9) select $1, $2, row_id, phone_number, c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 "
        "from tmp_number_lookup_{}",
        table, importId);
    log.Debug(fmt::format("Move nl from temp: {}", sql));
    // Left as it is: the staging rows arrive in nearly ascending row order (each batch is), so
    // the partition's (task, row) index already grows at its right edge; sorting or analysing
    // the staging table first only costs time.
    auto r = db.Exec(sql, {db::P(taskId), db::P(0)});
    return r.ok() ? base::Error() : r.error();
}

void DropTempNumberLookup(db::Pool& db, int64_t importId) {
    db.Exec(fmt::format("DROP table IF EXISTS tmp_number_lookup_{}", importId));
}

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
        if (++row_ > skip_ && !sources::LineIsEmpty(row) && !inner_->RowError()) {
            const int cells =
                static_cast<int>(std::min<size_t>(row.size(), std::numeric_limits<int>::max()));
            if (cells > widest_->load()) widest_->store(cells);
        }
        return true;
    }
    base::Error RowError() const override { return inner_->RowError(); }
    base::Error ReadError() const override { return inner_->ReadError(); }
    void Close() override { inner_->Close(); }

private:
    std::shared_ptr<sources::RowSource> inner_;
    int64_t skip_;
    int64_t row_ = 0;  // rows read so far (only the reading loop calls Next)
    std::shared_ptr<std::atomic<int>> widest_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row work

class NumberLookupRowWorker final : public IRowWorker {
public:
    NumberLookupRowWorker(const SNumberLookupImporter& job, SeenKeys& seen)
        : job_(job), seen_(seen) {}

    RowVerdict Check(const sLine& line, std::string& batch, RowError& err) override {
        NormalizePhone(Cell(line.L, job_.phone_), job_.PhoneCut, job_.PhoneAdd, number_);
        if (number_.empty()) {
            err.message = kErrPhoneRequired;
            return RowVerdict::kRejected;
        }
        if (!seen_.InsertPhoneKey(number_)) {
            err.value = number_;
            err.message = "duplicated";
            return RowVerdict::kDuplicate;
        }
        const phone::SCountry* country = job_.detector_->CountriesTree.Find(number_);
        if (country == nullptr || country->CountryId != job_.CountryId) {
            err.value = number_;
            err.message = kErrInvalidCountry;
            return RowVerdict::kRejected;
        }
        db::AppendCopyField(batch, fmt::format_int(line.N).c_str());
        batch.push_back('\t');
        db::AppendCopyField(batch, number_);
        for (size_t i = 0; i < kNumberLookupCells; ++i) {
            batch.push_back('\t');
            const std::string_view cell = Cell(line.L, static_cast<int64_t>(i));
            db::AppendCopyTextOrNull(batch, cell);
        }
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

private:
    const SNumberLookupImporter& job_;
    SeenKeys& seen_;
    std::string number_;
};

// ---------------------------------------------------------------------------------------------
// The job

base::Error SNumberLookupImporter::Prepare(JobContext& ctx) {
    ctx.SetStatus(service::kStatusRunning);

    if (auto err = PrepareCountryDetector(ctx, detector_)) return err;

    if (auto err = RequirePhoneColumn(ctx, Mapping, phone_)) return err;

    if (auto err = CreateTempNumberLookup(ctx.db, ImportId)) {
        ctx.log.Error(err.text());
        return base::Error(service::kErrCannotCreateTemp);
    }
    if (Reader) Reader = std::make_shared<CellCountingReader>(Reader, Skip, numColumns_);
    return {};
}

std::unique_ptr<IRowWorker> SNumberLookupImporter::NewRowWorker(int, JobContext& ctx) {
    return std::make_unique<NumberLookupRowWorker>(*this, ctx.Seen);
}

std::string SNumberLookupImporter::CopyStatement() const {
    return NumberLookupCopyStatement(ImportId);
}

base::Result<service::ImportCounts> SNumberLookupImporter::Merge(
    JobContext& ctx, const service::ImportCounts& counts) {
    // A user without a customer leaves both ids 0.
    service::Customer customer;
    if (auto c = service::GetCustomer(ctx.db, ImportId); c.ok()) customer = *c;

    auto partition = CreateNumberLookupPartition(
        ctx.db, customer.customer_id, counts.total - counts.skipped - counts.errors, ctx.log);
    if (!partition.ok()) return partition.error();

    if (auto err = TempNumberLookupMove(ctx.db, ImportId, partition->taskId, ctx.log)) return err;

    const int64_t rows = counts.total - counts.skipped - counts.errors - counts.duplicated;
    SNumberLookupTask task;
    task.TaskId = partition->taskId;
    task.CustomerId = customer.customer_id;
    task.CountryId = CountryId;
    task.UserId = customer.web_user_id;
    task.TaskName = TaskName(Source.name, partition->taskId);
    task.TaskStatus = kTaskStatusImported;
    task.NumRows = rows;
    task.NumColumns = NumColumns();
    task.PhoneNumberColumnId = phone_;
    task.TotalItems = rows;
    task.NlProductId = ProductId;
    // An empty key: the record is always inserted, although it already carries its id.
    if (auto err = db::SaveObject(ctx.db, "task", "", task)) return err;
    task_ = task;

    service::ImportCounts out = counts;
    out.inserted = rows;
    return out;
}

void SNumberLookupImporter::FollowUp(JobContext& ctx) {
    if (!Start) return;
    const std::string url =
        fmt::format("{}/task/{}/start?user_id={}", service::Cfg().NL_URL, task_.TaskId, UserId);
    ctx.log.Debug(fmt::format("Start NL task: {}", url));
    NumberLookupApi("POST", std::nullopt, url, ctx.log);
}

void SNumberLookupImporter::DropStaging(JobContext& ctx) { DropTempNumberLookup(ctx.db, ImportId); }

}  // namespace imports
