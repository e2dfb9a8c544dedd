// Operating the service process: health, metrics, the clean stop, the bearer token, the
// processor limit and JSON log lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imports/import_test_util.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using importtest::NewCustomer;
using importtest::ReadRecord;
using importtest::TableExists;
using importtest::WaitFinished;
using importtest::WaitRecord;
using testsupport::ServiceProcess;
using Json = nlohmann::json;
using Settings = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// The Prometheus text exposition format, parsed strictly enough to catch a malformed line.

struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct Exposition {
    std::map<std::string, std::string> types;  // family -> counter, gauge, histogram
    // Kept in the order of the text, which the check of cumulative histogram buckets relies on.
    std::vector<Sample> samples;

    // The value of the one sample with this name and these labels (others may exist); 0 when
    // there is none, which is how a counter that never moved reads.
    double Value(const std::string& name, const std::map<std::string, std::string>& labels) const {
        for (const auto& s : samples) {
            if (s.name != name) continue;
            bool all = true;
            for (const auto& [k, v] : labels) {
                auto it = s.labels.find(k);
                all = all && it != s.labels.end() && it->second == v;
            }
            // The size comparison makes the match exact. Asked for {kind=stop_list}, a sample
            // labelled {kind=stop_list, status=done} passes the loop above but has two labels
            // against one, so it is skipped.
            if (all && s.labels.size() == labels.size()) return s.value;
        }
        return 0;
    }
};

// A digit is allowed anywhere but in first place. The casts matter because the character functions
// are undefined for negative char values.
bool IsNameChar(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// Parses the text; the first malformed line fails the current test.
Exposition Parse(const std::string& text) {
    Exposition e;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty()) continue;
        if (line[0] == '#') {
            // Only TYPE comments are kept; HELP and other comment lines are skipped without a
            // check. A TYPE line has to come before the samples of its family, because each sample
            // looks its family up as it is read.
            std::istringstream c(line.substr(1));
            std::string kw, name, rest;
            c >> kw >> name;
            if (kw == "TYPE") {
                c >> rest;
                EXPECT_TRUE(rest == "counter" || rest == "gauge" || rest == "histogram")
                    << "line " << n << ": " << line;
                EXPECT_EQ(e.types.count(name), 0u) << "family typed twice: " << name;
                e.types[name] = rest;
            }
            continue;
        }
        Sample s;
        size_t i = 0;
        while (i < line.size() && IsNameChar(line[i], i == 0)) ++i;
        s.name = line.substr(0, i);
        EXPECT_FALSE(s.name.empty()) << "line " << n << ": " << line;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                // One label per round. In {a="x",b="y"} the first round takes a as the key, starts
                // j behind the opening quote, stops it on the closing quote, and leaves i on b
                // after stepping over the comma.
                size_t eq = line.find('=', i);
                EXPECT_NE(eq, std::string::npos) << "line " << n;
                // Without an equals sign there is no key to cut out and no place to continue from,
                // so parsing ends here with the samples read so far.
                if (eq == std::string::npos) return e;
                std::string key = line.substr(i, eq - i);
                EXPECT_TRUE(eq + 1 < line.size() && line[eq + 1] == '"') << "line " << n;
                std::string value;
                size_t j = eq + 2;
                for (; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] == '\\' && j + 1 < line.size()) {
                        ++j;
                        value += line[j] == 'n' ? '\n' : line[j];
                    } else {
                        value += line[j];
                    }
                }
                EXPECT_LT(j, line.size()) << "unterminated label value, line " << n;
                s.labels[key] = value;
                i = j + 1;
                if (i < line.size() && line[i] == ',') ++i;
            }
            EXPECT_LT(i, line.size()) << "unterminated labels, line " << n;
            // Steps over the closing brace, so that i points at the blank before the value, as it
            // does for a sample without labels.
            ++i;
        }
        EXPECT_TRUE(i < line.size() && line[i] == ' ') << "line " << n << ": " << line;
        const std::string v = line.substr(i + 1);
        char* end = nullptr;
        // +Inf is set by hand and leaves end null, which is why the check below names it
        // separately. For other values strtod must consume the whole text: "12x" stops at x and
        // fails. The empty text also ends on the terminator, hence the test for emptiness.
        s.value = v == "+Inf" ? INFINITY : std::strtod(v.c_str(), &end);
        EXPECT_TRUE(v == "+Inf" || (end && *end == '\0' && !v.empty())) << "line " << n;
        // Every sample belongs to a typed family (histogram series end in _bucket/_sum/_count).
        std::string family = s.name;
        // A suffix is cut only when the full name has no type and the shortened one has. So
        // x_seconds_bucket is looked up as x_seconds, while a counter typed under a name that
        // itself ends in _count keeps its name.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string sfx = suffix;
            if (!e.types.count(family) && family.size() > sfx.size() &&
                family.compare(family.size() - sfx.size(), sfx.size(), sfx) == 0 &&
                e.types.count(family.substr(0, family.size() - sfx.size())))
                family = family.substr(0, family.size() - sfx.size());
        }
        EXPECT_TRUE(e.types.count(family)) << "sample without a TYPE line: " << line;
        e.samples.push_back(std::move(s));
    }
    return e;
}

