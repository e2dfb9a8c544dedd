#pragma once
// What the list-import benchmarks share: the row count, the service process and its peak memory,
// one import run through the HTTP API until its record reads status 2 or more, PostgreSQL-alone
// helpers, the report, and RunListBench, the whole run of a list import beside PostgreSQL alone. A
// benchmark takes its row count as its first argument, else from BENCH_ROWS, else 1000000;
// IMPORTER_BENCH_PG is the connection string of a scratch database loaded with db/schema.sql and
// db/seed.sql.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "imports/pipeline.h"
#include "support/service_process.h"

namespace bench {

inline const char* g_name = "bench";

// Area codes of the United States only (other North American countries hold their own).
inline const char* const kUsAreas[] = {"201", "202", "212", "213", "305", "310",
                                       "312", "404", "415", "469", "512", "602",
                                       "617", "702", "713", "718", "801", "917"};

// The staged upload every import benchmark writes and imports, named as the service names the
// files it issues (it refuses other names).
inline constexpr const char* kFileId = "upload_00000000-0000-4000-8000-00000000be7c.csv";

// A benchmark that cannot go on. Thrown rather than exiting, so that the service process and the
// temporary folder holding the generated file are removed on the way out (see Main).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Die(const std::string& why) { throw Failure(why); }

// Runs a benchmark's body: a failure is printed and ends the program with status 1 after the
// body's objects (service process, temporary folders) are gone.
template <class Body>
int Main(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", g_name, e.what());
        return 1;
    }
}

inline int64_t RowCount(int argc, char** argv) {
    const char* v = argc > 1 ? argv[1] : std::getenv("BENCH_ROWS");
    if (v == nullptr || *v == '\0') return 1000000;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || n < 10) Die(fmt::format("row count '{}' is not a number of 10 or more", v));
    return n;
}

// Calls `line` with every line of `text` ("\n" included; the text ends with one).
template <class Line>
void ForEachLine(std::string_view text, Line&& line) {
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at) + 1;
        line(text.substr(at, end - at));
        at = end;
    }
}

// How many times each side runs (BENCH_REPEAT, default 1). The two sides take turns, so that a
// slow spell of the machine falls on both; the report gives every pair and their medians.
inline int Repeats() {
    const char* v = std::getenv("BENCH_REPEAT");
    if (v == nullptr || *v == '\0') return 1;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 99) Die(fmt::format("BENCH_REPEAT '{}' is not 1 to 99", v));
    return static_cast<int>(n);
}

// The middle value (the mean of the two middle ones for an even count).
inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline const char* ConnInfo() {
    const char* conninfo = std::getenv("IMPORTER_BENCH_PG");
    if (conninfo == nullptr || *conninfo == '\0') Die("IMPORTER_BENCH_PG is not set");
    ::setenv("IMPORTER_TEST_PG", conninfo, 1);  // the service process reads its ds.yaml from it
    return conninfo;
}

inline double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process whose working directory is `dir` (the service started there).
inline pid_t FindProcessIn(const std::string& dir) {
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto cwd = std::filesystem::read_symlink(e.path() / "cwd", ec);
        if (!ec && cwd == dir) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// VmHWM of a process in MiB, or -1.
inline double PeakMiB(pid_t pid) {
    const int64_t kib = testsupport::ProcessStatusKiB(pid, "VmHWM");
    return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

// User plus system CPU seconds a process has used so far (all its threads), or -1.
inline double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold blanks) start after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Ids {
    int64_t customer = 0, webUser = 0;
};

inline db::Rows Must(base::Result<db::Rows> res) {
    if (!res.ok()) Die(res.error().text());
    return *res;
}

inline Ids NewCustomer(db::Pool& db, const std::string& name) {
    Ids ids;
    ids.customer =
        Must(db.QueryRow("insert into customer (customer_name) values ($1) returning customer_id",
                         {db::P(name)}))
            .Int(0, 0);
    ids.webUser = Must(db.QueryRow("insert into web_user (customer_id, login) values ($1, "
                                   "'bench@example.com') returning web_user_id",
                                   {db::P(ids.customer)}))
                      .Int(0, 0);
    return ids;
}

// A CSV (or any text) written to a file through a large buffer.
class FileWriter {
public:
    explicit FileWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
        if (f_ == nullptr) Die("cannot write " + path);
        buf_.reserve(1 << 20);
    }
    ~FileWriter() { Close(); }
    void Add(std::string_view s) {
        buf_ += s;
        if (buf_.size() >= (1 << 20)) Flush();
    }
    void Close() {
        if (f_ == nullptr) return;
        Flush();
        std::fclose(f_);
        f_ = nullptr;
    }

private:
    void Flush() {
        if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) Die("disk full");
        buf_.clear();
    }
    std::FILE* f_;
    std::string buf_;
};

