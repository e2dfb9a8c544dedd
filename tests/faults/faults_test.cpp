// Faults injected into running imports against a real PostgreSQL: terminated backends, a
// restarted server, a killed service, a source that ends early and a second service instance.
// Each case checks the import record, the target rows and the staging table.
//
// Fault points are reached without timing: the test holds table locks that stop an import at a
// known statement (the source cursor, a batch copy, the merge, the final status write), waits
// until pg_stat_activity shows the service's backend waiting there, and only then injects the
// fault. The service's sessions are found by their application name ("importer ...") within the
// test's own database.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "imports/campaign_complete.h"
#include "imports/import_test_util.h"
#include "imports/pipeline.h"
#include "imports/stop_list.h"
#include "service/config.h"
#include "service/import_record.h"
#include "service/job_queue.h"
#include "support/private_pg.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using Json = nlohmann::json;
using testsupport::ServiceProcess;

constexpr int64_t kBillion = 1000000000;
// A book large enough that a stalled import is still reading when the fault comes: one row
// worker holds 100000 rows in its batch and the line queue 100000 more.
constexpr int64_t kBigBook = 7790;
constexpr int64_t kBigBookRows = 300000;
constexpr int64_t kSmallBook = 7791;
constexpr int64_t kSmallBookRows = 2000;

// Polls `done` until it holds; two minutes guard against a hang, they are not a threshold.
void WaitFor(const std::string& what, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "timed out waiting for " << what;
}

db::Rows Must(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
    auto r = pool.Exec(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? r.value() : db::Rows();
}

std::string PartName(int64_t book) { return fmt::format("contact_{:04d}000", book); }

// A phone book of `rows` US numbers in one contact partition (made once per database).
void EnsureBook(db::Pool& pool, int64_t book, int64_t rows) {
    auto have = Must(pool, "select contact_id_seq from tessal.phone_book where phone_book_id = $1",
                     {db::P(book)});
    if (have.size() == 1 && have.Int(0, 0) == rows) return;
    Must(pool, fmt::format("drop table if exists tessal.{}", PartName(book)));
    Must(pool, "delete from tessal.phone_book where phone_book_id = $1", {db::P(book)});
    Must(pool,
         "insert into tessal.phone_book (phone_book_id, customer_id, country_id, "
         "phone_book_name, contact_id_seq) values ($1, 1, 1, 'fault book', $2)",
         {db::P(book), db::P(rows)});
    const int64_t lo = book * kBillion;
    Must(pool, "select tessal.ensure_range_partition('tessal.contact', 'tessal', $1, $2, $3)",
         {db::P(PartName(book)), db::P(lo), db::P(lo + 1000000)});
    Must(pool,
         "insert into tessal.contact (contact_id, phone_book_id, phone_number) select $1::bigint "
         "+ g, $2, (12013000000 + g)::text from generate_series(0, $3::bigint - 1) g",
         {db::P(lo), db::P(book), db::P(rows)});
}

importtest::Customer NewCustomer(db::Pool& pool) {
    importtest::Customer c;
    c.customerId = Must(pool,
                        "insert into customer (customer_name) values ('fault test') returning "
                        "customer_id")
                       .Int(0, 0);
    c.webUserId = Must(pool,
                       "insert into web_user (customer_id, login) values ($1, "
                       "'faults@test.example') returning web_user_id",
                       {db::P(c.customerId)})
                      .Int(0, 0);
    return c;
}

importtest::Record Record(db::Pool& pool, int64_t id) {
    auto r = Must(pool,
                  "select import_status, import_error, rows_total, rows_inserted from "
                  "import_service where import_id = $1",
                  {db::P(id)});
    importtest::Record rec;
    if (r.size() != 1) return rec;
    rec.status = static_cast<int>(r.Int(0, 0));
    rec.error = r.OptText(0, 1);
    rec.total = r.Int(0, 2);
    rec.inserted = r.Int(0, 3);
    return rec;
}

int64_t StopListed(db::Pool& pool, int64_t customer) {
    return Must(pool, "select count(*) from stop_list where customer_id = $1", {db::P(customer)})
               .Int(0, 0) +
           Must(pool, "select count(*) from stop_log where customer_id = $1", {db::P(customer)})
               .Int(0, 0);
}

bool StagingExists(db::Pool& pool, int64_t id) {
    return Must(pool, "select to_regclass($1) is not null",
                {db::P(fmt::format("tmp_stop_list_{}", id))})
        .Bool(0, 0);
}

// The service's sessions in this database that match `where` (a condition on pg_stat_activity).
std::string ServiceSessions(const std::string& where) {
    return "from pg_stat_activity where datname = current_database() and application_name like "
           "'importer%' and pid <> pg_backend_pid() and (" +
           where + ")";
}

bool ServiceWaitsOnLock(db::Pool& pool, const std::string& queryPrefix) {
    return Must(pool,
                "select count(*) " + ServiceSessions("wait_event_type = 'Lock' and query like $1"),
                {db::P(queryPrefix + "%")})
               .Int(0, 0) > 0;
}

int64_t Terminate(db::Pool& pool, const std::string& where, const db::Params& params = {}) {
    auto r =
        Must(pool, "select count(pg_terminate_backend(pid)) " + ServiceSessions(where), params);
    return r.Int(0, 0);
}

// A lock held in a transaction of its own until Release().
class HeldLock {
public:
    HeldLock(const std::string& conninfo, const std::string& statement,
             const db::Params& params = {}) {
        auto c = db::Connection::Open(conninfo);
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
        if (!c.ok()) return;
        conn_ = std::move(c).value();
        EXPECT_TRUE(conn_->Exec("BEGIN").ok());
        auto r = conn_->Exec(statement, params);
        EXPECT_TRUE(r.ok()) << statement << ": " << (r.ok() ? "" : r.error().text());
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (conn_) (void)conn_->Exec("ROLLBACK");
        conn_.reset();
    }

private:
    std::unique_ptr<db::Connection> conn_;
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        EnsureBook(pool(), kBigBook, kBigBookRows);
        EnsureBook(pool(), kSmallBook, kSmallBookRows);
        customer_ = NewCustomer(pool());
    }
    db::Pool& pool() { return *testsupport::TestPool(); }
    std::string conninfo() const { return testsupport::TestConninfo(); }

    std::unique_ptr<ServiceProcess> Start(const std::string& dbConninfo = "") {
        const std::map<std::string, std::string> cfg{{"IMPORT_JOBS", "1"},
                                                     {"IMPORT_PARALLEL_WORKERS", "1"}};
        auto svc =
            dbConninfo.empty()
                ? std::make_unique<ServiceProcess>(cfg)
                : std::make_unique<ServiceProcess>(
                      testsupport::WithDataSource{},
                      testsupport::TestDsSection("sms_master", dbConninfo) +
                          "tessal_event:\n  host: 127.0.0.1\n  port: 9000\n  database: tessal\n",
                      cfg);
        EXPECT_TRUE(svc->Started()) << svc->Output();
        return svc;
    }
    httplib::Params BookImport(int64_t book) const {
        return {{"source_type", "source-phone-book"},
                {"phone_book_id", std::to_string(book)},
                {"user_id", std::to_string(customer_.webUserId)},
                {"country_id", "1"}};
    }
    httplib::Params TextImport(const std::string& text) const {
        return {{"source_type", "source-text"},
                {"text", text},
                {"user_id", std::to_string(customer_.webUserId)},
                {"country_id", "1"},
                {"mapping", R"({"phone_number":0})"}};
    }
    int64_t Import(ServiceProcess& svc, const httplib::Params& params) {
        auto r = svc.Client()->Post("/stop_list/import", params);
        if (!r || r->status != 200) {
            ADD_FAILURE() << "import request failed: " << (r ? r->body : "no answer");
            return 0;
        }
        return Json::parse(r->body).at("import_id").get<int64_t>();
    }
    importtest::Record Finished(db::Pool& db, int64_t id) {
        importtest::Record rec;
        WaitFor(fmt::format("import {} to finish", id), [&] {
            rec = Record(db, id);
            return rec.status >= 2;
        });
        // The job goes on after its final record (follow-up, staging table): wait until its own
        // connections have closed.
        WaitFor(fmt::format("import {} to close its connections", id), [&] {
            auto open = db.QueryRow(
                "select count(*) from pg_stat_activity where datname = current_database() and "
                "application_name = $1",
                {db::P(service::JobApplicationName(id))});
            return open.ok() && open->Int(0, 0) == 0;
        });
        rec = Record(db, id);
        // The staging table of a failed import is dropped after its status is recorded.
        WaitFor("the staging table to go", [&] { return !StagingExists(db, id); });
        return rec;
    }
    // Holds the big book's contacts so that the import's cursor waits, and waits until it does.
    std::unique_ptr<HeldLock> StallReading(db::Pool& db, const std::string& ci, int64_t book) {
        auto lock = std::make_unique<HeldLock>(
            ci, fmt::format("LOCK TABLE tessal.{} IN ACCESS EXCLUSIVE MODE", PartName(book)));
        return lock;
    }

    importtest::Customer customer_;
};