// A request without an answer fails the test and gives an empty exposition, in which every Value()
// reads 0; callers that wait for a change then run to the end of their retries.
Exposition Scrape(const ServiceProcess& svc) {
    auto r = svc.Client()->Get("/metrics");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Parse(r->body);
}

// Returns 0 after recording a failure, and callers assert that the id is above 0 before they use
// it. A missing answer is reported as status -1.
int64_t ImportId(const httplib::Result& r) {
    if (!r || r->status != 200) {
        ADD_FAILURE() << "import request failed: " << (r ? r->status : -1) << " "
                      << (r ? r->body : "");
        return 0;
    }
    return Json::parse(r->body).at("import_id").get<int64_t>();
}

// Sends the rows as an ordinary form post. Each line of the text is one row with a single field,
// and the mapping points phone_number at position 0.
httplib::Result StopListImport(const ServiceProcess& svc, int64_t user, const std::string& text) {
    return svc.Client()->Post("/stop_list/import",
                              httplib::Params{{"source_type", "source-text"},
                                              {"text", text},
                                              {"mapping", R"({"phone_number":0})"},
                                              {"user_id", std::to_string(user)},
                                              {"country_id", "1"}});
}

// A data-source file whose PostgreSQL section points at a port nobody listens on.
std::string UnreachableDs() {
    return "sms_master:\n  host: 127.0.0.1\n  port: " + std::to_string(testsupport::FreePort()) +
           "\n  user: postgres\n  database: nowhere\n"
           "tessal_event:\n  host: 127.0.0.1\n  port: 9000\n  database: tessal\n";
}

// ---------------------------------------------------------------------------------------------

TEST(ServiceOps, HealthReportsTheDatabase) {
    REQUIRE_TEST_DB();
    struct Case {
        const char* name;
        bool reachable;
    };
    for (const Case& c : {Case{"database up", true}, Case{"database unreachable", false}}) {
        SCOPED_TRACE(c.name);
        ServiceProcess svc(testsupport::WithDataSource{}, c.reachable ? "" : UnreachableDs(), {});
        // An unreachable database must not keep the service from starting: the 503 below can only
        // come from a process that is up and serving.
        ASSERT_TRUE(svc.Started()) << svc.Output();
        // Twice: the second answer may come from the cached check and must say the same.
        for (int i = 0; i < 2; ++i) {
            auto r = svc.Client()->Get("/health");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.reachable ? 200 : 503) << r->body;
            auto j = Json::parse(r->body);
            EXPECT_EQ(j.at("status"), c.reachable ? "ok" : "unavailable");
            EXPECT_EQ(j.at("database_reachable"), c.reachable);
            EXPECT_FALSE(j.at("version").get<std::string>().empty());
            EXPECT_GE(j.at("uptime_seconds").get<double>(), 0);
            // No import is submitted in this test, so both counts are 0 whether or not the
            // database answers.
            EXPECT_EQ(j.at("imports_queued"), 0);
            EXPECT_EQ(j.at("imports_running"), 0);
        }
    }
}

