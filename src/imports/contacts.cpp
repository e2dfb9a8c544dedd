#include "imports/contacts.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "imports/import_request.h"
#include "imports/job_prepare.h"
#include "imports/number_lookup_api.h"
#include "imports/stop_list.h"
#include "phone/gender.h"
#include "service/config.h"
#include "service/import_record.h"

namespace imports {
namespace http = service::http;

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
constexpr StagingColumn kContactColumns[] = {
    {"phone_book_id", "INTEGER NOT NULL"},
    {"phone_number", "VARCHAR COLLATE pg_catalog.\"C\" NOT NULL"},
    {"state", "VARCHAR COLLATE pg_catalog.\"C\""},
    {"tz", "VARCHAR COLLATE pg_catalog.\"C\""},
    {"first_name", "VARCHAR"},
    {"last_name", "VARCHAR"},
    {"gender", "VARCHAR"},
    {"custom_1", "VARCHAR"},
    {"custom_2", "VARCHAR"},
    {"custom_3", "VARCHAR"},
};
}  // namespace

const StagingTable kContactStaging{service::kImportContacts, kContactColumns};

base::Error CreateTempContact(db::Pool& db, int64_t importId) {
    return kContactStaging.Create(db, importId);
}

base::Error TempContactCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                            const base::Logger& log) {
    return CopyToStaging(db, kContactStaging.CopyStatement(importId), copyText, log);
}

base::Result<ContactMoveResult> TempContactMove(db::Pool& db, int64_t bookId, int64_t importId,
                                                const base::Logger& log) {
    static const BookMerge kMerge{
        .staging = kContactStaging,
        .staged_book_id = true,
        .target = "contact",
        .id_column = "contact_id",
        .key = "phone_number",
        .book_column = "phone_book_id",
        .reserve =
            "select o_min_contact_id, o_max_contact_id from create_contact_partitions($1, $2)",
        .count_log = "Rows: {rows}",
        .reserved_log = "Min contact ID: {min}",
    };
    auto moved = MoveIntoBook(db, kMerge, importId, bookId, log);
    if (!moved.ok()) return moved.error();
    ContactMoveResult out;
    out.inserted = moved->inserted;
    out.minContactId = moved->min_id;
    out.maxContactId = moved->max_id;
    return out;
}

void DropTempContact(db::Pool& db, int64_t importId) { kContactStaging.Drop(db, importId); }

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

std::string SPhoneBookImporter::CopyStatement() const {
    return kContactStaging.CopyStatement(ImportId);
}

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

// ---------------------------------------------------------------------------------------------
// Route

base::Error BindPhoneBook(const http::Body& body, SPhoneBookImporter& job) {
    std::optional<std::map<std::string, int64_t>> limits;
    if (auto err = http::Binder(body, "SRoutePhoneBook")
                       .IntMap("Limits", "limits", limits)
                       .Bool("GuessState", "guess_state", job.GuessState)
                       .Bool("GuessTimeZone", "guess_timezone", job.GuessTimeZone)
                       .Bool("GuessGender", "guess_gender", job.GuessGender)
                       .Int("NlProductId", "nl_product_id", job.NlProductId)
                       .Finish())
        return err;
    job.Limits = limits.value_or(std::map<std::string, int64_t>{});
    return {};
}

void RegisterContactRoutes(http::Server& server, queue::SQueue& q) {
    http::Post(server, "/phone_book/:id/import",
               [&q](const http::Request& req, http::Response& res, const http::Body& body) {
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   auto job = std::make_shared<SPhoneBookImporter>();
                   job->BookId = *id;
                   ImportRequest request;
                   request.importType = service::kImportContacts;
                   request.mapping = MappingChoice::kRequestOnly;
                   request.job = job;
                   request.bindKind = [&job](const http::Body& b) -> base::Error {
                       if (auto err = BindPhoneNumber(b, job->PhoneCut, job->PhoneAdd)) return err;
                       return BindPhoneBook(b, *job);
                   };
                   HandleImportRequest(res, body, q, request);
               });
}

}  // namespace imports