// Copies COPY text lines to PostgreSQL in batches of the service's batch size, one connection.
class BatchCopier {
public:
    BatchCopier(db::Pool& db, std::string sql) : db_(db), sql_(std::move(sql)) {}
    // `line` ends with "\n".
    void Add(std::string_view line) {
        buf_ += line;
        if (++rows_ == imports::kBatchRows) Flush();
    }
    void Flush() {
        if (rows_ == 0) return;
        if (auto c = db_.CopyText(sql_, buf_); !c.ok()) Die(c.error().text());
        buf_.clear();
        rows_ = 0;
    }
    // Batches held in memory, to be copied inside the timed part.
    void Keep() {
        if (rows_ == 0) return;
        kept_.push_back(std::move(buf_));
        buf_.clear();
        rows_ = 0;
    }
    void AddKept(std::string_view line) {
        buf_ += line;
        if (++rows_ == imports::kBatchRows) Keep();
    }
    void CopyKept() {
        Keep();
        for (const auto& b : kept_)
            if (auto c = db_.CopyText(sql_, b); !c.ok()) Die(c.error().text());
        kept_.clear();
    }

private:
    db::Pool& db_;
    std::string sql_;
    std::string buf_;
    size_t rows_ = 0;
    std::vector<std::string> kept_;
};

// Before each timed part: the server writes out what earlier work left in its buffers, so that
// neither side pays for the other's dirty pages (or for a checkpoint falling due in its middle).
inline void Settle(db::Pool& db) { Must(db.Exec("CHECKPOINT")); }

struct ServiceRun {
    double seconds = 0;
    double peakMiB = -1;
    double cpuSeconds = -1;   // the service process's CPU time during the import
    double residentMiB = -1;  // the service's VmRSS once its import worker has let go of the import
    int64_t total = 0, skipped = 0, inserted = 0, errors = 0, duplicated = 0;
    std::string milestones;
};

// Posts an import to the running service and waits for its record to reach status 2.
inline ServiceRun RunImport(testsupport::ServiceProcess& svc, db::Pool& db, const std::string& path,
                            const httplib::Params& params) {
    const pid_t pid = FindProcessIn(svc.dir());
    auto client = svc.Client();
    client->set_read_timeout(3600, 0);
    ServiceRun run;
    // The log of this import only (the service's output holds the earlier turns' too).
    const size_t logFrom = svc.Output().size();
    const double cpuBefore = pid > 0 ? CpuSeconds(pid) : -1;
    const auto start = std::chrono::steady_clock::now();
    auto r = client->Post(path, params);
    if (!r || r->status != 200)
        Die("import request failed: " +
            (r ? std::to_string(r->status) + " " + r->body : std::string("no answer")));
    const int64_t id = nlohmann::json::parse(r->body).at("import_id").get<int64_t>();
    int64_t status = 0;
    db::Rows rec;
    while (status < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rec = Must(db.QueryRow(
            "select import_status, coalesce(import_error, ''), rows_total, rows_skipped, "
            "rows_inserted, rows_error, rows_duplicated from import_service where import_id = $1",
            {db::P(id)}));
        status = rec.Int(0, 0);
    }
    run.seconds = Seconds(start);
    if (status != 2) Die(fmt::format("import ended with status {}: {}", status, rec.Text(0, 1)));
    run.total = rec.Int(0, 2);
    run.skipped = rec.Int(0, 3);
    run.inserted = rec.Int(0, 4);
    run.errors = rec.Int(0, 5);
    run.duplicated = rec.Int(0, 6);
    run.peakMiB = pid > 0 ? PeakMiB(pid) : -1;
    if (cpuBefore >= 0) run.cpuSeconds = CpuSeconds(pid) - cpuBefore;
    // What the idle service keeps: the worker logs the end once the import's memory is freed.
    if (pid > 0 && svc.WaitForOutput(fmt::format("complete #{} ", id)))
        run.residentMiB = static_cast<double>(testsupport::ProcessStatusKiB(pid, "VmRSS")) / 1024;
    std::istringstream log(svc.Output().substr(logFrom));
    std::string line;
    // BENCH_FULL_LOG=1 keeps every line of the service's log, not only the milestones.
    const bool full = std::getenv("BENCH_FULL_LOG") != nullptr;
    while (std::getline(log, line)) {
        if (full) {
            run.milestones += "  " + line + "\n";
            continue;
        }
        for (const char* what : {"got import", "reading is complete", "Status:", "Move in",
                                 "Destination table", "PG: insert into \"task\"", "complete #"}) {
            if (line.find(what) != std::string::npos) {
                run.milestones += "  " + line + "\n";
                break;
            }
        }
    }
    return run;
}

