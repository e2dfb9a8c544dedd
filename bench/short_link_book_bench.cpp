// Short link book import of N rows (default 1,000,000) into a new book through the service's
// HTTP API (URLs of about 50 bytes, 2 in 100 repeated), against PostgreSQL doing the same
// database work alone: COPY of the accepted links into the staging table in batches, then the
// merge statements as specified (delete of known URLs, count, reservation, numbered insert).
// Prints both times, their ratio and the service's peak memory.
#include <unordered_set>
#include <vector>

#include "base/rng.h"
#include "bench_util.h"

namespace {

// Walks the same rows every time: `row(csv line, accepted COPY line or empty for a repeat)`.
// Returns the number of repeats.
template <typename F>
int64_t Generate(int64_t rows, F row) {
    base::Rng rng(20240603);
    int64_t repeats = 0;
    std::string csv, copy;
    std::vector<uint64_t> earlier;  // codes of recent URLs, some of which come again
    for (int64_t i = 1; i < rows; ++i) {
        uint64_t code = rng.Below(uint64_t{1} << 62);
        const bool repeat = rng.Below(100) < 2 && !earlier.empty();
        if (repeat) {
            code = earlier[rng.Below(earlier.size())];
            ++repeats;
        } else if (earlier.size() < 10000) {
            earlier.push_back(code);
        } else {
            earlier[rng.Below(earlier.size())] = code;
        }
        const std::string url = fmt::format("https://sho.rt/{:x}?c=spring{}", code, code % 97);
        csv = fmt::format("{},link {},camp{},src{}\n", url, i, i % 50, i % 7);
        copy.clear();
        if (!repeat) copy = fmt::format("{}\tlink {}\tcamp{}\tsrc{}\n", url, i, i % 50, i % 7);
        row(csv, copy);
    }
    return repeats;
}

int64_t NewBook(db::Pool& db, int64_t customer) {
    return bench::Must(db.QueryRow("insert into shortlink_book (customer_id, "
                                   "shortlink_book_name) values ($1, 'bench') returning "
                                   "shortlink_book_id",
                                   {db::P(customer)}))
        .Int(0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::g_name = "short_link_book_bench";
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
        out.Add("url,name,c1,c2\n");
        repeats = Generate(rows, [&](const std::string& csv, const std::string& copy) {
            out.Add(csv);
            if (!copy.empty()) ++accepted;
        });
    }
    std::printf("rows: %lld (header 1, repeated %lld, accepted %lld)\n",
                static_cast<long long>(rows), static_cast<long long>(repeats),
                static_cast<long long>(accepted));

    // --- The service.
    bench::Ids svcIds = bench::NewCustomer(db, "short link bench");
    const int64_t svcBook = NewBook(db, svcIds.customer);
    bench::ServiceRun run = bench::RunImport(
        svc, db, fmt::format("/shortlink_book/{}/import", svcBook),
        {{"source_type", "source-file"},
         {"file_id", bench::kFileId},
         {"user_id", std::to_string(svcIds.webUser)},
         {"skip", "1"},
         {"mapping", R"({"shortlink_url":0,"shortlink_name":1,"custom_1":2,"custom_2":3})"}});
    if (run.inserted != accepted)
        bench::Die(fmt::format("import added {} links, expected {}", run.inserted, accepted));

    // --- PostgreSQL alone.
    bench::Ids pgIds = bench::NewCustomer(db, "short link bench, PostgreSQL alone");
    const int64_t pgBook = NewBook(db, pgIds.customer);
    const std::string table = fmt::format("tmp_short_link_bench_{}", ::getpid());
    bench::BatchCopier copier(
        db, fmt::format("COPY {} (shortlink_url, shortlink_name, custom_1, custom_2) FROM STDIN",
                        table));
    Generate(rows, [&](const std::string&, const std::string& copy) {
        if (!copy.empty()) copier.AddKept(copy);
    });
    const auto start = std::chrono::steady_clock::now();
    bench::Must(db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE {} ( shortlink_url VARCHAR COLLATE pg_catalog.\"C\" NOT NULL, "
        "shortlink_name VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR )",
        table)));
    copier.CopyKept();
    bench::Must(db.Exec(fmt::format("delete from {} src using shortlink tgt where "
                                    "tgt.shortlink_id BETWEEN CAST(1000000000 AS BIGINT) * $1 AND "
                                    "CAST(1000000000 AS BIGINT) * ($1 + 1) - 1 and "
                                    "src.shortlink_url = tgt.shortlink_url",
                                    table),
                        {db::P(pgBook)}));
    const int64_t count =
        bench::Must(db.QueryRow(fmt::format("select count(*) from {}", table))).Int(0, 0);
    const int64_t first =
        bench::Must(db.QueryRow("SELECT o_min_contact_id from create_shortlink_partitions($1, $2)",
                                {db::P(pgBook), db::P(count)}))
            .Int(0, 0);
    auto added = bench::Must(db.Exec(
        fmt::format("INSERT INTO shortlink ( shortlink_id, shortlink_book_id, shortlink_url, "
                    "shortlink_name, custom_1, custom_2 ) SELECT $1::bigint - 1 + row_number() "
                    "over (), $2, shortlink_url, shortlink_name, custom_1, custom_2 FROM {}",
                    table),
        {db::P(first), db::P(pgBook)}));
    const double pgTime = bench::Seconds(start);
    db.Exec(fmt::format("DROP TABLE IF EXISTS {}", table));

    bench::Report("short link book", rows, run, pgTime, added.Affected());
    return 0;
}