TEST(ServiceOps, MetricsCountAnImport) {
    REQUIRE_TEST_DB();
    ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto customer = NewCustomer();
    // Taken before the import so that the counters can be checked as differences, whatever they
    // held at this point.
    const Exposition before = Scrape(svc);

    // Two good numbers, one repeat and one row without digits.
    const int64_t id = ImportId(
        StopListImport(svc, customer.webUserId, "12025550181\n12025550182\n12025550181\nnone\n"));
    ASSERT_GT(id, 0);
    auto rec = WaitFinished(id);
    ASSERT_EQ(rec.status, 2) << svc.Output();
    ASSERT_EQ(rec.total, 4);
    ASSERT_EQ(rec.inserted, 2);
    // The repeat and the row without digits are checked as a sum: this test does not depend on
    // which of the two counts takes which row.
    ASSERT_EQ(rec.errors + rec.duplicated, 2);
    const auto errorFile =
        std::filesystem::file_size(svc.ErrorsDir() + "/import_" + std::to_string(id) + ".errors");

    // The final record is written before the worker lets go of the job: the running gauge
    // reaches 0 a moment after the record reads done.
    Exposition after = Scrape(svc);
    // Waits at most 100 rounds of 100 ms, about ten seconds. If the gauge never drops, the loop
    // ends and the check of the running gauge further down fails.
    for (int i = 0; i < 100 && after.Value("importer_queue_jobs", {{"state", "running"}}) != 0;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = Scrape(svc);
    }
    // Reads after by reference, so it is used only once the loop above has settled it. A counter
    // that first appears with this import reads 0 in before, and the difference is still right.
    auto delta = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
        return after.Value(name, labels) - before.Value(name, labels);
    };
    const std::map<std::string, std::string> kind = {{"kind", "stop_list"}};
    EXPECT_EQ(delta("importer_imports_started_total", kind), 1);
    EXPECT_EQ(delta("importer_imports_ended_total", {{"kind", "stop_list"}, {"status", "done"}}),
              1);
    // A series for failed imports may not exist at all; it then reads 0 in both scrapes and the
    // difference is 0 as well.
    EXPECT_EQ(delta("importer_imports_ended_total", {{"kind", "stop_list"}, {"status", "failed"}}),
              0);
    EXPECT_EQ(delta("importer_import_rows_read_total", kind), 4);
    // The two rejected rows are the repeated number and the one without digits, so read = rejected
    // + merged holds as 4 = 2 + 2.
    EXPECT_EQ(delta("importer_import_rows_rejected_total", kind), 2);
    EXPECT_EQ(delta("importer_import_rows_merged_total", kind), 2);
    EXPECT_EQ(delta("importer_error_file_bytes_total", {}), static_cast<double>(errorFile));
    const std::map<std::string, std::string> route = {
        {"route", "/stop_list/import"}, {"method", "POST"}, {"status", "200"}};
    EXPECT_EQ(delta("importer_http_requests_total", route), 1);
    // The histogram is labelled by route and method only. Since Value() wants the exact label set,
    // adding the status here would find nothing and read 0.
    EXPECT_EQ(delta("importer_http_request_duration_seconds_count",
                    {{"route", "/stop_list/import"}, {"method", "POST"}}),
              1);
    EXPECT_EQ(after.Value("importer_queue_jobs", {{"state", "running"}}), 0);
    EXPECT_EQ(after.Value("importer_queue_jobs", {{"state", "queued"}}), 0);
    EXPECT_GE(after.Value("importer_db_pool_connections", {{"state", "open"}}), 1);
    EXPECT_EQ(after.types.at("importer_http_request_duration_seconds"), "histogram");

    // Histogram buckets are cumulative and end with the count.
    double last = -1;
    // Relies on the buckets standing in the text by rising le, with +Inf last. Each bucket counts
    // the requests up to its bound, so a value may repeat but not fall. This test only posts to
    // the route, so filtering by route gives a single series.
    for (const auto& s : after.samples) {
        if (s.name != "importer_http_request_duration_seconds_bucket" ||
            s.labels.at("route") != "/stop_list/import")
            continue;
        EXPECT_GE(s.value, last);
        last = s.value;
        if (s.labels.at("le") == "+Inf") {
            EXPECT_EQ(s.value, after.Value("importer_http_request_duration_seconds_count",
                                           {{"route", "/stop_list/import"}, {"method", "POST"}}));
        }
    }
    // Also catches a loop that matched no bucket, which would leave last at -1.
    EXPECT_GE(last, 1);

    // A path no route has is counted under one fixed label, not under its own text.
    svc.Client()->Get("/no/such/route/12345");
    // The request is counted when its answer has been sent, which the client may see first: scrape
    // until the count moves (or a few seconds pass).
    const std::map<std::string, std::string> unmatched = {
        {"route", "unmatched"}, {"method", "GET"}, {"status", "404"}};
    Exposition later = Scrape(svc);
    for (int i = 0; i < 50 && later.Value("importer_http_requests_total", unmatched) ==
                                  after.Value("importer_http_requests_total", unmatched);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later = Scrape(svc);
    }
    // A path copied into a label would give each unknown address a time series of its own, so the
    // number of series could grow without bound.
    for (const auto& s : later.samples)
        for (const auto& [k, v] : s.labels) EXPECT_EQ(v.find("12345"), std::string::npos) << k;
    // The baseline is after, the last scrape before the unknown path was requested. Exactly one
    // more is expected, so the scrapes made while waiting must not land under this label.
    EXPECT_EQ(later.Value("importer_http_requests_total", unmatched) -
                  after.Value("importer_http_requests_total", unmatched),
              1);
}

