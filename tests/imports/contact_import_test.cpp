// Contact import over HTTP against the test database: guessing, limits, repeats, numbers
// already in the book, wrong countries and the scrubbing request to the number-lookup service.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "imports/contacts.h"
#include "imports/kinds_harness.h"
#include "phone/gender.h"
#include "support/test_db.h"

namespace {

using kindstest::Harness;
using kindstest::PostForm;
using kindstest::WaitImport;

// Country given to each phone book made here. Numbers starting with 1 pass for it, while
// 442071234567 and 74951234567 are turned down as belonging to another country.
constexpr int64_t kUs = 1;
constexpr int64_t kUserId = 1;  // web user of customer 1

// The order of the members matters: Contacts and the tables of expected rows fill them by
// position, so a new member has to go into the select list and those tables at the same place. An
// empty optional means the column holds no value, which is not the same as empty text.
struct ContactRow {
    std::optional<std::string> state, tz, first_name, last_name, gender, custom_1;
    // Lets FromAnotherPhoneBook compare two whole books with one EXPECT_EQ.
    bool operator==(const ContactRow&) const = default;
};

std::optional<std::string> Opt(const db::Rows& r, int row, int col) { return r.OptText(row, col); }

// The contacts of a book by phone number.
std::map<std::string, ContactRow> Contacts(int64_t bookId) {
    // Column 0 becomes the map key and columns 1 to 6 fill ContactRow in its member order.
    auto rows = testsupport::MustExec(
        "select phone_number, state, tz, first_name, last_name, gender, custom_1 from contact "
        "where phone_book_id = $1",
        {db::P(bookId)});
    // Two rows with the same number in one book would collapse into one entry here, so the tests
    // also check the inserted counter.
    std::map<std::string, ContactRow> out;
    for (int i = 0; i < rows.size(); ++i)
        out[rows.Text(i, 0)] = {Opt(rows, i, 1), Opt(rows, i, 2), Opt(rows, i, 3),
                                Opt(rows, i, 4), Opt(rows, i, 5), Opt(rows, i, 6)};
    return out;
}

// Builds the smallest form for an import from text. Skipping, limits, guessing and scrubbing are
// left out, and a test adds them with emplace. In a multimap emplace adds a second value and does
// not replace the first, so a field set here has to be erased before it can change.
std::multimap<std::string, std::string> TextImport(const std::string& text,
                                                   const std::string& mapping) {
    return {{"source_type", "source-text"},
            {"text", text},
            {"delimiter", ","},
            {"user_id", std::to_string(kUserId)},
            {"mapping", mapping}};
}

// Gives the zero-based column of each contact field. In "12125550111,John,Doe,,,,x" column 0 is
// the number, column 5 an empty gender and column 6 the custom value x.
const char* kMapping =
    R"({"phone_number":0,"first_name":1,"last_name":2,"state":3,"tz":4,"gender":5,"custom_1":6})";

// Header, three good rows, a repeat, a number of another country, a row without a number and
// an empty row.
const char* kRows =
    "phone,first,last,state,tz,gender,custom\n"
    "12125550111,John,Doe,,,,x\n"
    "+1 (310) 555-0112,Mary,Major,ZZ,,female,\n"
    "18005550113,Alex,,,,,\n"
    "1-212-555-0111,Dup,,,,,\n"
    "442071234567,Brit,,,,,\n"
    ",NoPhone,,,,,\n"
    "\n";

// Runs the same text with all three guesses on and then off. The counters and error lines must be
// the same both times, since guessing only fills fields and does not decide which rows are taken.
TEST(ContactImport, GuessingOnAndOff) {
    REQUIRE_TEST_DB();
    struct Case {
        bool guess;
        ContactRow john, mary, alex;
    };
    // A guess fills only an empty cell. Mary keeps the given ZZ and "female" even with guessing
    // on, but her empty time zone is filled from her number. With guessing off, empty cells are
    // stored as no value.
    const Case cases[] = {
        {true,
         {"NY", "America/New_York", "John", "Doe", "M", "x"},
         {"ZZ", "America/Los_Angeles", "Mary", "Major", "female", std::nullopt},
         // Toll free numbers have a region without a time zone.
         {"NG", std::nullopt, "Alex", std::nullopt, std::nullopt, std::nullopt}},
        {false,
         {std::nullopt, std::nullopt, "John", "Doe", std::nullopt, "x"},
         {"ZZ", std::nullopt, "Mary", "Major", "female", std::nullopt},
         {std::nullopt, std::nullopt, "Alex", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guess ? "guessing on" : "guessing off");
        // Each case needs a fresh book, or the second pass would find its numbers already there
        // and count them as duplicated.
        const int64_t book = kindstest::NewPhoneBook(kUs);
        auto form = TextImport(kRows, kMapping);
        form.emplace("skip", "1");
        const std::string flag = c.guess ? "true" : "false";
        form.emplace("guess_state", flag);
        form.emplace("guess_timezone", flag);
        form.emplace("guess_gender", flag);
        auto a = PostForm("/phone_book/" + std::to_string(book) + "/import", form);
        ASSERT_EQ(a.status, 200) << a.body;
        // The POST only hands back an import id, so the test has to wait for the job before it
        // reads the record, the contacts or the error file. Status 2 is a job that ended well,
        // status 3 one that failed.
        auto rec = WaitImport(a.importId);
        EXPECT_EQ(rec.status, 2) << rec.error;
        EXPECT_EQ(rec.error, "");
        // Every line of the text is counted once: 2 skipped (the header and the empty row), 2
        // errors (Brit and NoPhone), 1 duplicated (Dup) and 3 inserted make 8.
        EXPECT_EQ(rec.total, 8);
        EXPECT_EQ(rec.skipped, 2);
        EXPECT_EQ(rec.errors, 2);
        EXPECT_EQ(rec.duplicated, 1);
        EXPECT_EQ(rec.inserted, 3);

        auto contacts = Contacts(book);
        ASSERT_EQ(contacts.size(), 3u);
        auto check = [&](const std::string& number, const ContactRow& want) {
            SCOPED_TRACE(number);
            // Must come before contacts[number], which would quietly add an empty row for a
            // missing number. A failed ASSERT leaves only this lambda, so the other numbers are
            // still checked.
            ASSERT_TRUE(contacts.count(number));
            const auto& got = contacts[number];
            EXPECT_EQ(got.state, want.state);
            EXPECT_EQ(got.tz, want.tz);
            EXPECT_EQ(got.first_name, want.first_name);
            EXPECT_EQ(got.last_name, want.last_name);
            EXPECT_EQ(got.gender, want.gender);
            EXPECT_EQ(got.custom_1, want.custom_1);
        };
        check("12125550111", c.john);
        check("13105550112", c.mary);
        check("18005550113", c.alex);

        // Error lines in the order the workers reached them.
        const std::string file = kindstest::ErrorFile(a.importId);
        // rfind with position 0 can match only at the start, so this tests that the file begins
        // with the header line.
        EXPECT_EQ(file.rfind("Line #,Phone number,Error\n", 0), 0u) << file;
        EXPECT_NE(file.find("5,12125550111,duplicated\n"), std::string::npos) << file;
        EXPECT_NE(file.find("6,442071234567,Country doesn't match with phone book\n"),
                  std::string::npos)
            << file;
        EXPECT_NE(file.find("7,,phone number is required\n"), std::string::npos) << file;
        // The repeat is listed here together with the two errors, although the counters keep them
        // apart.
        EXPECT_EQ(rec.lastErrors.size(), 3u);
    }
}

TEST(ContactImport, LimitsCutWholeCharacters) {
    REQUIRE_TEST_DB();
    const int64_t book = kindstest::NewPhoneBook(kUs);
    // Łódź: Ł and ó take two bytes each, so a limit of 3 ends inside ó. Such a cut would be
    // refused by the database and fail the whole batch.
    auto form = TextImport(
        "12125550121,Johanna,Łódź,New York,America/New_York,female,abcdef\n"
        "12125550122,Jo,Żółć,,,,\n",
        kMapping);
    // Limits count bytes. Zero and negative values mean no limit, so tz and custom_1 must come
    // through whole.
    form.emplace("limits",
                 R"({"first_name":3,"last_name":3,"gender":1,"state":2,"tz":0,"custom_1":-1})");
    // Johanna's row already has a gender, so it must be cut to "f" and not replaced by a guess.
    form.emplace("guess_gender", "true");
    auto a = PostForm("/phone_book/" + std::to_string(book) + "/import", form);
    ASSERT_EQ(a.status, 200) << a.body;
    auto rec = WaitImport(a.importId);
    ASSERT_EQ(rec.status, 2) << rec.error;
    EXPECT_EQ(rec.inserted, 2);

    auto contacts = Contacts(book);
    // Adding to a std::map leaves references valid, so johanna survives the second lookup below. A
    // number missing from the book would give an empty row and fail the checks that follow.
    const auto& johanna = contacts["12125550121"];
    EXPECT_EQ(johanna.first_name, "Joh");
    EXPECT_EQ(johanna.last_name, "Ł");
    EXPECT_EQ(johanna.gender, "f");
    EXPECT_EQ(johanna.state, "Ne");
    EXPECT_EQ(johanna.tz, "America/New_York");
    EXPECT_EQ(johanna.custom_1, "abcdef");
    const auto& jo = contacts["12125550122"];
    EXPECT_EQ(jo.first_name, "Jo");
    EXPECT_EQ(jo.last_name, "Ż");  // Ż is two bytes; ó would cross the limit of 3
}

// Fixes the order of two steps: the limit is applied first and the gender is then guessed from
// what is left of the name.
TEST(ContactImport, GenderGuessedFromTheCutName) {
    REQUIRE_TEST_DB();
    const int64_t book = kindstest::NewPhoneBook(kUs);
    // "Johnathan" cut to 4 bytes is "John", which the name table knows as M.
    auto form = TextImport("12125550131,Johnathan\n12125550132,MARY\n12125550133,Zzyzx\n",
                           R"({"phone_number":0,"first_name":1})");
    form.emplace("limits", R"({"first_name":4})");
    form.emplace("guess_gender", "1");
    auto a = PostForm("/phone_book/" + std::to_string(book) + "/import", form);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(WaitImport(a.importId).status, 2);
    auto contacts = Contacts(book);
    EXPECT_EQ(contacts["12125550131"].first_name, "John");
    EXPECT_EQ(contacts["12125550131"].gender, "M");
    EXPECT_EQ(contacts["12125550132"].first_name, "MARY");
    // The name is looked up without regard to case, while the stored first_name keeps its
    // capitals.
    EXPECT_EQ(contacts["12125550132"].gender, "F");
    // A name the table does not know leaves the gender without a value.
    EXPECT_EQ(contacts["12125550133"].gender, std::nullopt);
}

TEST(ContactImport, NumbersAlreadyInTheBookAndScrubbingRequest) {
    REQUIRE_TEST_DB();
    // The stub is shared through Harness, so it may already hold requests of other tests. Counts
    // are therefore compared with the number seen before.
    auto& stub = Harness::Get().Stub();
    const int64_t book = kindstest::NewPhoneBook(kUs);
    const std::string path = "/phone_book/" + std::to_string(book) + "/import";
    const char* mapping = R"({"phone_number":0})";

    // First import, no scrubbing: no request reaches the number-lookup service.
    size_t before = stub.Requests().size();
    auto first = PostForm(path, TextImport("12125550141\n12125550142\n", mapping));
    ASSERT_EQ(first.status, 200) << first.body;
    auto rec1 = WaitImport(first.importId);
    ASSERT_EQ(rec1.status, 2) << rec1.error;
    EXPECT_EQ(rec1.inserted, 2);
    EXPECT_EQ(stub.Requests().size(), before);

    // Second import: one number already in the book, one new. The old number is dropped at
    // the merge without an error line and counted as duplicated.
    auto form = TextImport("12125550142\n12125550143\n", mapping);
    // This field is what asks for scrubbing; the first import left it out and caused no request.
    form.emplace("nl_product_id", "7");
    auto second = PostForm(path, form);
    ASSERT_EQ(second.status, 200) << second.body;
    auto rec2 = WaitImport(second.importId);
    ASSERT_EQ(rec2.status, 2) << rec2.error;
    EXPECT_EQ(rec2.total, 2);
    EXPECT_EQ(rec2.inserted, 1);
    EXPECT_EQ(rec2.duplicated, 1);
    EXPECT_EQ(rec2.errors, 0);
    // This differs from a number repeated inside one import, which does get a "duplicated" error
    // line, as GuessingOnAndOff shows.
    EXPECT_TRUE(rec2.lastErrors.empty());
    EXPECT_EQ(kindstest::ErrorFile(second.importId), "Line #,Phone number,Error\n");

    // Ids come from the book's range, one after the other across imports.
    auto ids = testsupport::MustExec(
        "select phone_number, contact_id - $1::bigint * 1000000000 from contact where "
        "phone_book_id = $1::bigint "
        "order by contact_id",
        {db::P(book)});
    ASSERT_EQ(ids.size(), 3);
    EXPECT_EQ(ids.Text(2, 0), "12125550143");
    // The first import took offsets 0 and 1. The number dropped at the merge used up no id, so the
    // new contact gets 2.
    EXPECT_EQ(ids.Int(2, 1), 2);
    // The rows are sorted by id and both lie below 2, so a sum of 1 leaves only offsets 0 and 1.
    // Which of the two numbers came first is left open.
    EXPECT_EQ(ids.Int(0, 1) + ids.Int(1, 1), 1);

    // The scrubbing request went out after the job was done.
    auto requests = stub.Requests();
    // ASSERT keeps back() from being read as this import's request when none arrived.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/task/create_from_phone_book");
    EXPECT_EQ(r.Query("user_id"), std::to_string(kUserId));
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kindstest::kNlToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(r.body);
    // Only the newly inserted contact is to be scrubbed, so both ends of the range are the same
    // id. For book 12 that is 12000000002.
    const int64_t minId = book * 1000000000 + 2;
    // The whole object is compared, so a missing or an extra key fails as well; the order of keys
    // does not matter.
    EXPECT_EQ(body, (nlohmann::json{{"product_id", 7},
                                    {"phone_book_id", book},
                                    {"min_contact_id", minId},
                                    {"max_contact_id", minId},
                                    {"start", true}}));
}

// An import that adds nothing still ends well and still sends its scrubbing request, with a range
// that holds no contact.
TEST(ContactImport, ScrubbingRequestWhenEveryRowWasInTheBook) {
    REQUIRE_TEST_DB();
    auto& stub = Harness::Get().Stub();
    const int64_t book = kindstest::NewPhoneBook(kUs);
    const std::string path = "/phone_book/" + std::to_string(book) + "/import";
    ASSERT_EQ(
        WaitImport(PostForm(path, TextImport("12125550151\n", R"({"phone_number":0})")).importId)
            .status,
        2);
    // Taken after the first import has ended, so that only the second one can add to the count.
    const size_t before = stub.Requests().size();
    auto form = TextImport("12125550151\n", R"({"phone_number":0})");
    form.emplace("nl_product_id", "3");
    auto rec = WaitImport(PostForm(path, form).importId);
    ASSERT_EQ(rec.status, 2) << rec.error;
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_EQ(rec.duplicated, 1);
    auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The empty range the database answers for no contacts.
    auto body = nlohmann::json::parse(requests.back().body);
    // The minimum is one above the maximum. For book 12 the range runs from 12000000001 to
    // 12000000000 and so covers nobody.
    EXPECT_EQ(body["min_contact_id"].get<int64_t>(), book * 1000000000 + 1);
    EXPECT_EQ(body["max_contact_id"].get<int64_t>(), book * 1000000000);
}

TEST(ContactImport, FromAnotherPhoneBook) {
    REQUIRE_TEST_DB();
    const int64_t source = kindstest::NewPhoneBook(kUs);
    const int64_t target = kindstest::NewPhoneBook(kUs);
    // The rows leave different fields empty and no guessing is asked for, so the copy also has to
    // carry over missing values.
    auto fill = PostForm("/phone_book/" + std::to_string(source) + "/import",
                         TextImport("12125550181,Ann,Lee,NY,America/New_York,F,a\n"
                                    "13105550182,Bo,,CA,,M,\n"
                                    "18005550183,,,,,,\n",
                                    kMapping));
    ASSERT_EQ(WaitImport(fill.importId).status, 2);

    // The phone book source hands out contact_id, phone_number, state, tz, first_name,
    // last_name, gender, custom_1, custom_2, custom_3.
    const std::string mapping =
        R"({"phone_number":1,"state":2,"tz":3,"first_name":4,"last_name":5,"gender":6,)"
        R"("custom_1":7,"custom_2":8,"custom_3":9})";
    // With nullopt the mapping field is left out of the form. The status is checked with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    auto fromBook = [&](std::optional<std::string> map) {
        std::multimap<std::string, std::string> form{{"source_type", "source-phone-book"},
                                                     {"phone_book_id", std::to_string(source)},
                                                     {"user_id", std::to_string(kUserId)}};
        if (map) form.emplace("mapping", *map);
        auto a = PostForm("/phone_book/" + std::to_string(target) + "/import", form);
        EXPECT_EQ(a.status, 200) << a.body;
        return WaitImport(a.importId);
    };

    auto rec = fromBook(mapping);
    ASSERT_EQ(rec.status, 2) << rec.error;
    EXPECT_EQ(rec.total, 3);
    EXPECT_EQ(rec.inserted, 3);
    // Compares the numbers and the fields of ContactRow, missing values included. Ids are not
    // compared, and custom_2 and custom_3 are mapped but not read back.
    EXPECT_EQ(Contacts(target), Contacts(source));

    // The same rows again: all of them are already in the book.
    rec = fromBook(mapping);
    ASSERT_EQ(rec.status, 2) << rec.error;
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_EQ(rec.duplicated, 3);

    // The source's own mapping is not used by a contact import.
    rec = fromBook(std::nullopt);
    EXPECT_EQ(rec.status, 3);
    EXPECT_EQ(rec.error, "unknown mapping for phone_number");
}

// The request itself is accepted in each of these cases; the fault is found by the job, which ends
// with status 3 and an error text.
TEST(ContactImport, JobFailures) {
    REQUIRE_TEST_DB();
    const int64_t book = kindstest::NewPhoneBook(kUs);
    // An id above all existing ones. coalesce covers an empty table, where max gives null.
    const int64_t missingBook =
        testsupport::MustExec("select coalesce(max(phone_book_id), 0) + 100000 from phone_book")
            .Int(0, 0);
    struct Case {
        const char* name;
        int64_t book;
        std::string text, mapping, error;
    };
    // In the last case every row is rejected, and that fails the job. Rows that are valid but
    // already in the book do not, as ScrubbingRequestWhenEveryRowWasInTheBook shows.
    const Case cases[] = {
        {"no phone_number mapping", book, "12125550161\n", R"({"first_name":0})",
         "unknown mapping for phone_number"},
        // A contact import never takes a source's own mapping: without one in the request the
        // job has none.
        {"no mapping at all", book, "12125550161\n", "", "unknown mapping for phone_number"},
        {"missing phone book", missingBook, "12125550161\n", R"({"phone_number":0})",
         "phone book not found"},
        {"only other countries", book, "442071234567\n74951234567\n", R"({"phone_number":0})",
         "there are no valid rows in the import data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = TextImport(c.text, c.mapping);
        // Takes the field out of the form, so that the request has no mapping at all and not an
        // empty one.
        if (c.mapping.empty()) form.erase("mapping");
        auto a = PostForm("/phone_book/" + std::to_string(c.book) + "/import", form);
        ASSERT_EQ(a.status, 200) << a.body;
        auto rec = WaitImport(a.importId);
        EXPECT_EQ(rec.status, 3);
        EXPECT_EQ(rec.error, c.error);
    }
    // Read once after all the cases, to show that none of the failed jobs left a contact in the
    // book.
    EXPECT_EQ(testsupport::MustExec("select count(*) from contact where phone_book_id = $1",
                                    {db::P(book)})
                  .Int(0, 0),
              0);
}

// These faults are answered at once with status 400, unlike those in JobFailures, which come up
// only in the job.
TEST(ContactImport, RequestFailures) {
    REQUIRE_TEST_DB();
    auto a =
        PostForm("/phone_book/abc/import", TextImport("12125550171\n", R"({"phone_number":0})"));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error, "strconv.ParseInt: parsing \"abc\": invalid syntax");

    auto form = TextImport("12125550171\n", R"({"phone_number":0})");
    // Other tests here send "true", "false" and "1" for such flags; a word that is none of these
    // must not be taken as false.
    form.emplace("guess_state", "perhaps");
    a = PostForm("/phone_book/1/import", form);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.importId, 0);
}

