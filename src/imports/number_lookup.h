#pragma once
// The number-lookup import: a new number-lookup task made from any row source. Numbers are
// normalised and checked against the task's country and against repeats; up to ten cells of
// every row are kept unchanged beside the number. The merge reserves a task id with its data
// partition (nl.get_task_partition), moves the rows into that partition and writes the task
// record; with `start` set the number-lookup service is then told to start the task.
// POST /number_lookup/import queues it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/object_store.h"
#include "db/pg.h"
#include "imports/pipeline.h"
#include "imports/staging.h"
#include "nlclient/number_lookup_api.h"
#include "phone/country.h"
#include "service/import_record.h"

namespace imports {

// Cells of a row kept in c0 .. c9.
inline constexpr size_t kNumberLookupCells = 10;
// task_status of a task filled by this import.
inline constexpr int kTaskStatusImported = 2;

inline constexpr const char* kErrInvalidCountry = "Invalid country";

// The task record (table task).
struct SNumberLookupTask {
    int64_t TaskId = 0;
    int64_t CustomerId = 0;
    int64_t CountryId = 0;
    int64_t UserId = 0;
    std::string TaskName;
    int TaskStatus = 0;
    int64_t NumRows = 0;
    int NumColumns = 0;
    int PhoneNumberColumnId = 0;
    int64_t TotalItems = 0;
    int64_t NlProductId = 0;

    static const db::PGFieldList<SNumberLookupTask>& PGFields();
};

// The task name for a row source's name: the name itself, or "Task #<task id>" for the
// generated names of staged files and texts (they begin with "upload_").
std::string TaskName(std::string_view sourceName, int64_t taskId);

// The data partition of a task: "task_data_%06d" with the task id divided by 1000.
std::string TaskDataPartition(int64_t taskId);

// Switches one connection's schema search path and restores `restore` when it goes out of
// scope, whatever happened in between. A connection whose path cannot be restored is dropped
// instead of going back to its pool. The lease must outlive the guard.
class ScopedSearchPath {
public:
    ScopedSearchPath(db::Lease& lease, std::string_view path, std::string restore);
    ~ScopedSearchPath();
    ScopedSearchPath(const ScopedSearchPath&) = delete;
    ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

    // The error of switching the path (no error when it was switched).
    const base::Error& error() const { return error_; }

private:
    db::Lease& lease_;
    std::string restore_;
    base::Error error_;
};

struct NumberLookupPartition {
    int64_t partition_id = 0;
    int64_t task_id = 0;
};

// Reserves a new task and its data partition for `rows` expected rows of a customer, on one
// dedicated connection with the search path "nl" (restored to `schema`, DATABASE_SCHEMA,
// afterwards).
base::Result<NumberLookupPartition> CreateNumberLookupPartition(db::Pool& db, int64_t customerId,
                                                                int64_t rows,
                                                                const std::string& schema,
                                                                const base::Logger& log);

// The staging table: tmp_number_lookup_<import id> (row_id, phone_number, c0 .. c9).
extern const StagingTable kNumberLookupStaging;

// What the request sets, and the service settings the job uses.
struct NumberLookupSettings {
    int64_t phone_cut = 0;
    std::string phone_add;
    int64_t product_id = 0;
    int64_t country_id = 0;
    bool start = false;
    std::string database_schema;          // DATABASE_SCHEMA: the search path the connections keep
    nlclient::NumberLookupApiOptions nl;  // the start request's service
};

// What preparation found; read by the row workers and the merge.
struct NumberLookupPlan {
    NumberLookupSettings settings;
    std::shared_ptr<phone::SCountryDetector> detector;
    int phone = -1;
    service::Customer customer;
    // The largest number of cells of a non-empty row handed to the row workers so far.
    std::shared_ptr<std::atomic<int>> widest = std::make_shared<std::atomic<int>>(0);
};

class NumberLookupImport final : public Kind<NumberLookupPlan> {
public:
    NumberLookupSettings settings;  // set before the job is queued

    KindInfo Info() const override;
    base::Result<NumberLookupPlan> Prepare(JobContext& ctx) const override;
    std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx,
                                            const NumberLookupPlan& plan) const override;
    // Follow-up: the start request when `start` is set.
    base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx, const NumberLookupPlan& plan,
                               const service::ImportCounts& counts) const override;
};

}  // namespace imports
