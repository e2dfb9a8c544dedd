// The soak: two service instances on one database (a private PostgreSQL server, so that it can
// be restarted), a stream of stop-list and contact imports, and faults struck at random moments
// and while merges run: kill -9 and SIGTERM of an instance (then a restart), termination of the
// sessions "importer job <id>" and "importer queue", fast restarts of the server, cancels.
// Afterwards every import must be final; status 2 must mean exactly the expected rows and
// counters, status 3 or 4 none of the import's rows; no record may have changed after it was
// first seen final, and no staging table may be left. Every other seed runs the instances on
// the database queue (imports cut by a crash are then started again; none may be lost).
//
// Seeded: SOAK_SEED replays a run (the seed is printed first). SOAK_IMPORTS (default 10) and
// SOAK_MAX_ROWS (default 30000) set the size; `make soak` runs a longer one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "service/import_record.h"
#include "support/private_pg.h"
#include "support/service_process.h"

namespace {

using Json = nlohmann::json;
using testsupport::ServiceProcess;

int64_t EnvInt(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoll(v, nullptr, 10);
}

enum class Kind { kStopList, kContacts };

// One import of the soak and what it must end as.
struct Planned {
    Kind kind = Kind::kStopList;
    int64_t customer = 0;  // stop list: a customer of its own
    int64_t user = 0;
    int64_t book = 0;  // contacts: a phone book of its own
    std::string text;  // the source, one number a line
    int64_t lines = 0;
    int64_t distinct = 0;
    int64_t id = 0;      // import id once accepted
    int instance = -1;   // the instance that accepted it
    bool final = false;  // seen final
    Json first_final;    // the record when first seen final
};

class Soak {
public:
    Soak(uint64_t seed, const std::string& conninfo, bool database)
        : rng_(seed), conninfo_(conninfo), database_(database) {}

    std::mt19937_64& rng() { return rng_; }
    int64_t Uniform(int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
    }