// Needs no database, since it calls the function directly.
TEST(CutToLimit, KeepsWholeCharacters) {
    struct Case {
        std::string text;
        int64_t limit;
        std::string want;
    };
    // The limit is in bytes, and the cut moves back to the end of the last character that fits. In
    // "a€b" the euro sign takes bytes 2 to 4, so limit 3 leaves "a" and limit 4 leaves "a€". The
    // result can be empty although the text is not.
    const Case cases[] = {
        {"Johanna", 3, "Joh"},
        {"Johanna", 0, "Johanna"},
        {"Johanna", -2, "Johanna"},
        {"Johanna", 7, "Johanna"},
        {"Johanna", 100, "Johanna"},
        {"Łódź", 1, ""},  // the first character alone is two bytes
        {"Łódź", 2, "Ł"},
        {"Łódź", 3, "Ł"},  // ó would cross the limit
        {"Łódź", 4, "Łó"},
        {"a€b", 3, "a"},  // € is three bytes
        {"a€b", 4, "a€"},
        {"😀x", 3, ""},  // four-byte character
        {"😀x", 4, "😀"},
        {"", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(imports::CutToLimit(c.text, c.limit), c.want) << c.text << " " << c.limit;
    }
}

// The names dictionary is keyed by phone::ToLowerUtf8's text: LowerName gives exactly that, for
// ASCII names and for the rest, with a buffer that held a longer or a non-ASCII name before.
TEST(LowerName, AsToLowerUtf8) {
    // The characters @, [, ` and { stand right beside the ASCII letter ranges and show a range
    // check that is off by one. The last two names are not valid UTF-8. The literal with \xfe is
    // split because the A and B after it would otherwise be read as more hex digits.
    const std::string names[] = {
        "Johanna",
        "JOHANNA",
        "joHN-PAUL o'Neil",
        "AZaz@[`{09",
        "",
        "X",
        "ÉLODIE",
        "Łódź",
        "Ñandú",
        "MÜLLER Straße",
        "a€B",
        "😀Ab",
        "\xff\xfe"
        "AB",
        "Ab\xc3",
    };
    // One buffer serves all the calls, so anything left over from an earlier name would show up in
    // a later result.
    std::string buffer = "a buffer that held a longer name Ü before";
    for (const std::string& name : names) {
        EXPECT_EQ(imports::LowerName(name, buffer), phone::ToLowerUtf8(name)) << name;
    }
    // Going backwards gives each name a different predecessor in the buffer than in the first
    // loop.
    for (auto it = std::rbegin(names); it != std::rend(names); ++it) {
        EXPECT_EQ(imports::LowerName(*it, buffer), phone::ToLowerUtf8(*it)) << *it;
    }
}

}  // namespace
