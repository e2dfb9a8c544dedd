#include "imports/contacts.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "imports/job_prepare.h"
#include "nlclient/number_lookup_api.h"
#include "phone/gender.h"
#include "service/import_record.h"

namespace imports {

// ---------------------------------------------------------------------------------------------
// Phone book

const db::PGFieldList<SPhoneBook>& SPhoneBook::PGFields() {
    // Built on the first call and shared by later ones.
    static const db::PGFieldList<SPhoneBook> fields{
        {"phone_book_id", &SPhoneBook::PhoneBookId},
        {"country_id", &SPhoneBook::CountryId},
        {"phone_book_name", &SPhoneBook::PhoneBookName},
    };
    return fields;
}

// A query that succeeds without a row becomes kErrPhoneBookNotFound, so callers can tell a missing
// book from a database error.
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
    // A limit of 0 or less means no limit. The sign is tested first because a negative limit cast
    // to unsigned would become huge.
    if (limit <= 0 || static_cast<uint64_t>(limit) >= text.size()) return text;
    // Example: "héllo" is 6 bytes, with é in bytes 1 and 2. With limit 2, text[2] continues é, so
    // n steps back to 1 and the result is "h".
    size_t n = static_cast<size_t>(limit);
    // text[n] is the first byte left out; when it continues a character, that character
    // started before the limit and goes as a whole.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string_view LowerName(std::string_view name, std::string& buffer) {
    buffer.resize(name.size());
    unsigned seen = 0;  // every byte or'ed: 0x80 set when one is past ASCII
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        seen |= c;
        buffer[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
    }
    if (seen >= 0x80) buffer = phone::ToLowerUtf8(name);
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// Database operations

namespace {
// Check writes its fields in this order, so a column added or moved here needs the same change
// there. The "C" collation compares by bytes, independent of the database's locale.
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

// Create, copy, move and drop all go through this one object, so they agree on the table's name
// and columns.
const StagingTable kContactStaging{service::kImportContacts, kContactColumns};

base::Result<ContactMoveResult> TempContactMove(db::Pool& db, db::Pool& tx, int64_t bookId,
                                                int64_t importId, const base::Logger& log) {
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
    auto moved = MoveIntoBook(db, tx, kMerge, importId, bookId, log);
    if (!moved.ok()) return moved.error();
    ContactMoveResult out;
    out.inserted = moved->inserted;
    out.min_contact_id = moved->min_id;
    out.max_contact_id = moved->max_id;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Row work

class ContactRowWorker final : public RowWorker {
public:
    ContactRowWorker(const ContactPlan& plan, SeenKeys& seen)
        : plan_(plan),
          seen_(seen),
          book_id_(std::to_string(plan.settings.book_id)),
          names_(phone::GenderDetector().Current()) {}

    RowVerdict Check(const QueuedRow& line, std::string& batch, RowError& err) override {
        const ContactPlan& p = plan_;
        const ContactSettings& s = p.settings;
        const auto& row = line.cells;
        number_ = ahead_.Take(line, Cell(row, p.phone), s.phone_cut, s.phone_add);
        if (number_.empty()) {
            err.message = kErrPhoneRequired;
            return RowVerdict::kRejected;
        }
        if (!ahead_.InsertTaken(seen_)) {
            err.value = number_;
            err.message = "duplicated";
            return RowVerdict::kDuplicate;
        }
        const phone::SCountry* country = p.detector->CountriesTree.Find(number_);
        if (country == nullptr || country->CountryId != p.book.CountryId) {
            err.value = number_;
            err.message = kErrCountryNotBook;
            return RowVerdict::kRejected;
        }

        state_.assign(Cell(row, p.state));
        tz_.assign(Cell(row, p.tz));
        const bool wantState = s.guess_state && state_.empty();
        const bool wantTz = s.guess_time_zone && tz_.empty();
        if (wantState || wantTz) {
            // Every row that gets here is of the book's country: its region tree is looked up
            // once, then searched without the detector's lock.
            if (regions_ == nullptr) regions_ = &p.detector->RegionTree(*country);
            if (const auto* region = regions_->Find(number_)) {
                if (wantState) state_ = region->CountryRegionCode;
                if (wantTz) tz_ = region->CountryRegionTz.value_or("");
            }
        }

        const std::string_view firstName =
            CutToLimit(Cell(row, p.first_name), p.limits[ContactPlan::kFirstName]);
        std::string_view gender = CutToLimit(Cell(row, p.gender), p.limits[ContactPlan::kGender]);
        if (gender.empty() && s.guess_gender && !firstName.empty()) {
            const uint8_t g = names_.Detect(LowerName(firstName, lower_));
            if (g != 0) {
                guessed_.assign(1, static_cast<char>(g));
                gender = guessed_;
            }
        }

        db::AppendCopyField(batch, book_id_);
        batch.push_back('\t');
        db::AppendCopyField(batch, number_);
        const std::string_view rest[] = {
            CutToLimit(state_, p.limits[ContactPlan::kState]),
            CutToLimit(tz_, p.limits[ContactPlan::kTz]),
            firstName,
            CutToLimit(Cell(row, p.last_name), p.limits[ContactPlan::kLastName]),
            gender,
            CutToLimit(Cell(row, p.custom1), p.limits[ContactPlan::kCustom1]),
            CutToLimit(Cell(row, p.custom2), p.limits[ContactPlan::kCustom2]),
            CutToLimit(Cell(row, p.custom3), p.limits[ContactPlan::kCustom3]),
        };
        for (std::string_view v : rest) {
            batch.push_back('\t');
            db::AppendCopyTextOrNull(batch, v);
        }
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

    void LookAhead(const QueuedRow& line) override {
        // Must pass the same cell, cut and addition as Take in Check, so that both work on the
        // same number.
        ahead_.Look(seen_, line, Cell(line.cells, plan_.phone), plan_.settings.phone_cut,
                    plan_.settings.phone_add);
    }

private:
    const ContactPlan& plan_;
    SeenKeys& seen_;
    const std::string book_id_;
    // The names dictionary as loaded for this import (the job's preparation loads it).
    const phone::SGenderDetector::Snapshot names_;
    const phone::PrefixTree<phone::SCountryRegion>* regions_ = nullptr;
    std::string_view number_;  // the row's number, kept by ahead_
    std::string state_, tz_, guessed_, lower_;
    PhoneAhead ahead_;
};

// ---------------------------------------------------------------------------------------------
// The job

KindInfo ContactImport::Info() const {
    return {.staging = &kContactStaging,
            .error_header = "Line #,Phone number,Error",
            .log_key = "book",
            .log_value = std::to_string(settings.book_id)};
}

base::Result<ContactPlan> ContactImport::Prepare(JobContext& ctx) const {
    ContactPlan plan;
    plan.settings = settings;
    auto book = GetPhoneBook(ctx.db, settings.book_id);
    if (!book.ok()) {
        ctx.log.Error(fmt::format("Cannot found phone book: {}", book.error().text()));
        return book.error();
    }
    plan.book = *book;

    if (settings.guess_gender) phone::GenderDetector().Init(settings.n2g_database, &ctx.db);

    if (auto err = PrepareCountryDetector(ctx, plan.detector); !err.ok()) return err;

    const auto& mapping = ctx.input().mapping;
    if (auto err = RequirePhoneColumn(ctx, mapping, plan.phone); !err.ok()) return err;
    plan.state = MappedIndex(mapping, "state");
    plan.tz = MappedIndex(mapping, "tz");
    plan.first_name = MappedIndex(mapping, "first_name");
    plan.last_name = MappedIndex(mapping, "last_name");
    plan.gender = MappedIndex(mapping, "gender");
    plan.custom1 = MappedIndex(mapping, "custom_1");
    plan.custom2 = MappedIndex(mapping, "custom_2");
    plan.custom3 = MappedIndex(mapping, "custom_3");
    static constexpr const char* kLimitFields[] = {
        "first_name", "last_name", "gender", "state", "tz", "custom_1", "custom_2", "custom_3"};
    for (size_t i = 0; i < std::size(kLimitFields); ++i) {
        auto it = settings.limits.find(kLimitFields[i]);
        plan.limits[i] = it == settings.limits.end() ? 0 : it->second;
    }

    return plan;
}

std::unique_ptr<RowWorker> ContactImport::NewRowWorker(JobContext& ctx,
                                                       const ContactPlan& plan) const {
    return std::make_unique<ContactRowWorker>(plan, ctx.seen);
}

base::Result<Merged> ContactImport::Merge(JobContext& ctx, db::Pool& tx, const ContactPlan& plan,
                                          const service::ImportCounts& counts) const {
    auto moved = TempContactMove(ctx.db, tx, plan.settings.book_id, ctx.import_id(), ctx.log);
    if (!moved.ok()) return moved.error();
    Merged out{.counts = counts};
    out.counts.inserted = moved->inserted;
    out.counts.duplicated = counts.total - counts.skipped - out.counts.inserted - counts.errors;
    const ContactSettings& s = plan.settings;
    if (s.nl_product_id > 0) {
        out.follow_up = [s, range = *moved](JobContext& ctx) {
            const std::string url = fmt::format("{}/task/create_from_phone_book?user_id={}",
                                                s.nl.url, ctx.input().user_id);
            ctx.log.Debug(fmt::format("Start NL scrubbing: {}", url));
            const nlohmann::json body = {
                {"product_id", s.nl_product_id},
                {"phone_book_id", s.book_id},
                {"min_contact_id", range.min_contact_id},
                {"max_contact_id", range.max_contact_id},
                {"start", true},
            };
            nlclient::NumberLookupApi(s.nl, "POST", body.dump(), url, ctx.log);
        };
    }
    return out;
}

}  // namespace imports
