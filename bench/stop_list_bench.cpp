// Stop-list import of 1,000,000 rows through the service's HTTP API, against PostgreSQL doing the
// same database work alone (COPY of the accepted numbers into an unlogged table, then the two
// merge statements of the import). Prints both times, rows per second, their ratio and the
// service's peak memory. Needs IMPORTER_BENCH_PG: the connection string of a scratch database
// loaded with db/schema.sql and db/seed.sql.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/rng.h"
#include "db/pg.h"
#include "imports/pipeline.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

constexpr int kRows = 1000000;

// Area codes of the United States only (other North American countries hold their own).
const char* const kUsAreas[] = {"201", "202", "212", "213", "305", "310", "312", "404", "415",
                                "469", "512", "602", "617", "702", "713", "718", "801", "917"};

struct Input {
    std::string csv;
    std::vector<std::string> accepted;  // normalised numbers a correct import keeps, in order
    int blanks = 0, repeats = 0, foreign = 0;
};

// Numbers as people type them, with repeats, numbers of other countries and blank rows.
Input MakeInput() {
    base::Rng rng(20240601);
    Input in;
    in.csv.reserve(static_cast<size_t>(kRows) * 28);
    in.csv += "phone,name\n";
    std::unordered_set<std::string> seen;
    std::vector<std::string> earlier;
    for (int i = 1; i < kRows; ++i) {
        uint64_t pick = rng.Below(100);
        if (pick == 0) {
            ++in.blanks;
            in.csv += ",\n";
            continue;
        }
        if (pick <= 2 && !earlier.empty()) {
            ++in.repeats;
            in.csv += earlier[rng.Below(earlier.size())];
            in.csv += ",again\n";
            continue;
        }
        if (pick <= 4) {
            ++in.foreign;
            in.csv += pick == 3 ? fmt::format("+44 20 7946 {:04}", rng.Below(10000))
                                : fmt::format("+7 916 {:03}-{:02}-{:02}", rng.Below(1000),
                                              rng.Below(100), rng.Below(100));
            in.csv += ",abroad\n";
            continue;
        }
        const char* area = kUsAreas[rng.Below(std::size(kUsAreas))];
        unsigned exch = 200 + static_cast<unsigned>(rng.Below(800));
        unsigned line = static_cast<unsigned>(rng.Below(10000));
        std::string digits = fmt::format("1{}{}{:04}", area, exch, line);
        std::string typed;
        switch (rng.Below(3)) {
            case 0:
                typed = fmt::format("+1 ({}) {}-{:04}", area, exch, line);
                break;
            case 1:
                typed = fmt::format("1-{}-{}{:04}", area, exch, line);
                break;
            default:
                typed = digits;
        }
        if (seen.insert(digits).second) {
            in.accepted.push_back(digits);
            if (earlier.size() < 10000) earlier.push_back(typed);
        } else {
            ++in.repeats;
        }
        in.csv += typed;
        in.csv += fmt::format(",customer {}\n", i);
    }
    return in;
}

