// Number-lookup import of N rows (default 1,000,000) of six cells through the service's HTTP
// API, against PostgreSQL doing the same database work alone: COPY of the accepted rows (line
// number, number and the cells) into the staging table in batches, the task reservation, then
// the move as specified. Prints both times, their ratio and the service's peak memory.
#include <vector>

#include "base/rng.h"
#include "bench_util.h"
#include "imports/number_lookup.h"
#include "imports/seen_keys.h"

namespace {

const char* const kAreas[] = {"201", "202", "212", "213", "305", "310", "312", "404", "415",
                              "469", "512", "602", "617", "702", "713", "718", "801", "917"};
const char* const kCities[] = {"Boston", "Austin", "Denver", "Miami", "Seattle", "Chicago"};

// Walks the same rows every time: `row(csv line, accepted COPY line or empty for a repeat)`.
template <typename F>
int64_t Generate(int64_t rows, F row) {
    base::Rng rng(20240604);
    imports::SeenKeys seen;
    int64_t repeats = 0;
    std::string csv, copy;
    for (int64_t i = 1; i < rows; ++i) {
        const char* area = kAreas[rng.Below(std::size(kAreas))];
        const unsigned exch = 200 + static_cast<unsigned>(rng.Below(800));
        const unsigned ln = static_cast<unsigned>(rng.Below(10000));
        const char* city = kCities[rng.Below(std::size(kCities))];
        const std::string number = fmt::format("1{}{}{:04}", area, exch, ln);
        const std::string typed = fmt::format("1-{}-{}-{:04}", area, exch, ln);
        csv = fmt::format("{},Client {},{},{:05},ref {},{}\n", typed, i, city, i % 100000, i,
                          i % 3 ? "yes" : "no");
        copy.clear();
        if (seen.Insert(std::stoll(number)))
            copy = fmt::format("{}\t{}\t{}\tClient {}\t{}\t{:05}\tref {}\t{}\t\\N\t\\N\t\\N\t\\N\n",
                               i + 1, number, typed, i, city, i % 100000, i, i % 3 ? "yes" : "no");
        else
            ++repeats;
        row(csv, copy);
    }
    return repeats;
}

}  // namespace

int main(int argc, char** argv) {
    bench::g_name = "number_lookup_bench";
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
        out.Add("phone,name,city,zip,ref,optin\n");
        repeats = Generate(rows, [&](const std::string& csv, const std::string& copy) {
            out.Add(csv);
            if (!copy.empty()) ++accepted;
        });
    }
    std::printf("rows: %lld (header 1, repeated %lld, accepted %lld)\n",
                static_cast<long long>(rows), static_cast<long long>(repeats),
                static_cast<long long>(accepted));

    // --- The service.
    bench::Ids svcIds = bench::NewCustomer(db, "number lookup bench");
    bench::ServiceRun run = bench::RunImport(svc, db, "/number_lookup/import",
                                             {{"source_type", "source-file"},
                                              {"file_id", bench::kFileId},
                                              {"user_id", std::to_string(svcIds.webUser)},
                                              {"skip", "1"},
                                              {"product_id", "1"},
                                              {"country_id", "1"},
                                              {"mapping", R"({"phone_number":0})"}});
    if (run.inserted != accepted)
        bench::Die(fmt::format("import added {} rows, expected {}", run.inserted, accepted));

    // --- PostgreSQL alone.
    bench::Ids pgIds = bench::NewCustomer(db, "number lookup bench, PostgreSQL alone");
    const std::string table = fmt::format("tmp_number_lookup_bench_{}", ::getpid());
    bench::BatchCopier copier(db, fmt::format("COPY {} (row_id, phone_number, c0, c1, c2, c3, "
                                              "c4, c5, c6, c7, c8, c9) FROM STDIN",
                                              table));
    Generate(rows, [&](const std::string&, const std::string& copy) {
        if (!copy.empty()) copier.AddKept(copy);
    });
    const auto start = std::chrono::steady_clock::now();
    bench::Must(db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE {} ( row_id integer not null, phone_number varchar, c0 varchar, "
        "c1 varchar, c2 varchar, c3 varchar, c4 varchar, c5 varchar, c6 varchar, c7 varchar, c8 "
        "varchar, c9 varchar )",
        table)));
    copier.CopyKept();
    const int64_t taskId =
        bench::Must(db.QueryRow("select o_partition_id, o_task_id from nl.get_task_partition($1, "
                                "$2)",
                                {db::P(pgIds.customer), db::P(accepted)}))
            .Int(0, 1);
    auto added = bench::Must(
        db.Exec(fmt::format("insert into {} (task_id, nl_status, row_id, phone_number, c0, c1, "
                            "c2, c3, c4, c5, c6, c7, c8, c9) select $1, $2, row_id, phone_number, "
                            "c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 from {}",
                            imports::TaskDataPartition(taskId), table),
                {db::P(taskId), db::P(0)}));
    const double pgTime = bench::Seconds(start);
    db.Exec(fmt::format("DROP TABLE IF EXISTS {}", table));

    bench::Report("number lookup", rows, run, pgTime, added.Affected());
    return 0;
}
