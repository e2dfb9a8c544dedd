// Stop-list import of N rows (default 1,000,000) through the service's HTTP API, against
// PostgreSQL doing the same database work alone: COPY of the accepted numbers into the staging
// table in batches, then the two merge statements of the import as specified (no ordering, no
// statistics, default work memory). Prints both times, their ratio and the service's peak memory.
#include <unordered_set>
#include <vector>

#include "base/rng.h"
#include "bench_util.h"
#include "imports/seen_keys.h"

namespace {

// Area codes of the United States only (other North American countries hold their own).
const char* const kUsAreas[] = {"201", "202", "212", "213", "305", "310", "312", "404", "415",
                                "469", "512", "602", "617", "702", "713", "718", "801", "917"};

struct Input {
    std::vector<uint64_t> accepted;  // normalised numbers a correct import keeps, in order
    int64_t blanks = 0, repeats = 0, foreign = 0;
};

// Numbers as people type them, with repeats, numbers of other countries and blank rows.
Input WriteInput(const std::string& path, int64_t rows) {
    base::Rng rng(20240601);
    Input in;
    in.accepted.reserve(static_cast<size_t>(rows));
    bench::FileWriter out(path);
    out.Add("phone,name\n");
    imports::SeenKeys seen;
    std::vector<std::string> earlier;
    std::string line;
    for (int64_t i = 1; i < rows; ++i) {
        line.clear();
        uint64_t pick = rng.Below(100);
        if (pick == 0) {
            ++in.blanks;
            out.Add(",\n");
            continue;
        }
        if (pick <= 2 && !earlier.empty()) {
            ++in.repeats;
            out.Add(earlier[rng.Below(earlier.size())]);
            out.Add(",again\n");
            continue;
        }
        if (pick <= 4) {
            ++in.foreign;
            out.Add(pick == 3 ? fmt::format("+44 20 7946 {:04}", rng.Below(10000))
                              : fmt::format("+7 916 {:03}-{:02}-{:02}", rng.Below(1000),
                                            rng.Below(100), rng.Below(100)));
            out.Add(",abroad\n");
            continue;
        }
        const char* area = kUsAreas[rng.Below(std::size(kUsAreas))];
        unsigned exch = 200 + static_cast<unsigned>(rng.Below(800));
        unsigned ln = static_cast<unsigned>(rng.Below(10000));
        std::string typed;
        switch (rng.Below(3)) {
            case 0:
                typed = fmt::format("+1 ({}) {}-{:04}", area, exch, ln);
                break;
            case 1:
                typed = fmt::format("1-{}-{}{:04}", area, exch, ln);
                break;
            default:
                typed = fmt::format("1{}{}{:04}", area, exch, ln);
        }
        const uint64_t digits =
            10000000000ULL + std::stoull(area) * 10000000ULL + exch * 10000ULL + ln;
        if (seen.Insert(static_cast<int64_t>(digits))) {
            in.accepted.push_back(digits);
            if (earlier.size() < 10000) earlier.push_back(typed);
        } else {
            ++in.repeats;
        }
        out.Add(typed);
        out.Add(fmt::format(",customer {}\n", i));
    }
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    bench::g_name = "stop_list_bench";
    const int64_t rows = bench::RowCount(argc, argv);
    db::Pool db(bench::ConnInfo(), 4);

    testsupport::ServiceProcess svc;
    if (!svc.Started()) bench::Die("the service did not start:\n" + svc.Output());
    std::printf("generating %lld rows...\n", static_cast<long long>(rows));
    std::fflush(stdout);
    Input in = WriteInput(svc.UploadDir() + "/" + std::string(bench::kFileId), rows);
    std::printf(
        "rows: %lld (header 1, blank %lld, repeated %lld, other countries %lld, accepted "
        "%zu)\n",
        static_cast<long long>(rows), static_cast<long long>(in.blanks),
        static_cast<long long>(in.repeats), static_cast<long long>(in.foreign), in.accepted.size());

    // --- The service: POST /stop_list/import of a stored file, until status 2.
    bench::Ids svcIds = bench::NewCustomer(db, "stop-list bench");
    bench::ServiceRun run = bench::RunImport(svc, db, "/stop_list/import",
                                             {{"source_type", "source-file"},
                                              {"file_id", bench::kFileId},
                                              {"user_id", std::to_string(svcIds.webUser)},
                                              {"country_id", "1"},
                                              {"skip", "1"},
                                              {"mapping", R"({"phone_number":0})"}});
    if (run.inserted != static_cast<int64_t>(in.accepted.size()))
        bench::Die(
            fmt::format("import added {} numbers, expected {}", run.inserted, in.accepted.size()));

    // --- PostgreSQL alone: COPY of the accepted numbers, then the same two statements.
    bench::Ids pgIds = bench::NewCustomer(db, "stop-list bench, PostgreSQL alone");
    const std::string table = fmt::format("tmp_stop_list_bench_{}", ::getpid());
    bench::BatchCopier copier(db, fmt::format("COPY {} (phone_number) FROM STDIN", table));
    for (uint64_t n : in.accepted) copier.AddKept(fmt::format("{}\n", n));
    std::vector<uint64_t>().swap(in.accepted);
    const auto start = std::chrono::steady_clock::now();
    bench::Must(db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE {} ( phone_number varchar NOT NULL COLLATE \"C\" )", table)));
    copier.CopyKept();
    bench::Must(
        db.Exec(fmt::format("delete from {} src using stop_list tgt where tgt.customer_id = $1 AND "
                            "tgt.phone_number = src.phone_number",
                            table),
                {db::P(pgIds.customer)}));
    auto added = bench::Must(
        db.Exec(fmt::format("WITH sl AS ( INSERT INTO stop_log (stop_log_ts, customer_id, "
                            "country_id, phone_number, reply_action, user_id, user_comments) "
                            "SELECT now(), $1, $2, phone_number, $3, $4, $5 FROM {} RETURNING "
                            "stop_log_id, stop_log_ts, customer_id, country_id, phone_number, "
                            "user_comments ) INSERT INTO stop_list (stop_log_id, stop_log_ts, "
                            "customer_id, country_id, phone_number, user_comments) SELECT * FROM "
                            "sl",
                            table),
                {db::P(pgIds.customer), db::P(1), db::P(2), db::P(pgIds.webUser), db::P("")}));
    const double pgTime = bench::Seconds(start);
    db.Exec(fmt::format("DROP TABLE IF EXISTS {}", table));

    bench::Report("stop list", rows, run, pgTime, added.Affected());
    return 0;
}