// A cursor whose connection is terminated mid-read: the import fails with the read error and
// counts only the rows it read; nothing reaches the stop list.
TEST_F(Faults, TerminatedSourceCursorFailsTheImportWithTheReadError) {
    auto svc = Start();
    auto reading = StallReading(pool(), conninfo(), kBigBook);
    const int64_t id = Import(*svc, BookImport(kBigBook));
    ASSERT_GT(id, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    ASSERT_TRUE(StagingExists(pool(), id));
    // Copies wait too, so the reading loop stops with rows still unread.
    HeldLock copying(conninfo(), fmt::format("LOCK TABLE tmp_stop_list_{} IN SHARE MODE", id));
    reading->Release();
    WaitFor("a batch copy to wait", [&] { return ServiceWaitsOnLock(pool(), "COPY"); });
    EXPECT_EQ(Terminate(pool(), "query like 'FETCH%'"), 1);
    copying.Release();

    auto rec = Finished(pool(), id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(
        rec.error.value_or("").rfind(fmt::format("cannot read phone book #{}: ", kBigBook), 0), 0u)
        << rec.error.value_or("(null)");
    EXPECT_GT(rec.total, 0);
    EXPECT_LT(rec.total, kBigBookRows);
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
}

// A batch copy whose backend is terminated fails the import; nothing is merged.
TEST_F(Faults, TerminatedBatchCopyFailsTheImport) {
    auto svc = Start();
    auto reading = StallReading(pool(), conninfo(), kBigBook);
    const int64_t id = Import(*svc, BookImport(kBigBook));
    ASSERT_GT(id, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    HeldLock copying(conninfo(), fmt::format("LOCK TABLE tmp_stop_list_{} IN SHARE MODE", id));
    reading->Release();
    WaitFor("a batch copy to wait", [&] { return ServiceWaitsOnLock(pool(), "COPY"); });
    EXPECT_EQ(Terminate(pool(), "wait_event_type = 'Lock' and query like 'COPY%'"), 1);
    copying.Release();

    auto rec = Finished(pool(), id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or("").rfind("cannot copy rows: ", 0), 0u)
        << rec.error.value_or("(null)");
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
}

// Every session of the service terminated while the merge waits: the merge transaction is rolled
// back as a whole and run again on a fresh connection, and lands once, with its record; the pool
// reconnects for the next import.
TEST_F(Faults, AllSessionsTerminatedDuringTheMerge) {
    auto svc = Start();
    HeldLock merging(conninfo(), "LOCK TABLE stop_list IN SHARE MODE");
    const int64_t id = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(id, 0);
    WaitFor("the merge to wait", [&] {
        return Must(pool(), "select count(*) " + ServiceSessions("wait_event_type = 'Lock'"))
                   .Int(0, 0) > 0;
    });
    // The merge has begun: a cancel is refused, and the record will not say cancelled.
    auto cancel = svc->Client()->Post(fmt::format("/import/{}/cancel", id));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 409) << cancel->body;
    EXPECT_GE(Terminate(pool(), "true"), 2);  // the pool's sessions and the job's own
    merging.Release();

    auto rec = Finished(pool(), id);
    EXPECT_EQ(rec.status, service::kStatusDone) << rec.error.value_or("");
    EXPECT_EQ(rec.inserted, kSmallBookRows);
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 2 * kSmallBookRows);
    EXPECT_TRUE(svc->WaitForOutput("trying again")) << svc->Output();

    const int64_t next = Import(*svc, TextImport("12015550101\n12015550102\n"));
    auto after = Finished(pool(), next);
    EXPECT_EQ(after.status, service::kStatusDone) << after.error.value_or("");
    EXPECT_EQ(after.inserted, 2);
}

// The final record write waits on the record's row lock while every session is terminated: the
// merge transaction it belongs to is rolled back and run again on a fresh connection, and the
// merged import reads done with its rows landed once.
TEST_F(Faults, AllSessionsTerminatedDuringTheFinalStatusWrite) {
    auto svc = Start();
    auto merging = std::make_unique<HeldLock>(conninfo(), "LOCK TABLE stop_list IN SHARE MODE");
    const int64_t id = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(id, 0);
    WaitFor("the merge to wait", [&] {
        return Must(pool(), "select count(*) " + ServiceSessions("wait_event_type = 'Lock'"))
                   .Int(0, 0) > 0;
    });
    HeldLock record(conninfo(), "select 1 from import_service where import_id = $1 for update",
                    {db::P(id)});
    merging->Release();
    WaitFor("the status write to wait",
            [&] { return ServiceWaitsOnLock(pool(), "update import_service set "); });
    EXPECT_GE(Terminate(pool(), "true"), 1);
    record.Release();

    auto rec = Finished(pool(), id);
    EXPECT_EQ(rec.status, service::kStatusDone) << rec.error.value_or("");
    EXPECT_EQ(rec.inserted, kSmallBookRows);
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 2 * kSmallBookRows);
}

