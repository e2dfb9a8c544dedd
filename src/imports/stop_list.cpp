/*
 * Turns uploaded phone numbers into stop-list entries for one customer. Prepare gathers what the
 * job needs into a plan, which the row workers and Merge then read. Each worker cleans a number,
 * checks its country, drops repeats and appends what is left to a COPY batch. Merge then moves the
 * staged numbers into stop_log and stop_list and works out the final counts.
 */
#include "imports/stop_list.h"

#include <fmt/format.h>

#include "imports/job_prepare.h"
#include "imports/merge_session.h"
#include "service/import_record.h"

namespace imports {

// ---------------------------------------------------------------------------------------------
// Database operations

namespace {
// The "C" collation compares bytes, so ORDER BY phone_number in the merge does not depend on the
// database's locale.
constexpr StagingColumn kStopListColumns[] = {{"phone_number", "varchar NOT NULL COLLATE \"C\""}};
}  // namespace

// The extern declaration in the header gives this const external linkage; Info hands out its
// address.
const StagingTable kStopListStaging{service::kImportStopList, kStopListColumns};

namespace {

// Drops the numbers the customer already has, then logs and adds the rest; returns the number
// of rows added to stop_list.
base::Result<int64_t> TempStopListMove(db::Pool& db, int64_t importId, int64_t webUserId,
                                       int64_t customerId, int64_t countryId, int replyAction,
                                       const std::string& comment) {
    // The delete must come before the insert: it leaves only new numbers in staging, so the insert
    // needs no check of its own. With 100 staged numbers of which 30 are listed, 70 remain.
    // Another customer's entry for the same number does not count.
    const std::string staging = kStopListStaging.Name(importId);
    auto merge = MergeSession::Open(db, staging);
    if (!merge.ok()) return merge.error();
    db::Connection& conn = (*merge)->conn();
    auto del = conn.Exec(fmt::format("delete from {} src using stop_list tgt where "
                                     "tgt.customer_id = $1 AND tgt.phone_number = src.phone_number",
                                     staging),
                         {db::P(customerId)});
    if (!del.ok()) return del.error();
    // New entries go in number order: both indexes on (customer, number) then grow at their
    // right edge instead of at random pages; the entries and values are the same.
    auto ins = conn.Exec(
        fmt::format("WITH sl AS ( INSERT INTO stop_log (stop_log_ts, customer_id, country_id, "
                    "phone_number, reply_action, user_id, user_comments) SELECT now(), $1, $2, "
                    "phone_number, $3, $4, $5 FROM {} ORDER BY phone_number "
                    "RETURNING stop_log_id, "
                    "stop_log_ts, customer_id, country_id, phone_number, user_comments ) INSERT "
                    "INTO stop_list (stop_log_id, stop_log_ts, customer_id, country_id, "
                    "phone_number, user_comments) SELECT * FROM sl",
                    staging),
        {db::P(customerId), db::P(countryId), db::P(replyAction), db::P(webUserId),
         db::P(comment)});
    // One statement writes both tables, so a failure leaves neither insert applied. SELECT *
    // matches columns by position: the RETURNING list must keep the order of the stop_list
    // columns.
    if (!ins.ok()) return ins.error();
    // PostgreSQL reports the rows of the outer INSERT, the one into stop_list.
    return ins->Affected();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The job

class StopListRowWorker final : public RowWorker {
public:
    // Dereferences plan.country, so a worker may be built only from a plan that Prepare completed.
    StopListRowWorker(const StopListPlan& plan, SeenKeys& seen) : plan_(plan), seen_(seen) {
        wrong_country_ = fmt::format("country not: {}", plan.country->CountryName);
    }

    // The tests run from empty to wrong country to duplicate, and the first that fails decides the
    // verdict. Only accepted rows reach the batch.
    RowVerdict Check(const QueuedRow& row, std::string& batch, RowError& err) override {
        number_ = ahead_.Take(row, Cell(row.cells, plan_.phone_index), plan_.settings.phone_cut,
                              plan_.settings.phone_add);
        if (number_.empty()) {
            err.message = kErrPhoneRequired;
            return RowVerdict::kRejected;
        }
        // A number that matches no country and one of another country get the same message, which
        // names the wanted country and not the one found.
        const phone::SCountry* found = plan_.detector->CountriesTree.Find(number_);
        if (found == nullptr || found->CountryId != plan_.settings.country_id) {
            err.value = number_;
            err.message = wrong_country_;
            return RowVerdict::kRejected;
        }
        // Comes after the country test, so a foreign number that occurs twice is reported twice as
        // a wrong country and never as a duplicate.
        if (!ahead_.InsertTaken(seen_)) {
            err.value = number_;
            err.message = "duplicated phone number";
            return RowVerdict::kDuplicate;
        }
        // One field and a line break form a whole COPY row because staging has one column; a
        // second column would need a separator here.
        db::AppendCopyField(batch, number_);
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

    // Must pass the same cell, cut and prefix as Check, since both work on the same ahead_.
    void LookAhead(const QueuedRow& row) override {
        ahead_.Look(seen_, row, Cell(row.cells, plan_.phone_index), plan_.settings.phone_cut,
                    plan_.settings.phone_add);
    }

private:
    // Both references are borrowed: the plan and the job's set must outlive the worker. The set is
    // shared by the job's workers, so a repeat is found whichever of them reads it.
    const StopListPlan& plan_;
    SeenKeys& seen_;
    std::string wrong_country_;
    std::string_view number_;  // the row's number, kept by ahead_
    PhoneAhead ahead_;
};

KindInfo StopListImport::Info() const {
    return {.staging = &kStopListStaging,
            .error_header = "Line #,Phone number,Error",
            .log_key = "importType",
            .log_value = "stop-list",
            .log_error_file = true,
            .counts_after_copy = true};
}

// Stops at the first failure. The detector has to come first because the country lookup
// dereferences it.
base::Result<StopListPlan> StopListImport::Prepare(JobContext& ctx) const {
    StopListPlan plan;
    plan.settings = settings;
    if (auto err = PrepareCountryDetector(ctx, plan.detector); !err.ok()) return err;
    if (auto err = RequireCountry(ctx, *plan.detector, settings.country_id, plan.country);
        !err.ok())
        return err;
    if (auto err = RequirePhoneColumn(ctx, ctx.input().mapping, plan.phone_index); !err.ok())
        return err;
    auto customer = ImportingCustomer(ctx);
    if (!customer.ok()) return customer.error();
    plan.customer = *customer;
    return plan;
}

std::unique_ptr<RowWorker> StopListImport::NewRowWorker(JobContext& ctx,
                                                        const StopListPlan& plan) const {
    return std::make_unique<StopListRowWorker>(plan, ctx.seen);
}

base::Result<Merged> StopListImport::Merge(JobContext& ctx, db::Pool& tx, const StopListPlan& plan,
                                           const service::ImportCounts& counts) const {
    auto added =
        TempStopListMove(tx, ctx.import_id(), plan.customer.web_user_id, plan.customer.customer_id,
                         plan.settings.country_id, kStopListReplyAction, plan.settings.comment);
    if (!added.ok()) return added.error();
    Merged out{.counts = counts};
    out.counts.inserted = *added;
    // Duplicates are what the other counts leave over, so they include both repeats within the
    // source and numbers the customer already had. With total 100, skipped 5, errors 10 and
    // inserted 70, the result is 15. The inserted count must be set before this line.
    out.counts.duplicated = counts.total - counts.skipped - out.counts.inserted - counts.errors;
    return out;
}

}  // namespace imports