// The process whose working directory is `dir` (the service started there).
pid_t FindProcessIn(const std::string& dir) {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto cwd = std::filesystem::read_symlink(e.path() / "cwd", ec);
        if (!ec && cwd == dir) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

std::string PeakMemory(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return line.substr(6).substr(line.substr(6).find_first_not_of(" \t"));
    return "unknown";
}

struct Ids {
    int64_t customer = 0, webUser = 0;
};

Ids NewCustomer(db::Pool& db) {
    Ids ids;
    ids.customer = db.QueryRow(
                         "insert into customer (customer_name) values ('stop-list bench') "
                         "returning customer_id")
                       ->Int(0, 0);
    ids.webUser = db.QueryRow(
                        "insert into web_user (customer_id, login) values ($1, "
                        "'bench@example.com') returning web_user_id",
                        {db::P(ids.customer)})
                      ->Int(0, 0);
    return ids;
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "stop_list_bench: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main() {
    const char* conninfo = std::getenv("IMPORTER_BENCH_PG");
    if (conninfo == nullptr || *conninfo == '\0') Die("IMPORTER_BENCH_PG is not set");
    ::setenv("IMPORTER_TEST_PG", conninfo, 1);  // the service process reads its ds.yaml from it
    db::Pool db(conninfo, 4);

    std::printf("generating %d rows...\n", kRows);
    Input in = MakeInput();
    std::printf("rows: %d (header 1, blank %d, repeated %d, other countries %d, accepted %zu)\n",
                kRows, in.blanks, in.repeats, in.foreign, in.accepted.size());

    // --- The service: POST /stop_list/import of a stored file, until status 2.
    testsupport::ServiceProcess svc;
    if (!svc.Started()) Die("the service did not start:\n" + svc.Output());
    const pid_t pid = FindProcessIn(svc.dir());
    Ids svcIds = NewCustomer(db);
    std::ofstream(svc.UploadDir() + "/upload_bench.csv", std::ios::binary) << in.csv;
    auto client = svc.Client();
    auto start = std::chrono::steady_clock::now();
    auto r = client->Post("/stop_list/import",
                          httplib::Params{{"source_type", "source-file"},
                                          {"file_id", "upload_bench.csv"},
                                          {"user_id", std::to_string(svcIds.webUser)},
                                          {"country_id", "1"},
                                          {"skip", "1"},
                                          {"mapping", R"({"phone_number":0})"}});
    if (!r || r->status != 200)
        Die("import request failed: " +
            (r ? std::to_string(r->status) + " " + r->body : std::string("no answer")));
    const int64_t id = nlohmann::json::parse(r->body).at("import_id").get<int64_t>();
    int64_t status = 0;
    db::Rows rec;
    while (status < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rec = *db.QueryRow(
            "select import_status, coalesce(import_error, ''), rows_total, rows_skipped, "
            "rows_inserted, "
            "rows_error, rows_duplicated from import_service where import_id = $1",
            {db::P(id)});
        status = rec.Int(0, 0);
    }
    const double svcTime = Seconds(start);
    if (status != 2) Die(fmt::format("import ended with status {}: {}", status, rec.Text(0, 1)));
    const int64_t inserted = rec.Int(0, 4);
    if (inserted != static_cast<int64_t>(in.accepted.size()))
        Die(fmt::format("import added {} numbers, expected {}", inserted, in.accepted.size()));
    const std::string peak = pid > 0 ? PeakMemory(pid) : "unknown";
    // The job's own milestones: the end of reading, the row phase's end and the whole job.
    std::string milestones;
    {
        std::istringstream log(svc.Output());
        std::string line;
        while (std::getline(log, line)) {
            for (const char* what :
                 {"got import", "reading is complete", "Copied:", "Status:", "complete #"}) {
                if (line.find(what) != std::string::npos) {
                    milestones += "  " + line + "\n";
                    break;
                }
            }
        }
    }

    // --- PostgreSQL alone: COPY of the accepted numbers, then the same two statements.
    Ids pgIds = NewCustomer(db);
    const std::string table = fmt::format("tmp_stop_list_bench_{}", ::getpid());
    std::string copy;
    copy.reserve(in.accepted.size() * 12);
    for (const auto& n : in.accepted) {
        db::AppendCopyField(copy, n);
        copy += '\n';
    }
    start = std::chrono::steady_clock::now();
    auto must = [](base::Result<db::Rows> res) {
        if (!res.ok()) Die(res.error().text());
        return *res;
    };
    must(db.Exec(fmt::format(
        "CREATE UNLOGGED TABLE {} ( phone_number varchar NOT NULL COLLATE \"C\" )", table)));
    if (auto c = db.CopyText(fmt::format("COPY {} (phone_number) FROM STDIN", table), copy);
        !c.ok())
        Die(c.error().text());
    must(
        db.Exec(fmt::format("delete from {} src using stop_list tgt where tgt.customer_id = $1 AND "
                            "tgt.phone_number = src.phone_number",
                            table),
                {db::P(pgIds.customer)}));
    auto added =
        must(db.Exec(fmt::format("WITH sl AS ( INSERT INTO stop_log (stop_log_ts, customer_id, "
                                 "country_id, phone_number, "
                                 "reply_action, user_id, user_comments) SELECT now(), $1, $2, "
                                 "phone_number, $3, $4, $5 FROM {} "
                                 "RETURNING stop_log_id, stop_log_ts, customer_id, country_id, "
                                 "phone_number, user_comments ) "
                                 "INSERT INTO stop_list (stop_log_id, stop_log_ts, customer_id, "
                                 "country_id, phone_number, "
                                 "user_comments) SELECT * FROM sl",
                                 table),
                     {db::P(pgIds.customer), db::P(1), db::P(2), db::P(pgIds.webUser), db::P("")}));
    const double pgTime = Seconds(start);
    db.Exec(fmt::format("DROP TABLE IF EXISTS {}", table));

    std::printf("service (HTTP, 2 row workers): %.3f s, %.0f rows/s, added %lld\n", svcTime,
                kRows / svcTime, static_cast<long long>(inserted));
    std::printf("PostgreSQL alone (COPY + merge): %.3f s, %.0f rows/s, added %lld\n", pgTime,
                kRows / pgTime, static_cast<long long>(added.Affected()));
    std::printf("ratio service / PostgreSQL alone: %.2f\n", svcTime / pgTime);
    std::printf("service peak memory (VmHWM): %s\n", peak.c_str());
    std::printf("service log milestones:\n%s", milestones.c_str());
    return 0;
}