// kill -9 of the service mid-import: the next start closes the record with the reason and drops
// the staging table.
TEST_F(Faults, KilledServiceIsClosedByTheNextStart) {
    auto svc = Start();
    auto reading = StallReading(pool(), conninfo(), kBigBook);
    const int64_t id = Import(*svc, BookImport(kBigBook));
    ASSERT_GT(id, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    ASSERT_TRUE(StagingExists(pool(), id));
    svc.reset();  // SIGKILL
    reading->Release();
    WaitFor("the killed service's sessions to end", [&] {
        return Must(pool(), "select count(*) " + ServiceSessions("true")).Int(0, 0) == 0;
    });
    EXPECT_EQ(Record(pool(), id).status, service::kStatusRunning);

    auto next = Start();
    auto rec = Record(pool(), id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or(""), service::kErrServiceStopped);
    EXPECT_FALSE(StagingExists(pool(), id));
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
}

// A second instance starting on the same database leaves the first one's running and queued
// imports alone; both finish done.
TEST_F(Faults, SecondInstanceLeavesRunningAndQueuedImportsAlone) {
    auto first = Start();
    auto reading = StallReading(pool(), conninfo(), kSmallBook);
    const int64_t running = Import(*first, BookImport(kSmallBook));
    ASSERT_GT(running, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    const int64_t queued = Import(*first, TextImport("12015550201\n12015550202\n12015550203\n"));
    ASSERT_GT(queued, 0);

    auto second = Start();  // its start-up sweep has run once it answers
    EXPECT_EQ(Record(pool(), running).status, service::kStatusRunning);
    EXPECT_EQ(Record(pool(), queued).status, service::kStatusWaiting);
    EXPECT_NE(
        second->Output().find(fmt::format("Import {} is owned by a running service", running)),
        std::string::npos);

    reading->Release();
    auto a = Finished(pool(), running);
    EXPECT_EQ(a.status, service::kStatusDone) << a.error.value_or("");
    EXPECT_EQ(a.inserted, kSmallBookRows);
    auto b = Finished(pool(), queued);
    EXPECT_EQ(b.status, service::kStatusDone) << b.error.value_or("");
    EXPECT_EQ(b.inserted, 3);
}

// A cancel before the merge stops the import and the record agrees.
TEST_F(Faults, CancelWhileReadingStopsTheImport) {
    auto svc = Start();
    auto reading = StallReading(pool(), conninfo(), kSmallBook);
    const int64_t id = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(id, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    auto cancel = svc->Client()->Post(fmt::format("/import/{}/cancel", id));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200) << cancel->body;
    reading->Release();
    auto rec = Finished(pool(), id);
    EXPECT_EQ(rec.status, service::kStatusCancelled);
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
}

// A campaign whose completion fails at a later step (the contact history refuses the insert):
// nothing of the campaign stays (no messages, no marked contacts, no campaign row), and the record
// names the step.
TEST_F(Faults, CampaignCompletionFailingLateLeavesNothingHalfDone) {
    const std::string history = fmt::format("contact_history_{:04d}000", kSmallBook);
    const int64_t lo = kSmallBook * kBillion;
    Must(pool(),
         "select tessal.ensure_range_partition('tessal.contact_history', 'tessal', $1, $2, "
         "$3)",
         {db::P(history), db::P(lo), db::P(lo + 1000000)});
    Must(pool(),
         "create or replace function tessal.faults_refuse() returns trigger language plpgsql as "
         "$$ begin raise exception 'history is closed'; end $$");
    Must(pool(), fmt::format("drop trigger if exists refuse on tessal.{}", history));
    Must(pool(),
         fmt::format("create trigger refuse before insert on tessal.{} for each row execute "
                     "function tessal.faults_refuse()",
                     history));

    auto svc = Start();
    const std::string name = fmt::format("fault campaign {}", ::getpid());
    auto r = svc->Client()->Post(
        "/campaign/import",
        httplib::Params{{"source_type", "source-phone-book"},
                        {"phone_book_id", std::to_string(kSmallBook)},
                        {"user_id", "1"},
                        {"country_id", "1"},
                        {"campaign_name", name},
                        {"connection_id", "7"},
                        {"msg_templates", R"({"id": 1, "text": "Hi", "enabled": true})"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const int64_t id = Json::parse(r->body).at("import_id").get<int64_t>();
    importtest::Record rec;
    WaitFor("the campaign to finish", [&] {
        rec = Record(pool(), id);
        return rec.status >= 2;
    });
    WaitFor("the staging table to go", [&] {
        return !Must(pool(), "select to_regclass($1) is not null",
                     {db::P(fmt::format("tmp_campaign_{}", id))})
                    .Bool(0, 0);
    });
    Must(pool(), fmt::format("drop trigger refuse on tessal.{}", history));

    EXPECT_EQ(rec.status, service::kStatusFailed);
    const std::string error = rec.error.value_or("");
    EXPECT_EQ(error.rfind(std::string(imports::kStepContacts) + " failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("history is closed"), std::string::npos) << error;
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_EQ(Must(pool(), "select count(*) from campaign where campaign_name = $1", {db::P(name)})
                  .Int(0, 0),
              0);
    EXPECT_EQ(Must(pool(),
                   "select count(*) from tessal.message where dst_address between '12013000000' "
                   "and '12013999999'")
                  .Int(0, 0),
              0);
    EXPECT_EQ(Must(pool(),
                   "select count(*) from tessal.contact where phone_book_id = $1 and "
                   "last_campaign_id is not null",
                   {db::P(kSmallBook)})
                  .Int(0, 0),
              0);
}

// A source whose reading fails part-way (a truncated file, a cut connection): status 3 with the
// source's text, the counters reached, no merge and no staging table left.
class EndsEarly final : public sources::RowSource {
public:
    explicit EndsEarly(int rows) : rows_(rows) {}
    bool Next(sources::Row& row) override {
        if (++i_ > rows_) return false;
        row = sources::Row{std::to_string(12015550000 + i_)};
        return true;
    }
    base::Error ReadError() const override {
        return i_ > rows_ ? base::Error("the file ends in the middle of a row") : base::Error();
    }

private:
    int rows_;
    int i_ = 0;
};

TEST_F(Faults, SourceThatEndsEarlyFailsWithItsReadError) {
    testsupport::TempDir dir;
    service::Config cfg = service::DefaultConfig();
    cfg.IMPORT_ERRORS_DIR = dir.path();
    cfg.IMPORT_PARALLEL_WORKERS = 2;
    service::SetConfig(cfg);
    imports::StopListImport kind;
    auto id = service::CreateImport(pool(), customer_.webUserId, service::kImportStopList, 0,
                                    std::nullopt);
    ASSERT_TRUE(id.ok());
    queue::JobInput input;
    input.import_id = *id;
    input.user_id = customer_.webUserId;
    input.mapping = sources::Mapping{{"phone_number", 0}};
    input.reader = std::make_shared<EndsEarly>(150);
    kind.settings.country_id = 1;
    queue::Job job(std::move(input), nullptr);
    imports::RunPipeline(
        job, kind,
        {.db = pool(), .workers = cfg.IMPORT_PARALLEL_WORKERS, .errors_dir = dir.path()});

    auto rec = Record(pool(), *id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or(""), "the file ends in the middle of a row");
    EXPECT_EQ(rec.total, 150);
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_FALSE(StagingExists(pool(), *id));
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
}

// The pool drops a connection whose backend was terminated while idle instead of handing it out.
TEST_F(Faults, PoolReplacesATerminatedIdleConnection) {
    db::Pool p(db::WithApplicationName(conninfo(), "importer pool test"), 2);
    auto pid = p.QueryRow("select pg_backend_pid()");
    ASSERT_TRUE(pid.ok());
    ASSERT_EQ(p.open_count(), 1);
    Must(pool(), "select pg_terminate_backend($1)", {db::P(pid->Int(0, 0))});
    WaitFor("the backend to end", [&] {
        return Must(pool(), "select count(*) from pg_stat_activity where pid = $1",
                    {db::P(pid->Int(0, 0))})
                   .Int(0, 0) == 0;
    });
    auto again = p.QueryRow("select pg_backend_pid()");
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_NE(again->Int(0, 0), pid->Int(0, 0));
    EXPECT_EQ(p.open_count(), 1);
}

// The sweep closes a record only once no session holds its claim.
TEST_F(Faults, SweepLeavesClaimedImportsAlone) {
    auto id = service::CreateImport(pool(), customer_.webUserId, service::kImportStopList, 0,
                                    std::nullopt);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(service::UpdateImportStatus(pool(), *id, service::kStatusRunning, "", {},
                                            service::WriteRetry::Once())
                    .ok());
    Must(pool(), fmt::format("create unlogged table tmp_stop_list_{} (x int)", *id));
    {
        auto claim = service::ImportClaim::Take(conninfo(), *id);
        ASSERT_TRUE(claim.ok()) << claim.error().text();
        ASSERT_TRUE(service::SetErrorNotCompleted(pool()).ok());
        EXPECT_EQ(Record(pool(), *id).status, service::kStatusRunning);
        EXPECT_TRUE(StagingExists(pool(), *id));
        EXPECT_TRUE(((*claim)->Confirm()).ok());
    }
    // The server releases the lock when the claim's session has ended.
    WaitFor("the claim to be released", [&] {
        return Must(pool(),
                    "select count(*) from pg_locks where locktype = 'advisory' and objsubid = 1 "
                    "and objid = ($1::bigint % 4294967296)::oid and classid = ($1::bigint / "
                    "4294967296)::oid",
                    {db::P(*id)})
                   .Int(0, 0) == 0;
    });
    ASSERT_TRUE(service::SetErrorNotCompleted(pool()).ok());
    auto rec = Record(pool(), *id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or(""), service::kErrServiceStopped);
    EXPECT_FALSE(StagingExists(pool(), *id));
}

// ---------------------------------------------------------------------------------------------
// A final status is final; merge and record commit together; orphans close without a restart.

// What a finished stop-list import may look like: status 2 with every row of the book landed,
// or status 3 or 4 with none of them.
void ExpectWholeOrNothing(const importtest::Record& rec, int64_t landed, int64_t rows) {
    if (rec.status == service::kStatusDone) {
        EXPECT_EQ(rec.inserted, rows);
        EXPECT_EQ(landed, 2 * rows);  // stop_list and stop_log
    } else {
        EXPECT_TRUE(rec.status == service::kStatusFailed || rec.status == service::kStatusCancelled)
            << rec.status;
        EXPECT_EQ(landed, 0) << rec.error.value_or("(null)");
    }
}

// kill -9 of the service while its merge statement waits: the server finishes the statement
// for a client that is gone, but nothing commits it; the sweep then closes the record with no
// merged row (the merge used to commit on its own and the record said 3 over every row).
TEST_F(Faults, KilledDuringTheMergeLeavesNoMergedRow) {
    auto svc = Start();
    auto merging = std::make_unique<HeldLock>(conninfo(), "LOCK TABLE stop_list IN SHARE MODE");
    const int64_t id = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(id, 0);
    WaitFor("the merge to wait", [&] { return ServiceWaitsOnLock(pool(), "WITH sl AS"); });
    svc.reset();  // SIGKILL
    merging->Release();
    WaitFor("the killed service's sessions to end", [&] {
        return Must(pool(), "select count(*) " + ServiceSessions("true")).Int(0, 0) == 0;
    });
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
    ASSERT_TRUE(service::SetErrorNotCompleted(pool()).ok());
    auto rec = Record(pool(), id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or(""), service::kErrServiceStopped);
    EXPECT_FALSE(StagingExists(pool(), id));
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
}

// Every session of the import ("importer job <id>") terminated while its merge waits, and a
// sweep run meanwhile: whichever comes first, the import ends whole or with nothing, and the
// sweep never waits behind the merge.
TEST_F(Faults, JobSessionsTerminatedDuringTheMergeWithASweep) {
    auto svc = Start();
    auto merging = std::make_unique<HeldLock>(conninfo(), "LOCK TABLE stop_list IN SHARE MODE");
    const int64_t id = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(id, 0);
    WaitFor("the merge to wait", [&] { return ServiceWaitsOnLock(pool(), "WITH sl AS"); });
    EXPECT_GE(Terminate(pool(), "application_name = $1", {db::P(service::JobApplicationName(id))}),
              1);
    service::SweepOptions sweep;
    sweep.lock_timeout = std::chrono::milliseconds(200);
    EXPECT_TRUE(service::SweepImports(pool(), sweep).ok());
    merging->Release();
    auto rec = Finished(pool(), id);
    ExpectWholeOrNothing(rec, StopListed(pool(), customer_.customerId), kSmallBookRows);
    EXPECT_FALSE(StagingExists(pool(), id));
}

// The instance's queue session is lost and another instance's sweep closes its queued import:
// the instance does not run it later; the record keeps status 3 and nothing lands.
TEST_F(Faults, QueuedImportClosedByAnotherInstanceIsNotRun) {
    auto svc = Start();
    auto reading = StallReading(pool(), conninfo(), kSmallBook);
    const int64_t running = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(running, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    const int64_t queued = Import(*svc, TextImport("12015550401\n12015550402\n"));
    ASSERT_GT(queued, 0);
    EXPECT_EQ(Terminate(pool(), "application_name = $1", {db::P(service::kAppQueue)}), 1);
    WaitFor("the queue session to end", [&] {
        return Must(pool(), "select count(*) " + ServiceSessions("application_name = $1"),
                    {db::P(service::kAppQueue)})
                   .Int(0, 0) == 0;
    });
    ASSERT_TRUE(service::SetErrorNotCompleted(pool()).ok());
    const auto closed = Record(pool(), queued);
    EXPECT_EQ(closed.status, service::kStatusFailed);
    EXPECT_EQ(closed.error.value_or(""), service::kErrServiceStoppedQueued);

    reading->Release();
    auto a = Finished(pool(), running);
    EXPECT_EQ(a.status, service::kStatusDone) << a.error.value_or("");
    EXPECT_TRUE(svc->WaitForOutput("Import not run", 120)) << svc->Output();
    const auto after = Record(pool(), queued);
    EXPECT_EQ(after.status, service::kStatusFailed);
    EXPECT_EQ(after.error, closed.error);
    EXPECT_EQ(Must(pool(),
                   "select count(*) from stop_list where customer_id = $1 and phone_number in "
                   "('12015550401', '12015550402')",
                   {db::P(customer_.customerId)})
                  .Int(0, 0),
              0);
}

// Record writes of every kind are refused once the record is final, and, with an owner, unless
// that session holds the import's claim.
TEST_F(Faults, RecordWritesNeedAnOpenRecordAndTheClaim) {
    auto id = service::CreateImport(pool(), customer_.webUserId, service::kImportStopList, 0,
                                    std::nullopt);
    ASSERT_TRUE(id.ok());
    const auto once = service::WriteRetry::Once();
    auto claim = service::ImportClaim::Take(conninfo(), *id);
    ASSERT_TRUE(claim.ok()) << claim.error().text();
    const service::Owner owner = (*claim)->owner();
    ASSERT_NE(owner.pid, 0);
    const service::Owner stranger{owner.pid + 1};

    struct Case {
        const char* name;
        std::function<base::Error()> write;
        bool refused;
    } cases[] = {
        {"status by a session without the claim",
         [&] {
             return service::UpdateImportStatus(pool(), *id, service::kStatusRunning, "", {}, once,
                                                stranger);
         },
         true},
        {"counters by a session without the claim",
         [&] {
             return service::UpdateImportCounts(pool(), *id, {5, 0, 0, 0, 0, 0, 0}, once, stranger);
         },
         true},
        {"status by the claim's session",
         [&] {
             return service::UpdateImportStatus(pool(), *id, service::kStatusRunning, "", {}, once,
                                                owner);
         },
         false},
        {"final record by the claim's session",
         [&] {
             return service::RunTransaction(pool(), "final record", once, [&](db::Pool& tx) {
                 return service::FinishImport(tx, *id, service::kStatusDone, "", {},
                                              {7, 0, 7, 0, 0, 0, 0}, owner);
             });
         },
         false},
        {"status after the final record",
         [&] {
             return service::UpdateImportStatus(pool(), *id, service::kStatusFailed, "late", {},
                                                once);
         },
         true},
        {"counters after the final record",
         [&] {
             return service::UpdateImportCounts(pool(), *id, {1, 0, 0, 0, 0, 0, 0}, once);
         },
         true},
        {"close after the final record",
         [&] {
             return service::CloseImport(pool(), *id, service::kStatusCancelled, "", {}, "", {},
                                         once);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Error err = c.write();
        EXPECT_EQ(!err.ok(), c.refused) << err.text();
        if (c.refused) {
            EXPECT_EQ(err.text(), service::kErrClosedElsewhere);
        }
    }
    auto rec = Record(pool(), *id);
    EXPECT_EQ(rec.status, service::kStatusDone);
    EXPECT_EQ(rec.total, 7);
    EXPECT_EQ(rec.inserted, 7);
    EXPECT_FALSE(rec.error.has_value());
}

// A sweep does not wait behind a statement that holds the staging table: it leaves the record
// open and the table in place, and the next round closes both together.
TEST_F(Faults, SweepBlockedByAStagingTableLockTriesAgainNextRound) {
    auto id = service::CreateImport(pool(), customer_.webUserId, service::kImportStopList, 0,
                                    std::nullopt);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(service::UpdateImportStatus(pool(), *id, service::kStatusRunning, "", {},
                                            service::WriteRetry::Once())
                    .ok());
    Must(pool(), fmt::format("create unlogged table tmp_stop_list_{} (x int)", *id));
    service::SweepOptions sweep;
    sweep.lock_timeout = std::chrono::milliseconds(100);
    {
        HeldLock reading(conninfo(), fmt::format("select * from tmp_stop_list_{}", *id));
        EXPECT_TRUE(service::SweepImports(pool(), sweep).ok());
        auto rec = Record(pool(), *id);
        EXPECT_EQ(rec.status, service::kStatusRunning);
        EXPECT_TRUE(StagingExists(pool(), *id));
    }
    EXPECT_TRUE(service::SweepImports(pool(), sweep).ok());
    auto rec = Record(pool(), *id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or(""), service::kErrServiceStopped);
    EXPECT_FALSE(StagingExists(pool(), *id));
}

// A running service sweeps every IMPORT_SWEEP_INTERVAL: an import left by a dead instance is
// closed (record and staging table) without any restart; a periodic round closes only records
// it already found unowned in the round before.
TEST_F(Faults, PeriodicSweepClosesAnOrphanWithoutARestart) {
    auto svc = std::make_unique<ServiceProcess>(
        std::map<std::string, std::string>{{"IMPORT_JOBS", "1"}, {"IMPORT_SWEEP_INTERVAL", "1"}});
    ASSERT_TRUE(svc->Started()) << svc->Output();
    auto id = service::CreateImport(pool(), customer_.webUserId, service::kImportStopList, 0,
                                    std::nullopt);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(service::UpdateImportStatus(pool(), *id, service::kStatusRunning, "", {},
                                            service::WriteRetry::Once())
                    .ok());
    Must(pool(), fmt::format("create unlogged table tmp_stop_list_{} (x int)", *id));
    importtest::Record rec;
    WaitFor("the sweep to close the orphan", [&] {
        rec = Record(pool(), *id);
        return rec.status != service::kStatusRunning;
    });
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or(""), service::kErrServiceStopped);
    EXPECT_FALSE(StagingExists(pool(), *id));

    std::set<int64_t> seen;
    service::SweepOptions periodic;
    periodic.seen = &seen;
    auto fresh = service::CreateImport(pool(), customer_.webUserId, service::kImportStopList, 0,
                                       std::nullopt);
    ASSERT_TRUE(fresh.ok());
    svc.reset();  // its own sweep must not race this one
    EXPECT_TRUE(service::SweepImports(pool(), periodic).ok());
    EXPECT_EQ(Record(pool(), *fresh).status, service::kStatusWaiting);
    EXPECT_EQ(seen.count(*fresh), 1u);
    EXPECT_TRUE(service::SweepImports(pool(), periodic).ok());
    EXPECT_EQ(Record(pool(), *fresh).status, service::kStatusFailed);
}

// Cancel of a queued import records status 4 at once: a kill of the service right after the
// answer leaves it cancelled, and nothing of it lands.
TEST_F(Faults, CancelOfAQueuedImportIsRecordedAtOnce) {
    auto svc = Start();
    auto reading = StallReading(pool(), conninfo(), kSmallBook);
    const int64_t running = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(running, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    const int64_t queued = Import(*svc, TextImport("12015550501\n12015550502\n"));
    ASSERT_GT(queued, 0);
    auto cancel = svc->Client()->Post(fmt::format("/import/{}/cancel", queued));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200) << cancel->body;
    EXPECT_EQ(Json::parse(cancel->body), Json({{"status", "stopped"}}));
    auto rec = Record(pool(), queued);
    EXPECT_EQ(rec.status, service::kStatusCancelled);
    EXPECT_FALSE(rec.error.has_value());
    EXPECT_EQ(rec.total, 0);

    svc.reset();  // SIGKILL
    reading->Release();
    WaitFor("the killed service's sessions to end", [&] {
        return Must(pool(), "select count(*) " + ServiceSessions("true")).Int(0, 0) == 0;
    });
    auto next = Start();
    EXPECT_EQ(Record(pool(), queued).status, service::kStatusCancelled);
    EXPECT_EQ(Record(pool(), running).status, service::kStatusFailed);
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);
}

// A cancelled queued import is skipped by the worker that takes it later: the record stays as
// the cancel wrote it.
TEST_F(Faults, CancelledQueuedImportIsSkippedByItsWorker) {
    auto svc = Start();
    auto reading = StallReading(pool(), conninfo(), kSmallBook);
    const int64_t running = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(running, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(pool(), "DECLARE"); });
    const int64_t queued = Import(*svc, TextImport("12015550601\n"));
    ASSERT_GT(queued, 0);
    auto cancel = svc->Client()->Post(fmt::format("/import/{}/cancel", queued));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200) << cancel->body;
    reading->Release();
    auto a = Finished(pool(), running);
    EXPECT_EQ(a.status, service::kStatusDone) << a.error.value_or("");
    EXPECT_TRUE(svc->WaitForOutput("Import cancelled before it started")) << svc->Output();
    auto rec = Record(pool(), queued);
    EXPECT_EQ(rec.status, service::kStatusCancelled);
    EXPECT_EQ(rec.total, 0);
}

TEST(ContactParts, EveryStartedMillionCountsAndNothingOverflows) {
    struct Case {
        int64_t seq, parts;
    } cases[] = {{0, 0},
                 {-5, 0},
                 {1, 1},
                 {1000000, 1},
                 {1000001, 2},
                 {2500000, 3},
                 {999999999, 1000},
                 {std::numeric_limits<int64_t>::max(), imports::kMaxContactParts}};
    for (const auto& c : cases) EXPECT_EQ(imports::ContactParts(c.seq), c.parts) << c.seq;
}

// ---------------------------------------------------------------------------------------------
// A PostgreSQL restart while the import reads: the import fails with a clear text once the
// server is back, its staging table is dropped, and the next import succeeds in the same
// service.
TEST_F(Faults, ServerRestartDuringAnImport) {
    testsupport::PrivateServer server("importer_faults");
    ASSERT_TRUE(server.ok());
    db::Pool own(server.conninfo(), 4);
    EnsureBook(own, kSmallBook, kSmallBookRows);
    const auto saved = customer_;
    customer_ = NewCustomer(own);

    auto svc = Start(server.conninfo());
    auto reading = std::make_unique<HeldLock>(
        server.conninfo(),
        fmt::format("LOCK TABLE tessal.{} IN ACCESS EXCLUSIVE MODE", PartName(kSmallBook)));
    const int64_t id = Import(*svc, BookImport(kSmallBook));
    ASSERT_GT(id, 0);
    WaitFor("the cursor to wait", [&] { return ServiceWaitsOnLock(own, "DECLARE"); });
    ASSERT_TRUE(server.Restart());
    reading.reset();

    auto rec = Finished(own, id);
    EXPECT_EQ(rec.status, service::kStatusFailed);
    // Mostly the waiting read fails. But a fast shutdown may end the lock holder's session
    // before the reader's: the read then gets the whole small book, and the copy of its rows
    // meets the restart instead.
    const std::string error = rec.error.value_or("(null)");
    EXPECT_TRUE(error.rfind(fmt::format("cannot read phone book #{}: ", kSmallBook), 0) == 0 ||
                error.rfind("cannot copy rows: ", 0) == 0)
        << error;
    EXPECT_EQ(StopListed(own, customer_.customerId), 0);

    const int64_t next = Import(*svc, TextImport("12015550301\n12015550302\n"));
    auto after = Finished(own, next);
    EXPECT_EQ(after.status, service::kStatusDone) << after.error.value_or("");
    EXPECT_EQ(after.inserted, 2);
    customer_ = saved;
}

// ---------------------------------------------------------------------------------------------
// The database queue: every instance takes imports from one table; a stopped instance puts its
// running imports back, and an import cut by a crash is started again on a live instance.

class DatabaseQueue : public Faults {
protected:
    // An instance on the database queue, one worker, sharing the upload folder with the others.
    std::unique_ptr<ServiceProcess> StartShared(int retries = 1) {
        auto svc = std::make_unique<ServiceProcess>(
            std::map<std::string, std::string>{{"IMPORT_QUEUE", "database"},
                                               {"IMPORT_RETRIES", std::to_string(retries)},
                                               {"IMPORT_JOBS", "1"},
                                               {"IMPORT_PARALLEL_WORKERS", "1"},
                                               {"IMPORT_UPLOAD_DIR", uploads_.path()},
                                               {"IMPORT_SWEEP_INTERVAL", "1"},
                                               {"SHUTDOWN_GRACE", "0"}});
        EXPECT_TRUE(svc->Started()) << svc->Output();
        return svc;
    }
    httplib::Params BookImportOf(int64_t book, const importtest::Customer& c) const {
        auto p = BookImport(book);
        p.erase("user_id");
        p.emplace("user_id", std::to_string(c.webUserId));
        return p;
    }
    httplib::Params TextImportOf(const std::string& text, const importtest::Customer& c) const {
        auto p = TextImport(text);
        p.erase("user_id");
        p.emplace("user_id", std::to_string(c.webUserId));
        return p;
    }
    int64_t QueueRow(int64_t id) {
        return Must(pool(), "select count(*) from import_queue where import_id = $1", {db::P(id)})
            .Int(0, 0);
    }
    // Sessions waiting on a lock with a statement starting `prefix`.
    int64_t Waiting(const std::string& prefix) {
        return Must(pool(),
                    "select count(*) " +
                        ServiceSessions("wait_event_type = 'Lock' and query like $1"),
                    {db::P(prefix + "%")})
            .Int(0, 0);
    }
    // SIGTERM without waiting for the end: the instance stops the import it runs.
    void Terminating(ServiceProcess& svc) {
        ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
        EXPECT_TRUE(svc.WaitForOutput("Stopping import")) << svc.Output();
    }
    std::string Metrics(ServiceProcess& svc) {
        auto r = svc.Client()->Get("/metrics");
        return r ? r->body : "";
    }

    testsupport::TempDir uploads_;
};

// A rolling deploy: both instances are stopped (SIGTERM) while each runs an import and three
// more wait in the queue; the running ones go back to the queue (status 0, no counters), nothing
// is closed, and the new instances finish every import with exactly its rows.
TEST_F(DatabaseQueue, RollingDeployFinishesEveryQueuedImport) {
    const importtest::Customer other = NewCustomer(pool());
    auto a = StartShared();
    auto b = StartShared();
    auto reading = StallReading(pool(), conninfo(), kSmallBook);
    const int64_t first = Import(*a, BookImportOf(kSmallBook, customer_));
    const int64_t second = Import(*a, BookImportOf(kSmallBook, other));
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    WaitFor("both workers to read", [&] { return Waiting("DECLARE") == 2; });
    std::vector<int64_t> queued;
    for (int i = 0; i < 3; ++i)
        queued.push_back(Import(
            *a, TextImport(fmt::format("120155507{0}1\n120155507{0}2\n120155507{0}3\n", i))));
    for (int64_t id : queued) {
        ASSERT_GT(id, 0);
        EXPECT_EQ(Record(pool(), id).status, service::kStatusWaiting);
    }

    Terminating(*a);
    Terminating(*b);
    reading->Release();
    EXPECT_EQ(a->StopWith(SIGTERM, 60), 0) << a->Output();
    EXPECT_EQ(b->StopWith(SIGTERM, 60), 0) << b->Output();
    for (auto* svc : {a.get(), b.get()})
        EXPECT_NE(svc->Output().find("Import put back in the queue"), std::string::npos)
            << svc->Output();
    for (int64_t id : {first, second}) {
        auto rec = Record(pool(), id);
        EXPECT_EQ(rec.status, service::kStatusWaiting) << rec.error.value_or("");
        EXPECT_EQ(rec.total, 0);
        EXPECT_FALSE(StagingExists(pool(), id));
        EXPECT_EQ(QueueRow(id), 1);
    }
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 0);

    a = StartShared();
    b = StartShared();
    for (int64_t id : {first, second}) {
        auto rec = Finished(pool(), id);
        EXPECT_EQ(rec.status, service::kStatusDone) << rec.error.value_or("");
        EXPECT_EQ(rec.total, kSmallBookRows);
        EXPECT_EQ(rec.inserted, kSmallBookRows);
    }
    for (int64_t id : queued) {
        auto rec = Finished(pool(), id);
        EXPECT_EQ(rec.status, service::kStatusDone) << rec.error.value_or("");
        EXPECT_EQ(rec.inserted, 3);
    }
    EXPECT_EQ(StopListed(pool(), customer_.customerId), 2 * (kSmallBookRows + 9));
    EXPECT_EQ(StopListed(pool(), other.customerId), 2 * kSmallBookRows);
    // A row goes just after its record is final.
    for (int64_t id : queued) WaitFor("the queue row to go", [&] { return QueueRow(id) == 0; });
    // A stop is not a crash: nothing was retried.
    EXPECT_EQ(Metrics(*a).find("importer_import_retries_total{"), std::string::npos);
}

// kill -9 of the instance running an import: a live instance's sweep starts it again from its
// beginning while IMPORT_RETRIES allows and its source can still be read; otherwise the import
// is closed as before. Either way nothing of the cut run lands.
TEST_F(DatabaseQueue, KilledInstanceImportIsRetriedOnAnother) {
    struct Case {
        const char* name;
        int retries;
        bool upload;      // pasted text (a file of the upload folder), else a phone book
        bool removeFile;  // the upload is gone before the sweep looks
        int status;
    };
    const Case cases[] = {
        {"book retried", 1, false, false, service::kStatusDone},
        {"book without retries", 0, false, false, service::kStatusFailed},
        {"upload retried", 1, true, false, service::kStatusDone},
        {"upload gone", 1, true, true, service::kStatusFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const importtest::Customer owner = NewCustomer(pool());
        auto a = StartShared(c.retries);
        // The book's cursor, or the upload's preparation (it reads the customer), waits.
        auto held = c.upload ? std::make_unique<HeldLock>(
                                   conninfo(), "LOCK TABLE web_user IN ACCESS EXCLUSIVE MODE")
                             : StallReading(pool(), conninfo(), kSmallBook);
        const int64_t id =
            c.upload ? Import(*a, TextImportOf("12015550801\n12015550802\n12015550803\n", owner))
                     : Import(*a, BookImportOf(kSmallBook, owner));
        ASSERT_GT(id, 0);
        WaitFor("the import to wait",
                [&] { return Waiting(c.upload ? "select wu.customer_id" : "DECLARE") == 1; });
        if (c.removeFile) {
            for (const auto& f : std::filesystem::directory_iterator(uploads_.path()))
                std::filesystem::remove(f.path());
        }
        auto b = StartShared(c.retries);
        a.reset();  // SIGKILL
        held->Release();

        auto rec = Finished(pool(), id);
        EXPECT_EQ(rec.status, c.status) << rec.error.value_or("");
        // The run's row goes just after its record is final.
        WaitFor("the queue row to go", [&] { return QueueRow(id) == 0; });
        const std::string retried = R"(importer_import_retries_total{kind="stop_list"} 1)";
        if (c.status == service::kStatusDone) {
            const int64_t rows = c.upload ? 3 : kSmallBookRows;
            EXPECT_EQ(rec.total, rows);
            EXPECT_EQ(rec.inserted, rows);
            EXPECT_EQ(StopListed(pool(), owner.customerId), 2 * rows);
            EXPECT_TRUE(b->WaitForOutput("Import retried")) << b->Output();
            EXPECT_NE(Metrics(*b).find(retried), std::string::npos) << Metrics(*b);
        } else {
            EXPECT_EQ(rec.error.value_or(""), service::kErrServiceStopped);
            EXPECT_EQ(StopListed(pool(), owner.customerId), 0);
            EXPECT_EQ(Metrics(*b).find(retried), std::string::npos);
        }
    }
}

// Cancel of an import waiting in the database queue, sent to an instance that does not run it:
// status 4 at once and its row gone; no worker runs it later.
TEST_F(DatabaseQueue, CancelOfADatabaseQueuedImportOnAnyInstance) {
    const importtest::Customer other = NewCustomer(pool());
    const importtest::Customer third = NewCustomer(pool());
    auto a = StartShared();
    auto b = StartShared();
    auto reading = StallReading(pool(), conninfo(), kSmallBook);
    const int64_t first = Import(*a, BookImportOf(kSmallBook, customer_));
    const int64_t second = Import(*b, BookImportOf(kSmallBook, other));
    WaitFor("both workers to read", [&] { return Waiting("DECLARE") == 2; });
    const int64_t queued = Import(*a, TextImportOf("12015550901\n12015550902\n", third));
    ASSERT_GT(queued, 0);
    auto cancel = b->Client()->Post(fmt::format("/import/{}/cancel", queued));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200) << cancel->body;
    EXPECT_EQ(Json::parse(cancel->body), Json({{"status", "stopped"}}));
    auto rec = Record(pool(), queued);
    EXPECT_EQ(rec.status, service::kStatusCancelled);
    EXPECT_FALSE(rec.error.has_value());
    EXPECT_EQ(QueueRow(queued), 0);

    reading->Release();
    for (int64_t id : {first, second}) EXPECT_EQ(Finished(pool(), id).status, service::kStatusDone);
    // Both workers are free again and find nothing to take.
    const auto after = Record(pool(), queued);
    EXPECT_EQ(after.status, service::kStatusCancelled);
    EXPECT_EQ(after.total, 0);
    EXPECT_EQ(StopListed(pool(), third.customerId), 0);
}

// A request whose kept settings would pass the queue's limit is refused before anything is
// recorded, and the file it staged goes with it.
TEST_F(DatabaseQueue, OversizedQueuedSettingsAreRefusedWithNothingRecorded) {
    auto a = StartShared();
    const importtest::Customer owner = NewCustomer(pool());
    auto params = TextImportOf("12015551001\n", owner);
    params.emplace("comment", std::string(service::kMaxQueuedJobBytes, 'c'));
    auto r = a->Client()->Post("/stop_list/import", params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413) << r->body;
    EXPECT_EQ(Json::parse(r->body),
              Json({{"error", fmt::format("import settings too large for the database queue "
                                          "(limit {} bytes)",
                                          service::kMaxQueuedJobBytes)}}));
    EXPECT_EQ(Must(pool(), "select count(*) from import_service where import_user_id = $1",
                   {db::P(owner.webUserId)})
                  .Int(0, 0),
              0);
    EXPECT_TRUE(std::filesystem::is_empty(uploads_.path()));
}

}  // namespace
