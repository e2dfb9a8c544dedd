#include "imports/contacts.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "imports/job_prepare.h"
#include "imports/merge_session.h"
#include "imports/number_lookup_api.h"
#include "imports/stop_list.h"
#include "phone/gender.h"
#include "service/config.h"
#include "service/import_record.h"

namespace imports {

// ---------------------------------------------------------------------------------------------
// Phone book

const db::PGFieldList<SPhoneBook>& SPhoneBook::PGFields() {
    static const db::PGFieldList<SPhoneBook> fields{
        {"phone_book_id", &SPhoneBook::PhoneBookId},
        {"country_id", &SPhoneBook::CountryId},
        {"phone_book_name", &SPhoneBook::PhoneBookName},
    };
    return fields;
}

base::Result<SPhoneBook> GetPhoneBook(db::Pool& db, int64_t bookId) {
    std::vector<SPhoneBook> books;
    auto count =
        db::GetObjects(db, "phone_book", books, db::ValueMap{{"phone_book_id", db::Value(bookId)}},
                       db::Value(), 1, 0);
    if (!count.ok()) return count.error();
    if (books.empty()) return base::Error(kErrPhoneBookNotFound);
    return books.front();
}

std::string_view CutToLimit(std::string_view text, int64_t limit) {
    if (limit <= 0 || static_cast<uint64_t>(limit) >= text.size()) return text;
    size_t n = static_cast<size_t>(limit);
    // text[n] is the first byte left out; when it continues a character, that character
    // started before the limit and goes as a whole.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// ---------------------------------------------------------------------------------------------
// Database operations

namespace {
constexpr const char* kContactColumns =
    "phone_book_id, phone_number, state, tz, first_name, last_name, gender, custom_1, custom_2, "
    "custom_3";

std::string ContactCopyStatement(int64_t importId) {
    return fmt::format("COPY tmp_contact_{} ({}) FROM STDIN", importId, kContactColumns);
}
}  // namespace

base::Error CreateTempContact(db::Pool& db, int64_t importId) {
    auto r = db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_contact_{} ( phone_book_id INTEGER NOT NULL, "
        "phone_number VARCHAR COLLATE pg_catalog.\"C\" NOT NULL, state VARCHAR COLLATE "
        "pg_catalog.\"C\", tz VARCHAR COLLATE pg_catalog.\"C\", first_name VARCHAR, last_name "
        "VARCHAR, gender VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR, custom_3 VARCHAR )",
        importId));
    return r.ok() ? base::Error() : r.error();
}

base::Error TempContactCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                            const base::Logger& log) {
    return CopyToStaging(db, ContactCopyStatement(importId), copyText, log);
}

base::Result<ContactMoveResult> TempContactMove(db::Pool& db, int64_t bookId, int64_t importId,
                                                const base::Logger& log) {
    auto merge = MergeSession::Open(db, fmt::format("tmp_contact_{}", importId));
    if (!merge.ok()) return merge.error();
    db::Connection& conn = (*merge)->conn();
    auto del = conn.Exec(fmt::format("delete from tmp_contact_{} src using contact tgt where "
                                     "tgt.contact_id BETWEEN CAST(1000000000 AS BIGINT) * $1 AND "
                                     "CAST(1000000000 AS BIGINT) * ($1 + 1) - 1 and "
                                     "src.phone_number = tgt.phone_number",
                                     importId),
                         {db::P(bookId)});
    if (!del.ok()) return del.error();

    auto count = conn.QueryRow(fmt::format("select count(*) from tmp_contact_{}", importId));
    if (!count.ok()) return count.error();
    const int64_t rows = count->Int(0, 0);
    log.Debug(fmt::format("Rows: {}", rows));

    auto range = conn.QueryRow(
        "select o_min_contact_id, o_max_contact_id from create_contact_partitions($1, $2)",
        {db::P(bookId), db::P(rows)});
    if (!range.ok()) return range.error();
    ContactMoveResult out;
    out.minContactId = range->Int(0, 0);
    out.maxContactId = range->Int(0, 1);
    log.Debug(fmt::format("Min contact ID: {}", out.minContactId));

    // Ids are handed out in number order (the row order is open), so the number index and the
    // id index both grow at their right edge.
    auto ins = conn.Exec(
        fmt::format("INSERT INTO contact ( contact_id, {} ) SELECT $1::bigint - 1 + row_number() "
                    "over (ORDER BY phone_number), $2, phone_number, state, tz, first_name, "
                    "last_name, gender, "
                    "custom_1, custom_2, custom_3 FROM tmp_contact_{}",
                    kContactColumns, importId),
        {db::P(out.minContactId), db::P(bookId)});
    if (!ins.ok()) return ins.error();
    out.inserted = ins->Affected();
    return out;
}

void DropTempContact(db::Pool& db, int64_t importId) {
    db.Exec(fmt::format("DROP table IF EXISTS tmp_contact_{}", importId));
}

// ---------------------------------------------------------------------------------------------
// Row work

class ContactRowWorker final : public IRowWorker {
public:
    ContactRowWorker(const SPhoneBookImporter& job, SeenKeys& seen)
        : job_(job), seen_(seen), bookId_(std::to_string(job.BookId)) {}

