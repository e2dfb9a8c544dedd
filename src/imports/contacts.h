#pragma once
// The contact import: rows of any source added to one phone book. Numbers are normalised,
// checked against the book's country and against repeats within the import; state, time zone
// and gender can be guessed; fields are cut to caller-given byte limits. The merge drops the
// numbers the book already holds and inserts the rest with ids reserved in the book's own id
// range (create_contact_partitions). With `nl_product_id` above 0 the number-lookup service is
// then asked to scrub the new contacts. POST /phone_book/:id/import queues it.

#include <cstdint>
#include <map>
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

namespace imports {

inline constexpr const char* kErrPhoneBookNotFound = "phone book not found";
inline constexpr const char* kErrCountryNotBook = "Country doesn't match with phone book";

// A phone book as the contact import needs it.
struct SPhoneBook {
    int64_t PhoneBookId = 0;
    int64_t CountryId = 0;
    std::string PhoneBookName;

    static const db::PGFieldList<SPhoneBook>& PGFields();
};

// The phone book with that id, or "phone book not found" (or the database error).
base::Result<SPhoneBook> GetPhoneBook(db::Pool& db, int64_t bookId);

// The first bytes of `text`, at most `limit` of them, when `limit` is above 0 and below the
// text's length; otherwise the whole text. A UTF-8 character that would be split by the limit
// is left out entirely, so the result stays valid UTF-8 when the text is.
std::string_view CutToLimit(std::string_view text, int64_t limit);

// phone::ToLowerUtf8(name), written into `buffer` (kept from row to row, so that a name of ASCII
// characters, the common case, is lowered without a new string).
std::string_view LowerName(std::string_view name, std::string& buffer);

// What the merge did: the contacts inserted and the reserved id range (for 0 contacts the
// range the database function answers for 0).
struct ContactMoveResult {
    int64_t inserted = 0;
    int64_t min_contact_id = 0;
    int64_t max_contact_id = 0;
};

// The staging table: tmp_contact_<import id> (phone_book_id, phone_number, state, tz,
// first_name, last_name, gender, custom_1, custom_2, custom_3).
extern const StagingTable kContactStaging;

// Drops the staged numbers the book already holds, reserves ids for the rest and inserts them.
base::Result<ContactMoveResult> TempContactMove(db::Pool& db, db::Pool& tx, int64_t bookId,
                                                int64_t importId, const base::Logger& log);

// What the request sets, and the service settings the job uses.
struct ContactSettings {
    int64_t book_id = 0;
    int64_t phone_cut = 0;
    std::string phone_add;
    std::map<std::string, int64_t> limits;  // field name -> byte limit (0 or less: none)
    int64_t nl_product_id = 0;
    bool guess_state = false;
    bool guess_time_zone = false;
    bool guess_gender = false;
    std::string n2g_database;             // N2G_DATABASE: the name files of the gender guess
    nlclient::NumberLookupApiOptions nl;  // the scrubbing request's service
};

// What preparation found; read by the row workers and the merge.
struct ContactPlan {
    // Byte limits of the fields, in the order of kLimitFields (contacts.cpp).
    enum LimitField { kFirstName, kLastName, kGender, kState, kTz, kCustom1, kCustom2, kCustom3 };

    ContactSettings settings;
    int64_t limits[8] = {};
    SPhoneBook book;
    std::shared_ptr<phone::SCountryDetector> detector;
    // Mapped column indexes (-1: unmapped).
    int phone = -1, state = -1, tz = -1, first_name = -1, last_name = -1, gender = -1, custom1 = -1,
        custom2 = -1, custom3 = -1;
};

class ContactImport final : public Kind<ContactPlan> {
public:
    ContactSettings settings;  // set before the job is queued

    KindInfo Info() const override;
    base::Result<ContactPlan> Prepare(JobContext& ctx) const override;
    std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx,
                                            const ContactPlan& plan) const override;
    // Follow-up: the scrubbing request when nl_product_id is above 0.
    base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx, const ContactPlan& plan,
                               const service::ImportCounts& counts) const override;
};

}  // namespace imports