    std::unique_ptr<ServiceProcess> StartInstance() {
        std::map<std::string, std::string> cfg{{"IMPORT_JOBS", "2"},
                                               {"IMPORT_PARALLEL_WORKERS", "1"},
                                               {"IMPORT_SWEEP_INTERVAL", "1"},
                                               {"IMPORT_STATUS_RETRY", "20"},
                                               {"SHUTDOWN_GRACE", "1"}};
        if (database_) {
            // Either instance may take an import the other accepted: one upload folder.
            cfg["IMPORT_QUEUE"] = "database";
            cfg["IMPORT_UPLOAD_DIR"] = uploads_.path();
        }
        auto svc = std::make_unique<ServiceProcess>(
            testsupport::WithDataSource{},
            testsupport::TestDsSection("sms_master", conninfo_) +
                "tessal_event:\n  host: 127.0.0.1\n  port: 9000\n  database: tessal\n",
            cfg);
        if (!svc->Started()) {
            ADD_FAILURE() << "an instance did not start: " << svc->Output();
            return nullptr;
        }
        return svc;
    }

private:
    std::mt19937_64 rng_;
    std::string conninfo_;
    bool database_ = false;
    testsupport::TempDir uploads_;
};

db::Rows Must(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
    auto r = pool.Exec(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? r.value() : db::Rows();
}

// The same statement, tried again while the server restarts.
db::Rows Retry(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
    for (int i = 0; i < 600; ++i) {
        auto r = pool.Exec(sql, params);
        if (r.ok()) return r.value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Must(pool, sql, params);
}

Json RecordOf(const db::Rows& r, int i) {
    return Json{{"status", r.Int(i, 1)}, {"error", r.OptText(i, 2).value_or("")},
                {"total", r.Int(i, 3)},  {"inserted", r.Int(i, 4)},
                {"errors", r.Int(i, 5)}, {"duplicated", r.Int(i, 6)},
                {"skipped", r.Int(i, 7)}};
}

constexpr const char* kRecords =
    "select import_id, import_status, import_error, rows_total, rows_inserted, rows_error, "
    "rows_duplicated, rows_skipped from import_service order by import_id";

TEST(Soak, TwoInstancesUnderFaults) {
    uint64_t seed = static_cast<uint64_t>(EnvInt("SOAK_SEED", 0));
    if (seed == 0) seed = std::random_device{}() | 1;
    const int64_t imports = std::max<int64_t>(1, EnvInt("SOAK_IMPORTS", 10));
    const int64_t maxRows = std::max<int64_t>(100, EnvInt("SOAK_MAX_ROWS", 30000));
    // Every other seed runs both instances on the database queue (the lowest bit is always set).
    const bool database = ((seed >> 1) & 1) != 0;
    std::printf("soak seed: %llu (SOAK_SEED=%llu SOAK_IMPORTS=%lld SOAK_MAX_ROWS=%lld), %s queue\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                static_cast<long long>(imports), static_cast<long long>(maxRows),
                database ? "database" : "memory");
    std::fflush(stdout);
    RecordProperty("soak_seed", std::to_string(seed));

    testsupport::PrivateServer server("importer_soak");
    ASSERT_TRUE(server.ok());
    db::Pool pool(server.conninfo(), 4);
    Soak soak(seed, server.conninfo(), database);

    // The imports: each with a customer or a phone book of its own, numbers drawn with repeats.
    std::vector<Planned> plan(static_cast<size_t>(imports));
    for (size_t i = 0; i < plan.size(); ++i) {
        Planned& p = plan[i];
        p.kind = soak.Uniform(0, 2) == 0 ? Kind::kContacts : Kind::kStopList;
        p.customer = Must(pool,
                          "insert into customer (customer_name) values ('soak') returning "
                          "customer_id")
                         .Int(0, 0);
        p.user = Must(pool,
                      "insert into web_user (customer_id, login) values ($1, $2) returning "
                      "web_user_id",
                      {db::P(p.customer), db::P(fmt::format("soak{}@test.example", i))})
                     .Int(0, 0);
        if (p.kind == Kind::kContacts) {
            p.book = 8000 + static_cast<int64_t>(i);
            Must(pool,
                 "insert into tessal.phone_book (phone_book_id, customer_id, country_id, "
                 "phone_book_name, contact_id_seq) values ($1, $2, 1, 'soak book', 0)",
                 {db::P(p.book), db::P(p.customer)});
        }
        p.lines = soak.Uniform(maxRows / 10, maxRows);
        std::set<int64_t> seen;
        p.text.reserve(static_cast<size_t>(p.lines) * 12);
        const int64_t span = std::max<int64_t>(p.lines, p.lines * 9 / 8);
        for (int64_t n = 0; n < p.lines; ++n) {
            const int64_t number = 12012000000 + soak.Uniform(0, span);
            seen.insert(number);
            p.text += std::to_string(number);
            p.text += '\n';
        }
        p.distinct = static_cast<int64_t>(seen.size());
    }

    std::unique_ptr<ServiceProcess> inst[2] = {soak.StartInstance(), soak.StartInstance()};
    ASSERT_TRUE(inst[0] && inst[1]);

    auto submit = [&](Planned& p) -> bool {
        const int first = static_cast<int>(soak.Uniform(0, 1));
        for (int k = 0; k < 2; ++k) {
            const int n = (first + k) % 2;
            if (!inst[n]) continue;
            httplib::Params params{{"source_type", "source-text"},
                                   {"text", p.text},
                                   {"user_id", std::to_string(p.user)},
                                   {"mapping", R"({"phone_number":0})"}};
            std::string path = "/stop_list/import";
            if (p.kind == Kind::kContacts)
                path = fmt::format("/phone_book/{}/import", p.book);
            else
                params.emplace("country_id", "1");
            auto r = inst[n]->Client()->Post(path, params);
            if (r && r->status == 200) {
                p.id = Json::parse(r->body).at("import_id").get<int64_t>();
                p.instance = n;
                return true;
            }
        }
        return false;
    };

    // Polls every record: one seen final must never change afterwards.
    auto poll = [&] {
        auto r = pool.Exec(kRecords);
        if (!r.ok()) return;  // the server restarts
        std::map<int64_t, Json> now;
        for (int i = 0; i < r->size(); ++i) now[r->Int(i, 0)] = RecordOf(*r, i);
        for (Planned& p : plan) {
            if (p.id == 0 || !now.count(p.id)) continue;
            const Json& rec = now[p.id];
            if (p.final) {
                EXPECT_EQ(rec, p.first_final) << "import " << p.id << " changed after its final "
                                              << "status (seed " << seed << ")";
            } else if (rec.at("status").get<int>() >= service::kStatusDone) {
                p.final = true;
                p.first_final = rec;
            }
        }
    };

    auto kill = [&](int n, int sig) {
        if (!inst[n]) return;
        std::printf("fault: %s instance %d\n", sig == SIGKILL ? "kill -9" : "SIGTERM", n);
        if (sig == SIGTERM) (void)inst[n]->StopWith(SIGTERM, 30);
        inst[n].reset();  // SIGKILL when still running
    };
    auto terminate = [&](const std::string& where) {
        auto r = pool.Exec(
            "select count(pg_terminate_backend(pid)) from pg_stat_activity where datname = "
            "current_database() and application_name like 'importer%' and pid <> "
            "pg_backend_pid() and (" +
            where + ")");
        std::printf("fault: terminate sessions (%s): %lld\n", where.c_str(),
                    static_cast<long long>(r.ok() ? r->Int(0, 0) : -1));
    };
    // Waits a little for a merge statement to run, so that the next fault strikes it.
    auto awaitMerge = [&] {
        for (int i = 0; i < 60; ++i) {
            auto r = pool.Exec(
                "select count(*) from pg_stat_activity where datname = current_database() and "
                "state = 'active' and (query like 'WITH sl AS%' or query like 'INSERT INTO "
                "contact%')");
            if (r.ok() && r->Int(0, 0) > 0) {
                std::printf("a merge runs\n");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };

    size_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
    int faults = 0;
    for (;;) {
        // Submit one or two imports, then maybe a fault.
        for (int k = 0; k < 2 && next < plan.size(); ++k) {
            if (submit(plan[next])) {
                std::printf("import %lld: %s, %lld lines on instance %d\n",
                            static_cast<long long>(plan[next].id),
                            plan[next].kind == Kind::kContacts ? "contacts" : "stop list",
                            static_cast<long long>(plan[next].lines), plan[next].instance);
                ++next;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(soak.Uniform(50, 800)));
        poll();
        bool pending = next < plan.size();
        for (const Planned& p : plan) pending = pending || (p.id != 0 && !p.final);
        if (!pending || std::chrono::steady_clock::now() > deadline) break;
        if (faults < imports * 2 && soak.Uniform(0, 2) == 0) {
            ++faults;
            if (soak.Uniform(0, 1) == 0) awaitMerge();
            switch (soak.Uniform(0, 7)) {
                case 0:
                    kill(static_cast<int>(soak.Uniform(0, 1)), SIGKILL);
                    break;
                case 1:
                    kill(static_cast<int>(soak.Uniform(0, 1)), SIGTERM);
                    break;
                case 2:
                case 3:
                    terminate("application_name like 'importer job %'");
                    break;
                case 4:
                    terminate("application_name = 'importer queue'");
                    break;
                case 5:
                    std::printf("fault: server restart\n");
                    EXPECT_TRUE(server.Restart());
                    break;
                default: {
                    const Planned& p = plan[static_cast<size_t>(soak.Uniform(0, imports - 1))];
                    if (p.id != 0 && inst[p.instance]) {
                        auto r = inst[p.instance]->Client()->Post(
                            fmt::format("/import/{}/cancel", p.id));
                        std::printf("fault: cancel %lld: %d\n", static_cast<long long>(p.id),
                                    r ? r->status : -1);
                    }
                    break;
                }
            }
        }
        // A stopped instance comes back after a while (a deploy, a restart by the supervisor).
        for (auto& i : inst)
            if (!i && soak.Uniform(0, 1) == 0) i = soak.StartInstance();
    }
    for (auto& i : inst)
        if (!i) i = soak.StartInstance();
    // Every record ends final: imports left by a killed instance are closed by the sweeps.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        poll();
        bool open = false;
        for (const Planned& p : plan) open = open || (p.id != 0 && !p.final);
        if (!open || std::chrono::steady_clock::now() > settle) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The jobs' last steps (staging drops, connections) are done once their sessions are gone.
    for (int i = 0; i < 600; ++i) {
        auto r = pool.Exec(
            "select count(*) from pg_stat_activity where datname = current_database() and "
            "application_name like 'importer job %'");
        if (r.ok() && r->Int(0, 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    poll();

    int done = 0, failed = 0, cancelled = 0;
    for (const Planned& p : plan) {
        SCOPED_TRACE(fmt::format("import {} (seed {})", p.id, seed));
        ASSERT_NE(p.id, 0) << "an import was never accepted";
        ASSERT_TRUE(p.final) << "the import never ended";
        const int status = p.first_final.at("status").get<int>();
        int64_t landed = 0;
        if (p.kind == Kind::kStopList) {
            landed = Retry(pool, "select count(*) from stop_list where customer_id = $1",
                           {db::P(p.customer)})
                         .Int(0, 0);
            const int64_t logged =
                Retry(pool, "select count(*) from stop_log where customer_id = $1",
                      {db::P(p.customer)})
                    .Int(0, 0);
            EXPECT_EQ(logged, landed);
        } else {
            landed = Retry(pool, "select count(*) from tessal.contact where phone_book_id = $1",
                           {db::P(p.book)})
                         .Int(0, 0);
        }
        if (status == service::kStatusDone) {
            ++done;
            EXPECT_EQ(landed, p.distinct);
            EXPECT_EQ(p.first_final.at("inserted").get<int64_t>(), p.distinct);
            EXPECT_EQ(p.first_final.at("total").get<int64_t>() -
                          p.first_final.at("skipped").get<int64_t>(),
                      p.lines);
            EXPECT_EQ(p.first_final.at("errors").get<int64_t>(), 0);
            EXPECT_EQ(p.first_final.at("duplicated").get<int64_t>(), p.lines - p.distinct);
        } else {
            EXPECT_TRUE(status == service::kStatusFailed || status == service::kStatusCancelled)
                << status;
            status == service::kStatusFailed ? ++failed : ++cancelled;
            EXPECT_EQ(landed, 0) << "rows of an import that says " << status << ": "
                                 << p.first_final.dump();
        }
    }
    EXPECT_EQ(
        Retry(pool, "select count(*) from pg_tables where tablename like 'tmp\\_%'").Int(0, 0), 0)
        << "a staging table was left";
    if (database) {
        // A row whose worker was killed after the final record goes with the next sweep round.
        int64_t rows = 0;
        for (int i = 0; i < 100; ++i) {
            rows = Retry(pool, "select count(*) from import_queue").Int(0, 0);
            if (rows == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(rows, 0) << "a queue row outlived its import";
    }
    std::printf("soak seed %llu: %lld imports, %d faults: %d done, %d failed, %d cancelled\n",
                static_cast<unsigned long long>(seed), static_cast<long long>(imports), faults,
                done, failed, cancelled);
}

}  // namespace