// One turn of each side.
struct Pair {
    ServiceRun service;
    double pgSeconds = 0;
    int64_t pgAdded = 0;
    double Ratio() const { return service.seconds / pgSeconds; }
};

// The report of every pair; with more than one, the RESULT line holds the medians of the service
// times, of the PostgreSQL-alone times and of the pairs' ratios, and the largest peak memory.
inline void Report(const char* kind, int64_t rows, const std::vector<Pair>& pairs) {
    std::vector<double> svc, pg, ratio, cpu;
    double peak = -1;
    for (const Pair& p : pairs) {
        svc.push_back(p.service.seconds);
        cpu.push_back(p.service.cpuSeconds);
        pg.push_back(p.pgSeconds);
        ratio.push_back(p.Ratio());
        peak = std::max(peak, p.service.peakMiB);
    }
    std::printf("%s, %lld rows:\n", kind, static_cast<long long>(rows));
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        if (pairs.size() > 1) std::printf("  turn %zu of %zu:\n", i + 1, pairs.size());
        std::printf(
            "  service (HTTP, 2 row workers): %.2f s, %.0f rows/s, added %lld, its own CPU %.2f "
            "s\n",
            p.service.seconds, static_cast<double>(rows) / p.service.seconds,
            static_cast<long long>(p.service.inserted), p.service.cpuSeconds);
        std::printf(
            "  PostgreSQL alone (COPY + merge as specified): %.2f s, %.0f rows/s, added %lld\n",
            p.pgSeconds, static_cast<double>(rows) / p.pgSeconds,
            static_cast<long long>(p.pgAdded));
        std::printf("  ratio service / PostgreSQL alone: %.3f\n", p.Ratio());
        std::printf(
            "  service peak memory (VmHWM): %.0f MiB, resident after the import (VmRSS): %.0f "
            "MiB\n",
            p.service.peakMiB, p.service.residentMiB);
    }
    if (pairs.size() > 1)
        std::printf("  medians of %zu turns: service %.2f s, PostgreSQL alone %.2f s, ratio %.3f\n",
                    pairs.size(), Median(svc), Median(pg), Median(ratio));
    std::printf(
        "RESULT %s rows=%lld service_s=%.2f pg_s=%.2f ratio=%.3f peak_mib=%.0f "
        "service_cpu_s=%.2f\n",
        kind, static_cast<long long>(rows), Median(svc), Median(pg), Median(ratio), peak,
        Median(cpu));
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].service.milestones.empty()) continue;
        std::printf("  service log milestones (turn %zu):\n%s", i + 1,
                    pairs[i].service.milestones.c_str());
    }
    std::fflush(stdout);
}

// One generated row: its CSV line and, when a correct import keeps it, its COPY line for
// PostgreSQL alone (empty otherwise).
using RowSink = std::function<void(const std::string& csv, const std::string& copy)>;