TEST(ServiceOps, SigtermStopsRunningAndQueuedImports) {
    REQUIRE_TEST_DB();
    // One job at a time makes the second import wait in the queue behind the first, and the short
    // grace period keeps the test from waiting long for the service to give up on the first.
    ServiceProcess svc({{"IMPORT_JOBS", "1"}, {"SHUTDOWN_GRACE", "1"}});
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto customer = NewCustomer();

    // While this transaction holds the country codes, a stop-list import that has reached
    // status 1 waits for them: it is running and cannot finish by itself.
    auto lock = db::Connection::Open(testsupport::TestConninfo());
    ASSERT_TRUE(lock.ok()) << lock.error().text();
    ASSERT_TRUE((*lock)->Exec("BEGIN").ok());
    // ACCESS EXCLUSIVE conflicts even with plain reads, and the lock lasts until the transaction
    // ends, so the import stays blocked until the COMMIT below.
    ASSERT_TRUE((*lock)->Exec("LOCK TABLE sms_master.country_code IN ACCESS EXCLUSIVE MODE").ok());

    // The order matters: the first import takes the only job slot and blocks there, which leaves
    // the second one queued.
    const int64_t running = ImportId(StopListImport(svc, customer.webUserId, "12025550183\n"));
    const int64_t queued = ImportId(StopListImport(svc, customer.webUserId, "12025550184\n"));
    ASSERT_GT(running, 0);
    ASSERT_GT(queued, 0);
    // The signal must not be sent before the first import is really running; otherwise the
    // "queued=1 running=1" line checked below would not be certain.
    EXPECT_EQ(WaitRecord(running, [](int s) { return s == 1; }).status, 1);

    ::kill(svc.pid(), SIGTERM);
    // The grace period passes with the import still waiting; then it is told to stop.
    ASSERT_TRUE(svc.WaitForOutput("Stopping import")) << svc.Output();
    // Ends the transaction and with it the lock, so that a statement of the import still waiting
    // for the table can return.
    ASSERT_TRUE((*lock)->Exec("COMMIT").ok());
    lock->reset();

    // SIGTERM has been sent already, so 0 is passed in place of a signal. A stop that had to
    // interrupt imports still counts as a clean exit with code 0.
    EXPECT_EQ(svc.StopWith(0, 120), 0) << svc.Output();
    // Both imports end alike, although one was waiting in the middle of its work and the other had
    // not left the queue: status 3, the same error text and no temporary table left behind.
    for (int64_t id : {running, queued}) {
        SCOPED_TRACE(id);
        auto rec = ReadRecord(id);
        EXPECT_EQ(rec.status, 3);
        EXPECT_EQ(rec.error.value_or(""), "service stopped");
        EXPECT_FALSE(TableExists("tmp_stop_list_" + std::to_string(id)));
    }
    // Neither number may have reached the customer's stop list, so an interrupted import leaves no
    // partial result.
    EXPECT_TRUE(importtest::StopList(customer.customerId).empty());
    const std::string out = svc.Output();
    EXPECT_NE(out.find("Finishing imports queued=1 running=1"), std::string::npos) << out;
    EXPECT_NE(out.find("Stopped"), std::string::npos);
}

