#include "imports/stop_list.h"

#include <fmt/format.h>

#include "imports/job_prepare.h"
#include "imports/merge_session.h"
#include "service/import_record.h"

namespace imports {

// ---------------------------------------------------------------------------------------------
// Database operations

base::Error CreateTempStopList(db::Pool& db, int64_t importId) {
    auto r = db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_stop_list_{} ( phone_number varchar NOT NULL "
        "COLLATE \"C\" )",
        importId));
    return r.ok() ? base::Error() : r.error();
}

base::Error TempStopListCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                             const base::Logger& log) {
    return CopyToStaging(db,
                         fmt::format("COPY tmp_stop_list_{} (phone_number) FROM STDIN", importId),
                         copyText, log);
}

base::Result<int64_t> TempStopListMove(db::Pool& db, int64_t importId, int64_t webUserId,
                                       int64_t customerId, int64_t countryId, int replyAction,
                                       const std::string& comment) {
    auto merge = MergeSession::Open(db, fmt::format("tmp_stop_list_{}", importId));
    if (!merge.ok()) return merge.error();
    db::Connection& conn = (*merge)->conn();
    auto del = conn.Exec(fmt::format("delete from tmp_stop_list_{} src using stop_list tgt where "
                                     "tgt.customer_id = $1 AND tgt.phone_number = src.phone_number",
                                     importId),
                         {db::P(customerId)});
    if (!del.ok()) return del.error();
    // New entries go in number order: both indexes on (customer, number) then grow at their
    // right edge instead of at random pages; the entries and values are the same.
    auto ins = conn.Exec(
        fmt::format("WITH sl AS ( INSERT INTO stop_log (stop_log_ts, customer_id, country_id, "
                    "phone_number, reply_action, user_id, user_comments) SELECT now(), $1, $2, "
                    "phone_number, $3, $4, $5 FROM tmp_stop_list_{} ORDER BY phone_number "
                    "RETURNING stop_log_id, "
                    "stop_log_ts, customer_id, country_id, phone_number, user_comments ) INSERT "
                    "INTO stop_list (stop_log_id, stop_log_ts, customer_id, country_id, "
                    "phone_number, user_comments) SELECT * FROM sl",
                    importId),
        {db::P(customerId), db::P(countryId), db::P(replyAction), db::P(webUserId),
         db::P(comment)});
    if (!ins.ok()) return ins.error();
    return ins->Affected();
}

void DropTempStopList(db::Pool& db, int64_t importId) {
    db.Exec(fmt::format("DROP table IF EXISTS tmp_stop_list_{}", importId));
}

// ---------------------------------------------------------------------------------------------
// The job

class StopListRowWorker final : public IRowWorker {
public:
    StopListRowWorker(const SStopListImporter& job, SeenKeys& seen) : job_(job), seen_(seen) {
        wrongCountry_ = fmt::format("country not: {}", job.country_->CountryName);
    }

    RowVerdict Check(const sLine& line, std::string& batch, RowError& err) override {
        NormalizePhone(Cell(line.L, job_.phoneIndex_), job_.PhoneCut, job_.PhoneAdd, number_);
        if (number_.empty()) {
            err.message = kErrPhoneRequired;
            return RowVerdict::kRejected;
        }
        const phone::SCountry* found = job_.detector_->CountriesTree.Find(number_);
        if (found == nullptr || found->CountryId != job_.CountryId) {
            err.value = number_;
            err.message = wrongCountry_;
            return RowVerdict::kRejected;
        }
        if (!seen_.InsertPhoneKey(number_)) {
            err.value = number_;
            err.message = "duplicated phone number";
            return RowVerdict::kDuplicate;
        }
        db::AppendCopyField(batch, number_);
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

private:
    const SStopListImporter& job_;
    SeenKeys& seen_;
    std::string wrongCountry_;
    std::string number_;
};

base::Logger SStopListImporter::JobLogger(const base::Logger& base) const {
    return base.With("importType", "stop-list");
}

base::Error SStopListImporter::Prepare(JobContext& ctx) {
    ctx.SetStatus(service::kStatusRunning);

    if (auto err = PrepareCountryDetector(ctx, detector_)) return err;

    if (auto err = RequireCountry(ctx, *detector_, CountryId, country_)) return err;

    if (auto err = RequirePhoneColumn(ctx, Mapping, phoneIndex_)) return err;

    // A user without a customer leaves both ids 0; the merge then adds for customer 0.
    auto customer = service::GetCustomer(ctx.db, ImportId);
    if (customer.ok()) customer_ = *customer;

    if (auto err = CreateTempStopList(ctx.db, ImportId)) {
        ctx.log.Error(err.text());
        return base::Error(service::kErrCannotCreateTemp);
    }
    return {};
}

std::unique_ptr<IRowWorker> SStopListImporter::NewRowWorker(int, JobContext& ctx) {
    return std::make_unique<StopListRowWorker>(*this, ctx.Seen);
}

std::string SStopListImporter::CopyStatement() const {
    return fmt::format("COPY tmp_stop_list_{} (phone_number) FROM STDIN", ImportId);
}

base::Error SStopListImporter::CopyBatch(JobContext& ctx, std::string_view data) {
    return TempStopListCopy(ctx.db, ImportId, data, ctx.log);
}

base::Result<service::ImportCounts> SStopListImporter::Merge(JobContext& ctx,
                                                             const service::ImportCounts& counts) {
    auto added = TempStopListMove(ctx.db, ImportId, customer_.web_user_id, customer_.customer_id,
                                  CountryId, kStopListReplyAction, Comment);
    if (!added.ok()) return added.error();
    service::ImportCounts out = counts;
    out.inserted = *added;
    out.duplicated = counts.total - counts.skipped - out.inserted - counts.errors;
    return out;
}

void SStopListImporter::DropStaging(JobContext& ctx) { DropTempStopList(ctx.db, ImportId); }

}  // namespace imports
