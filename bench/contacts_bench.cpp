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

const char* const kAreas[] = {"201", "202", "212", "213", "305", "310", "312", "404", "415",
                              "469", "512", "602", "617", "702", "713", "718", "801", "917"};
const char* const kFirst[] = {"John",   "Mary",  "Robert", "Patricia", "Michael", "Linda",
                              "James",  "Susan", "David",  "Karen",    "Alex",    "Kim",
                              "Zyxwvu", "Anna",  "Peter",  "Olga"};
const char* const kLast[] = {"Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia"};

// Walks the same rows every time: `row(csv line, accepted COPY line without the book id or
// empty for a repeated number)`. Returns the number of repeats.
template <typename F>
int64_t Generate(int64_t rows, F row) {
    base::Rng rng(20240602);
    imports::SeenKeys seen;
    int64_t repeats = 0;
    std::string csv, copy;
    for (int64_t i = 1; i < rows; ++i) {
        const char* area = kAreas[rng.Below(std::size(kAreas))];
        const unsigned exch = 200 + static_cast<unsigned>(rng.Below(800));
        const unsigned ln = static_cast<unsigned>(rng.Below(10000));
        const char* first = kFirst[rng.Below(std::size(kFirst))];
        const char* last = kLast[rng.Below(std::size(kLast))];
        const std::string number = fmt::format("1{}{}{:04}", area, exch, ln);
        csv = fmt::format("+1 ({}) {}-{:04},{},{},ref {}\n", area, exch, ln, first, last, i);
        copy.clear();
        if (seen.Insert(std::stoll(number)))
            copy = fmt::format("{}\tNY\tAmerica/New_York\t{}\t{}\tm\tref {}\t\\N\t\\N\n", number,
                               first, last, i);
        else
            ++repeats;
        row(csv, copy);
    }
    return repeats;
}

int64_t NewBook(db::Pool& db, int64_t customer) {
    return bench::Must(db.QueryRow("insert into phone_book (customer_id, country_id, "
                                   "phone_book_name) values ($1, 1, 'bench') returning "
                                   "phone_book_id",
                                   {db::P(customer)}))
        .Int(0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::g_name = "contacts_bench";
    const int64_t rows = bench::RowCount(argc, argv);
    db::Pool db(bench::ConnInfo(), 4);

    testsupport::ServiceProcess svc;
    if (!svc.Started()) bench::Die("the service did not start:\n" + svc.Output());
    std::printf("generating %lld rows...\n", static_cast<long long>(rows));
    std::fflush(stdout);
    int64_t accepted = 0;
    int64_t repeats = 0;
    {
        bench::FileWriter out(svc.UploadDir() + "/" + std::string(bench::kFileId));
        out.Add("phone,first_name,last_name,custom_1\n");
        repeats = Generate(rows, [&](const std::string& csv, const std::string& copy) {
            out.Add(csv);
            if (!copy.empty()) ++accepted;
        });
    }
    std::printf("rows: %lld (header 1, repeated %lld, accepted %lld)\n",
                static_cast<long long>(rows), static_cast<long long>(repeats),
                static_cast<long long>(accepted));

    // --- The service.
    bench::Ids svcIds = bench::NewCustomer(db, "contacts bench");
    const int64_t svcBook = NewBook(db, svcIds.customer);
    bench::ServiceRun run = bench::RunImport(
        svc, db, fmt::format("/phone_book/{}/import", svcBook),
        {{"source_type", "source-file"},
         {"file_id", bench::kFileId},
         {"user_id", std::to_string(svcIds.webUser)},
         {"skip", "1"},
         {"guess_gender", "true"},
         {"guess_state", "true"},
         {"guess_timezone", "true"},
         {"mapping", R"({"phone_number":0,"first_name":1,"last_name":2,"custom_1":3})"}});
    if (run.inserted != accepted)
        bench::Die(fmt::format("import added {} contacts, expected {}", run.inserted, accepted));

    // --- PostgreSQL alone.
    bench::Ids pgIds = bench::NewCustomer(db, "contacts bench, PostgreSQL alone");
    const int64_t pgBook = NewBook(db, pgIds.customer);
    const std::string table = fmt::format("tmp_contact_bench_{}", ::getpid());
    bench::BatchCopier copier(db, fmt::format("COPY {} (phone_book_id, phone_number, state, tz, "
                                              "first_name, last_name, gender, custom_1, "
                                              "custom_2, custom_3) FROM STDIN",
                                              table));
    const std::string bookField = std::to_string(pgBook) + "\t";
    Generate(rows, [&](const std::string&, const std::string& copy) {
        if (!copy.empty()) copier.AddKept(bookField + copy);
    });
    const auto start = std::chrono::steady_clock::now();
    bench::Must(db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE {} ( phone_book_id INTEGER NOT NULL, phone_number VARCHAR COLLATE "
        "pg_catalog.\"C\" NOT NULL, state VARCHAR COLLATE pg_catalog.\"C\", tz VARCHAR COLLATE "
        "pg_catalog.\"C\", first_name VARCHAR, last_name VARCHAR, gender VARCHAR, custom_1 "
        "VARCHAR, custom_2 VARCHAR, custom_3 VARCHAR )",
        table)));
    copier.CopyKept();
    bench::Must(db.Exec(fmt::format("delete from {} src using contact tgt where tgt.contact_id "
                                    "BETWEEN CAST(1000000000 AS BIGINT) * $1 AND CAST(1000000000 "
                                    "AS BIGINT) * ($1 + 1) - 1 and src.phone_number = "
                                    "tgt.phone_number",
                                    table),
                        {db::P(pgBook)}));
    const int64_t count =
        bench::Must(db.QueryRow(fmt::format("select count(*) from {}", table))).Int(0, 0);
    const int64_t first = bench::Must(db.QueryRow("select o_min_contact_id, o_max_contact_id from "
                                                  "create_contact_partitions($1, $2)",
                                                  {db::P(pgBook), db::P(count)}))
                              .Int(0, 0);
    auto added = bench::Must(
        db.Exec(fmt::format("INSERT INTO contact ( contact_id, phone_book_id, phone_number, "
                            "state, tz, first_name, last_name, gender, custom_1, custom_2, "
                            "custom_3 ) SELECT $1::bigint - 1 + row_number() over (), $2, "
                            "phone_number, state, tz, first_name, last_name, gender, custom_1, "
                            "custom_2, custom_3 FROM {}",
                            table),
                {db::P(first), db::P(pgBook)}));
    const double pgTime = bench::Seconds(start);
    db.Exec(fmt::format("DROP TABLE IF EXISTS {}", table));

    bench::Report("contacts", rows, run, pgTime, added.Affected());
    return 0;
}