TEST(ServiceOps, SigtermWhileIdleExitsCleanly) {
    REQUIRE_TEST_DB();
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ServiceProcess svc;
        ASSERT_TRUE(svc.Started()) << svc.Output();
        // Read while the service is still up, because the check after the stop needs the port.
        const int port = svc.port();
        EXPECT_EQ(svc.StopWith(sig, 60), 0) << svc.Output();
        EXPECT_NE(svc.Output().find("Stopped"), std::string::npos);
        // A client of its own makes a new connection to the old port. The result is false when no
        // answer came at all, so any HTTP status, even an error, would fail the check.
        httplib::Client c("127.0.0.1", port);
        EXPECT_FALSE(c.Get("/health"));  // nothing listens any more
    }
}

TEST(ServiceOps, ApiTokenGuardsEveryRouteButHealthAndMetrics) {
    REQUIRE_TEST_DB();
    const std::string token = "s3cret-token-value";
    // The setting is written in double quotes, while the headers below carry the bare token and
    // are accepted, so the quotes are not part of the token.
    ServiceProcess svc(Settings{{"API_TOKEN", "\"" + token + "\""}});
    ASSERT_TRUE(svc.Started()) << svc.Output();
    struct Case {
        const char* method;
        const char* path;
        const char* authorization;  // nullptr: no header
        int status;
    };
    // Must outlive the table, which keeps pointers into it from c_str().
    const std::string good = "Bearer " + token;
    // The near misses are the token one character short and one character long, so neither a
    // prefix nor an extension may pass. An unknown path gives 401 rather than 404, which shows
    // that the token is checked before the route is looked up.
    const Case cases[] = {
        {"GET", "/health", nullptr, 200},
        {"GET", "/metrics", nullptr, 200},
        {"GET", "/openapi.json", nullptr, 401},
        {"GET", "/openapi.json", "Bearer wrong", 401},
        {"GET", "/openapi.json", "Bearer s3cret-token-valu", 401},
        {"GET", "/openapi.json", "Bearer s3cret-token-value2", 401},
        {"GET", "/openapi.json", "s3cret-token-value", 401},
        {"GET", "/openapi.json", good.c_str(), 200},
        {"GET", "/openapi.json", "bearer s3cret-token-value", 200},
        {"POST", "/import/abc/cancel", nullptr, 401},
        {"POST", "/import/abc/cancel", good.c_str(), 400},  // reaches the route
        {"GET", "/import/1/errors", nullptr, 401},
        {"GET", "/import/1", nullptr, 401},
        {"GET", "/imports", nullptr, 401},
        {"GET", "/import/1/events", nullptr, 401},
        {"GET", "/console", nullptr, 200},  // a page without data; it asks for the token
        {"GET", "/no/such/route", nullptr, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                     (c.authorization ? c.authorization : "(none)"));
        httplib::Headers h;
        if (c.authorization) h.emplace("Authorization", c.authorization);
        auto client = svc.Client();
        // Anything but GET is sent as a form post, so the table can hold only these two methods.
        auto r = std::string(c.method) == "GET"
                     ? client->Get(c.path, h)
                     : client->Post(c.path, h, "user_id=1", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.status == 401) {
            // The answer is the same for a missing, malformed or wrong token and does not tell the
            // caller which it was.
            EXPECT_EQ(r->body, R"({"error":"unauthorized"})");
        }
    }
    // Looked for after the whole table has run, so the output covers accepted and refused requests
    // as well as the start.
    EXPECT_EQ(svc.Output().find(token), std::string::npos) << "the token was logged";
}