    RowVerdict Check(const sLine& line, std::string& batch, RowError& err) override {
        const auto& row = line.L;
        NormalizePhone(Cell(row, job_.phone_), job_.PhoneCut, job_.PhoneAdd, number_);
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
        if (country == nullptr || country->CountryId != job_.book_.CountryId) {
            err.value = number_;
            err.message = kErrCountryNotBook;
            return RowVerdict::kRejected;
        }

        state_.assign(Cell(row, job_.state_));
        tz_.assign(Cell(row, job_.tz_));
        const bool wantState = job_.GuessState && state_.empty();
        const bool wantTz = job_.GuessTimeZone && tz_.empty();
        if (wantState || wantTz) {
            if (const auto* region = job_.detector_->DetectRegion(*country, number_)) {
                if (wantState) state_ = region->CountryRegionCode;
                if (wantTz) tz_ = region->CountryRegionTz.value_or("");
            }
        }

        const std::string_view firstName =
            CutToLimit(Cell(row, job_.firstName_), job_.limits_[SPhoneBookImporter::kFirstName]);
        std::string_view gender =
            CutToLimit(Cell(row, job_.gender_), job_.limits_[SPhoneBookImporter::kGender]);
        if (gender.empty() && job_.GuessGender && !firstName.empty()) {
            const uint8_t g = phone::GenderDetector().Detect(phone::ToLowerUtf8(firstName));
            if (g != 0) {
                guessed_.assign(1, static_cast<char>(g));
                gender = guessed_;
            }
        }

        db::AppendCopyField(batch, bookId_);
        batch.push_back('\t');
        db::AppendCopyField(batch, number_);
        const std::string_view rest[] = {
            CutToLimit(state_, job_.limits_[SPhoneBookImporter::kState]),
            CutToLimit(tz_, job_.limits_[SPhoneBookImporter::kTz]),
            firstName,
            CutToLimit(Cell(row, job_.lastName_), job_.limits_[SPhoneBookImporter::kLastName]),
            gender,
            CutToLimit(Cell(row, job_.custom1_), job_.limits_[SPhoneBookImporter::kCustom1]),
            CutToLimit(Cell(row, job_.custom2_), job_.limits_[SPhoneBookImporter::kCustom2]),
            CutToLimit(Cell(row, job_.custom3_), job_.limits_[SPhoneBookImporter::kCustom3]),
        };
        for (std::string_view v : rest) {
            batch.push_back('\t');
            db::AppendCopyTextOrNull(batch, v);
        }
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

private:
    const SPhoneBookImporter& job_;
    SeenKeys& seen_;
    const std::string bookId_;
    std::string number_, state_, tz_, guessed_;
};

// ---------------------------------------------------------------------------------------------
// The job

int64_t SPhoneBookImporter::Limit(const char* field) const {
    auto it = Limits.find(field);
    return it == Limits.end() ? 0 : it->second;
}

base::Logger SPhoneBookImporter::JobLogger(const base::Logger& base) const {
    return base.With("book", BookId);
}

base::Error SPhoneBookImporter::Prepare(JobContext& ctx) {
    auto book = GetPhoneBook(ctx.db, BookId);
    if (!book.ok()) {
        ctx.log.Error(fmt::format("Cannot found phone book: {}", book.error().text()));
        return book.error();
    }
    book_ = *book;

    if (GuessGender) phone::GenderDetector().Init(&ctx.db);

    ctx.SetStatus(service::kStatusRunning);

    if (auto err = PrepareCountryDetector(ctx, detector_)) return err;

    if (auto err = RequirePhoneColumn(ctx, Mapping, phone_)) return err;
    state_ = MappedIndex(Mapping, "state");
    tz_ = MappedIndex(Mapping, "tz");
    firstName_ = MappedIndex(Mapping, "first_name");
    lastName_ = MappedIndex(Mapping, "last_name");
    gender_ = MappedIndex(Mapping, "gender");
    custom1_ = MappedIndex(Mapping, "custom_1");
    custom2_ = MappedIndex(Mapping, "custom_2");
    custom3_ = MappedIndex(Mapping, "custom_3");
    static constexpr const char* kLimitFields[] = {
        "first_name", "last_name", "gender", "state", "tz", "custom_1", "custom_2", "custom_3"};
    for (size_t i = 0; i < std::size(kLimitFields); ++i) limits_[i] = Limit(kLimitFields[i]);

    if (auto err = CreateTempContact(ctx.db, ImportId)) {
        ctx.log.Error(err.text());
        return base::Error(service::kErrCannotCreateTemp);
    }
    return {};
}

std::unique_ptr<IRowWorker> SPhoneBookImporter::NewRowWorker(int, JobContext& ctx) {
    return std::make_unique<ContactRowWorker>(*this, ctx.Seen);
}

std::string SPhoneBookImporter::CopyStatement() const { return ContactCopyStatement(ImportId); }

base::Result<service::ImportCounts> SPhoneBookImporter::Merge(JobContext& ctx,
                                                              const service::ImportCounts& counts) {
    auto moved = TempContactMove(ctx.db, BookId, ImportId, ctx.log);
    if (!moved.ok()) return moved.error();
    moved_ = *moved;
    service::ImportCounts out = counts;
    out.inserted = moved_.inserted;
    out.duplicated = counts.total - counts.skipped - out.inserted - counts.errors;
    return out;
}

void SPhoneBookImporter::FollowUp(JobContext& ctx) {
    if (NlProductId <= 0) return;
    const std::string url =
        fmt::format("{}/task/create_from_phone_book?user_id={}", service::Cfg().NL_URL, UserId);
    ctx.log.Debug(fmt::format("Start NL scrubbing: {}", url));
    const nlohmann::json body = {
        {"product_id", NlProductId},
        {"phone_book_id", BookId},
        {"min_contact_id", moved_.minContactId},
        {"max_contact_id", moved_.maxContactId},
        {"start", true},
    };
    NumberLookupApi("POST", body.dump(), url, ctx.log);
}

void SPhoneBookImporter::DropStaging(JobContext& ctx) { DropTempContact(ctx.db, ImportId); }

}  // namespace imports