// A list-import benchmark: a generated CSV imported by the service, against PostgreSQL alone
// copying the accepted rows into a staging table and running the import's merge statements.
struct ListBench {
    const char* program;    // for error messages ("stop_list_bench")
    const char* kind;       // in the report ("stop list")
    const char* header;     // the CSV's first line, "\n" included
    const char* rows_noun;  // "numbers", as in "import added 5 numbers, expected 6"
    // Walks the same rows every time (rows - 1 after the header) and says what it left out
    // ("repeated 20").
    std::function<std::string(int64_t rows, const RowSink& row)> generate;
    // The import request for a new customer (after creating what it imports into).
    struct Request {
        std::string path;
        httplib::Params params;
    };
    std::function<Request(db::Pool& db, const Ids& ids)> request;
    // PostgreSQL alone: the staging table's name prefix, column definitions and COPY columns.
    const char* staging;
    const char* staging_columns;  // "( phone_number varchar NOT NULL )"
    const char* copy_columns;     // "(phone_number)"
    // For a new customer: what goes before every COPY line, and the merge run after the copy
    // (inside the timed part) on the staging table holding `accepted` rows, returning the rows it
    // added.
    struct Merge {
        std::string line_prefix;
        std::function<int64_t(const std::string& table, int64_t accepted)> run;
    };
    std::function<Merge(db::Pool& db, const Ids& ids)> merge;
};

inline int RunListBenchBody(int argc, char** argv, const ListBench& b) {
    const int64_t rows = RowCount(argc, argv);
    const int repeats = Repeats();
    db::Pool db(ConnInfo(), 4);

    testsupport::ServiceProcess svc;
    if (!svc.Started()) Die("the service did not start:\n" + svc.Output());
    std::printf("generating %lld rows...\n", static_cast<long long>(rows));
    std::fflush(stdout);
    const std::string upload = svc.UploadDir() + "/" + std::string(kFileId);
    // The service removes the file once it has read it: every turn writes it anew, and PostgreSQL
    // alone keeps its COPY lines from the first walk.
    const std::string table = fmt::format("{}_{}", b.staging, ::getpid());
    std::string copyLines;  // each line ends with "\n"
    int64_t accepted = 0;
    std::string left;
    {
        FileWriter out(upload);
        out.Add(b.header);
        left = b.generate(rows, [&](const std::string& csv, const std::string& copy) {
            out.Add(csv);
            if (copy.empty()) return;
            copyLines += copy;
            ++accepted;
        });
    }
    std::printf("rows: %lld (header 1, %s, accepted %lld)\n", static_cast<long long>(rows),
                left.c_str(), static_cast<long long>(accepted));

    std::vector<Pair> pairs;
    for (int turn = 0; turn < repeats; ++turn) {
        if (turn > 0) {
            FileWriter out(upload);
            out.Add(b.header);
            b.generate(rows, [&](const std::string& csv, const std::string&) { out.Add(csv); });
        }
        Pair pair;
        // --- The service.
        const Ids svcIds = NewCustomer(db, fmt::format("{} bench {}", b.kind, turn + 1));
        const ListBench::Request req = b.request(db, svcIds);
        Settle(db);
        pair.service = RunImport(svc, db, req.path, req.params);
        if (pair.service.inserted != accepted)
            Die(fmt::format("import added {} {}, expected {}", pair.service.inserted, b.rows_noun,
                            accepted));

        // --- PostgreSQL alone.
        const Ids pgIds =
            NewCustomer(db, fmt::format("{} bench, PostgreSQL alone {}", b.kind, turn + 1));
        const ListBench::Merge merge = b.merge(db, pgIds);
        BatchCopier copier(db, fmt::format("COPY {} {} FROM STDIN", table, b.copy_columns));
        std::string prefixed;
        ForEachLine(copyLines, [&](std::string_view line) {
            prefixed.assign(merge.line_prefix).append(line);
            copier.AddKept(prefixed);
        });
        Settle(db);
        const auto start = std::chrono::steady_clock::now();
        Must(db.Exec(fmt::format("CREATE UNLOGGED TABLE {} {}", table, b.staging_columns)));
        copier.CopyKept();
        const double copyTime = Seconds(start);
        pair.pgAdded = merge.run(table, accepted);
        pair.pgSeconds = Seconds(start);
        std::printf("  PostgreSQL alone: COPY %.2f s, merge %.2f s\n", copyTime,
                    pair.pgSeconds - copyTime);
        std::fflush(stdout);
        db.Exec(fmt::format("DROP TABLE IF EXISTS {}", table));
        pairs.push_back(std::move(pair));
    }
    Report(b.kind, rows, pairs);
    return 0;
}

inline int RunListBench(int argc, char** argv, const ListBench& b) {
    g_name = b.program;
    return Main([&] { return RunListBenchBody(argc, argv, b); });
}

}  // namespace bench