TEST(ServiceOps, MaxCpuBoundsTheAffinityOfEveryThread) {
    REQUIRE_TEST_DB();
    ServiceProcess svc(Settings{{"MAX_CPU", "1"}});
    ASSERT_TRUE(svc.Started()) << svc.Output();
    // Linux keeps one directory per thread here, each with its own status file. Affinity belongs
    // to a thread, so looking at the process alone would miss a thread started before the limit
    // was set.
    const std::string task = "/proc/" + std::to_string(svc.pid()) + "/task";
    int threads = 0;
    for (const auto& t : std::filesystem::directory_iterator(task)) {
        std::ifstream in(t.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 tests for a prefix. The full name is needed because the file
            // also has a Cpus_allowed line, which holds a bit mask instead of a list.
            if (line.rfind("Cpus_allowed_list:", 0) != 0) continue;
            std::string list = line.substr(line.find(':') + 1);
            list.erase(0, list.find_first_not_of(" \t"));
            // The list reads "3" for a single processor, and "0-3" or "0,2" for several. Without a
            // comma or a dash it names exactly one.
            EXPECT_EQ(list.find_first_of(",-"), std::string::npos)
                << t.path() << " may run on " << list;
            // Counts only threads whose line was found and read, so the check after the loop also
            // fails when the loop saw nothing.
            ++threads;
        }
    }
    EXPECT_GT(threads, 3);  // the serving pool and the import workers are among them
    EXPECT_NE(svc.Output().find("Max CPUs: 1"), std::string::npos);
}

TEST(ServiceOps, JsonLogLinesCarryTheSameFields) {
    REQUIRE_TEST_DB();
    ServiceProcess svc(Settings{{"LOG_FORMAT", "json"}});
    ASSERT_TRUE(svc.Started()) << svc.Output();
    ASSERT_TRUE(svc.Client()->Get("/health"));
    // The line may be written after the client has its answer, so the test waits for it before it
    // takes the output.
    ASSERT_TRUE(svc.WaitForOutput("\"path\":\"/health\""));
    std::istringstream in(svc.Output());
    std::string line;
    int requests = 0;
    while (std::getline(in, line)) {
        // The last argument turns exceptions off: a line that is not JSON comes back as a
        // discarded value and fails with its text shown.
        Json j = Json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_TRUE(j.contains("time") && j.contains("level") && j.contains("msg")) << line;
        // Other log lines need not have a path, so it is read with a default, whereas msg was
        // checked just above.
        if (j["msg"] == "Request" && j.value("path", "") == "/health") {
            ++requests;
            EXPECT_EQ(j["level"], "info");
            // The log carries the status as a string, so comparing with the number 200 would fail.
            EXPECT_EQ(j["status"], "200");
            EXPECT_EQ(j["method"], "GET");
        }
    }
    // One request was sent, so a line logged twice fails here as much as a missing one.
    EXPECT_EQ(requests, 1);
}

}  // namespace
