// Contact import of N rows (default 1,000,000) into a new phone book through the service's HTTP
// API, with gender guessing from first names and state and time zone detection on, against
// PostgreSQL doing the same database work alone: COPY of the accepted contacts (with state, time
// zone and gender filled as the service fills them) into the staging table in batches, then the
// merge statements as specified (delete of known numbers, count, reservation, numbered insert).
// Prints both times, their ratio and the service's peak memory.
#include <vector>

#include "base/rng.h"
#include "bench_util.h"
#include "imports/seen_keys.h"

namespace {

// The list's length goes into rng.Below, so adding or removing a name changes the generated rows.
const char* const kFirst[] = {"John",   "Mary",  "Robert", "Patricia", "Michael", "Linda",
                              "James",  "Susan", "David",  "Karen",    "Alex",    "Kim",
                              "Zyxwvu", "Anna",  "Peter",  "Olga"};
const char* const kLast[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia"};

// Walks the same rows every time: `row(csv line, accepted COPY line without the book id or
// empty for a repeated number)`.
std::string Generate(int64_t rows, const bench::RowSink& row) {
    // The seed is fixed and the generator is made anew on each call, because RunListBenchBody
    // walks the rows again for later turns and still expects the accepted count of the first walk.
    base::Rng rng(20240602);
    imports::SeenKeys seen;
    int64_t repeats = 0;
    std::string csv, copy;
    // Starts at 1 because the header counts as a row: 10 rows give 9 data lines.
    for (int64_t i = 1; i < rows; ++i) {
        const char* area = bench::kUsAreas[rng.Below(std::size(bench::kUsAreas))];
        // Stays within 200 to 999, so it needs no padding and every number has 11 digits.
        const unsigned exch = 200 + static_cast<unsigned>(rng.Below(800));
        const unsigned ln = static_cast<unsigned>(rng.Below(10000));
        const char* first = kFirst[rng.Below(std::size(kFirst))];
        const char* last = kLast[rng.Below(std::size(kLast))];
        const std::string number = fmt::format("1{}{}{:04}", area, exch, ln);
        csv = fmt::format("+1 ({}) {}-{:04},{},{},ref {}\n", area, exch, ln, first, last, i);
        // The string is reused, so without this a repeated number would pass on the previous row's
        // COPY line and be counted as accepted.
        copy.clear();
        // The first row with a number wins. Its COPY line has nine fields, with the same state,
        // time zone and gender in every row; the book id comes later from the merge's line prefix.
        if (seen.Insert(std::stoll(number)))
            copy = fmt::format("{}\tNY\tAmerica/New_York\t{}\t{}\tm\tref {}\t\\N\t\\N\n", number,
                               first, last, i);
        else
            ++repeats;
        // Repeats go out too, with an empty COPY line, so the service has to drop them itself.
        row(csv, copy);
    }
    return fmt::format("repeated {}", repeats);
}

// Called once per side and turn, so neither side meets contacts the other has just added.
int64_t NewBook(db::Pool& db, int64_t customer) {
    return bench::Must(db.QueryRow("insert into phone_book (customer_id, country_id, "
                                   "phone_book_name) values ($1, 1, 'bench') returning "
                                   "phone_book_id",
                                   {db::P(customer)}))
        .Int(0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Designated initializers must follow the order in which ListBench declares its members.
    bench::ListBench b{
        .program = "contacts_bench",
        .kind = "contacts",
        .header = "phone,first_name,last_name,custom_1\n",
        .rows_noun = "contacts",
        .generate = Generate,
        .request = [](db::Pool& db, const bench::Ids& ids) -> bench::ListBench::Request {
            // Runs before the clock starts, so creating the book is not timed. The skip of 1
            // passes over the header, and the mapping gives zero-based CSV columns.
            return {
                fmt::format("/phone_book/{}/import", NewBook(db, ids.customer)),
                {{"source_type", "source-file"},
                 {"file_id", bench::kFileId},
                 {"user_id", std::to_string(ids.webUser)},
                 {"skip", "1"},
                 {"guess_gender", "true"},
                 {"guess_state", "true"},
                 {"guess_timezone", "true"},
                 {"mapping", R"({"phone_number":0,"first_name":1,"last_name":2,"custom_1":3})"}}};
        },
        .staging = "tmp_contact_bench",
        .staging_columns =
            "( phone_book_id INTEGER NOT NULL, phone_number VARCHAR COLLATE pg_catalog.\"C\" "
            "NOT NULL, state VARCHAR COLLATE pg_catalog.\"C\", tz VARCHAR COLLATE "
            "pg_catalog.\"C\", first_name VARCHAR, last_name VARCHAR, gender VARCHAR, custom_1 "
            "VARCHAR, custom_2 VARCHAR, custom_3 VARCHAR )",
        .copy_columns =
            "(phone_book_id, phone_number, state, tz, first_name, last_name, gender, "
            "custom_1, custom_2, custom_3)",
        .merge = [](db::Pool& db, const bench::Ids& ids) -> bench::ListBench::Merge {
            const int64_t book = NewBook(db, ids.customer);
            // The prefix fills phone_book_id, the first COPY column. The book id is captured by
            // value because the inner lambda runs after this one has returned.
            return {std::to_string(book) + "\t", [&db, book](const std::string& table, int64_t) {
                        // A book's contact ids span one billion: book 42 owns 42000000000 to
                        // 42999999999, hence the final minus 1 in the inclusive BETWEEN.
                        bench::Must(db.Exec(
                            fmt::format("delete from {} src using contact tgt where "
                                        "tgt.contact_id BETWEEN CAST(1000000000 AS BIGINT) * $1 "
                                        "AND CAST(1000000000 AS BIGINT) * ($1 + 1) - 1 and "
                                        "src.phone_number = tgt.phone_number",
                                        table),
                            {db::P(book)}));
                        // Counted after the delete, so that ids are reserved only for rows still
                        // to be inserted.
                        const int64_t count =
                            bench::Must(db.QueryRow(fmt::format("select count(*) from {}", table)))
                                .Int(0, 0);
                        const int64_t first =
                            bench::Must(db.QueryRow("select o_min_contact_id, o_max_contact_id "
                                                    "from create_contact_partitions($1, $2)",
                                                    {db::P(book), db::P(count)}))
                                .Int(0, 0);
                        // row_number() starts at 1, hence the minus 1: a first id of 42000000000
                        // gives 42000000000, 42000000001 and so on. The empty over () promises no
                        // particular order. The affected row count becomes the added figure in the
                        // report.
                        return bench::Must(
                                   db.Exec(fmt::format(
                                               "INSERT INTO contact ( contact_id, phone_book_id, "
                                               "phone_number, state, tz, first_name, last_name, "
                                               "gender, custom_1, custom_2, custom_3 ) SELECT "
                                               "$1::bigint - 1 + row_number() over (), $2, "
                                               "phone_number, state, tz, first_name, last_name, "
                                               "gender, custom_1, custom_2, custom_3 FROM {}",
                                               table),
                                           {db::P(first), db::P(book)}))
                            .Affected();
                    }};
        },
    };
    return bench::RunListBench(argc, argv, b);
}
