/*
 * Runs the import routes inside the test program: one shared harness holds an HTTP server, a job
 * queue with its workers, a stub for the number lookup address and a temporary folder. The post
 * helpers send real requests through it and turn the replies into plain values. A test takes the
 * import id from such an answer, waits for that job to end, and then reads its record or its error
 * file. The remaining helpers go straight to the test database, to create books, look for a table
 * or draw a number.
 */
#include "imports/kinds_harness.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/import_routes.h"
#include "api/server.h"
#include "api/settings.h"
#include "imports/contacts.h"
#include "imports/number_lookup.h"
#include "imports/short_link_book.h"
#include "service/config.h"
#include "service/database.h"
#include "support/test_db.h"

namespace kindstest {

// The first call builds the harness and registers the exit handler; later calls only compare
// settings. The post helpers, WaitImport and ErrorFile all come through here, so each of them also
// puts the harness settings back when another test has replaced them.
Harness& Harness::Get() {
    // Never destroyed: detached import workers may still use it while the program exits.
    static Harness* h = new Harness();
    // The HTTP server is stopped at exit, before the logger goes: a request's log line is
    // written after its answer, so the last one may still be on its way when the test ends.
    static const bool stopAtExit = [] {
        // Exit handlers and the destructors of statics run in reverse order of their set-up, so a
        // registry built before the registration is still alive while the handler runs.
        spdlog::default_logger();  // the logger registry exists before the handler is registered
        return std::atexit([] {
                   h->served_.reset();
                   // The harness itself is never destroyed: its folder goes here.
                   std::error_code ec;
                   // The overload with an error code does not report a failed removal by throwing;
                   // an exception leaving an exit handler would terminate the program.
                   std::filesystem::remove_all(h->dir_.path(), ec);
               }) == 0;
    }();
    (void)stopAtExit;
    // Other tests of the program install settings of their own.
    const auto& c = service::Cfg();
    // A difference in one of these four is enough to reinstall the whole config, so the other
    // settings come back with them.
    if (c.IMPORT_ERRORS_DIR != h->config_.IMPORT_ERRORS_DIR || c.NL_URL != h->config_.NL_URL ||
        c.NL_TOKEN != h->config_.NL_TOKEN || c.N2G_DATABASE != h->config_.N2G_DATABASE)
        service::SetConfig(h->config_);
    return *h;
}

// The order matters: the folders and the stub address go into the config, the API settings are
// derived from the filled config, and the database is installed before its pool is handed to the
// routes.
Harness::Harness() {
    errorsDir_ = dir_.path() + "/errors";
    const std::string uploads = dir_.path() + "/uploads";
    const std::string names = dir_.path() + "/names";
    for (const auto& d : {errorsDir_, uploads, names}) ::mkdir(d.c_str(), 0777);

    service::Config c = service::DefaultConfig();
    c.IMPORT_ERRORS_DIR = errorsDir_;
    c.IMPORT_UPLOAD_DIR = uploads;
    c.N2G_DATABASE = names;  // no name files: genders come from first_names only
    c.NL_URL = stub_.Url();
    c.NL_TOKEN = kNlToken;
    c.IMPORT_PARALLEL_WORKERS = 2;
    config_ = c;
    service::SetConfig(c);
    service::InstallDB(std::make_unique<service::PG>(testsupport::TestConninfo(), "test"));

    queue::StartImportWorkers(queue_, 2, testsupport::TestConninfo());
    api::Settings settings = api::SettingsOf(c);
    settings.server.threads = 4;
    const api::ImportDeps deps = api::ImportDepsOf(queue_, (*service::GetDB())->pool(), settings);
    // The lambda refers to locals of this constructor, so it must not be called after the
    // constructor returns.
    served_.emplace([&](api::http::ServiceServer& s) {
        api::http::Configure(s, settings.server);
        api::RegisterContactRoutes(s, deps);
        api::RegisterShortLinkBookRoutes(s, deps);
        api::RegisterNumberLookupRoutes(s, deps);
        api::RegisterCancelRoute(s, deps);
    });
}

std::unique_ptr<httplib::Client> Harness::Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", served_->port());
    c->set_read_timeout(120, 0);
    return c;
}

namespace {

// A request that got no reply fails the test and yields a default Answer. A body that is not JSON
// does not throw here: parsing gives a discarded value, which is no object, so only status and
// body are set. With {"import_id": 7}, importId becomes 7 and error keeps its default.
Answer ToAnswer(const httplib::Result& res) {
    Answer a;
    if (!res) {
        ADD_FAILURE() << "request failed: " << httplib::to_string(res.error());
        return a;
    }
    a.status = res->status;
    a.body = res->body;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (j.is_object()) {
        if (j.contains("import_id")) a.importId = j["import_id"].get<int64_t>();
        if (j.contains("error")) a.error = j["error"].get<std::string>();
    }
    return a;
}

}  // namespace

Answer PostForm(const std::string& path, const std::multimap<std::string, std::string>& fields) {
    httplib::Params params(fields.begin(), fields.end());
    return ToAnswer(Harness::Get().Client()->Post(path.c_str(), params));
}

Answer PostFile(const std::string& path, const std::multimap<std::string, std::string>& fields,
                const std::string& fileName, const std::string& content) {
    httplib::MultipartFormDataItems items;
    // Empty file name and content type make these parts ordinary form fields; only the last part
    // is sent as a file.
    for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
    items.push_back({"file", content, fileName, "text/csv"});
    return ToAnswer(Harness::Get().Client()->Post(path.c_str(), items));
}

Record WaitImport(int64_t importId) {
    Record r;
    auto& q = Harness::Get().Queue();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        auto rows = testsupport::MustExec(
            "select import_status, import_error, last_errors, rows_total, rows_skipped, "
            "rows_inserted, rows_error, rows_duplicated from import_service where import_id = $1",
            {db::P(importId)});
        if (rows.size() == 1) {
            r.status = static_cast<int>(rows.Int(0, 0));
            // The record's final counters are written after its final status; the job is done
            // with them once it has left the queue.
            if (r.status >= 2 && q.Get(importId) == nullptr) {
                // Read again, because the first row may have been fetched before the job wrote its
                // counters and left the queue.
                rows = testsupport::MustExec(
                    "select import_status, import_error, last_errors, rows_total, rows_skipped, "
                    "rows_inserted, rows_error, rows_duplicated from import_service where "
                    "import_id = $1",
                    {db::P(importId)});
                r.status = static_cast<int>(rows.Int(0, 0));
                r.error = rows.Text(0, 1);
                if (!rows.IsNull(0, 2)) {
                    for (const auto& e : nlohmann::json::parse(rows.Text(0, 2)))
                        r.lastErrors.push_back(e.get<std::string>());
                }
                r.total = rows.Int(0, 3);
                r.skipped = rows.Int(0, 4);
                r.inserted = rows.Int(0, 5);
                r.errors = rows.Int(0, 6);
                r.duplicated = rows.Int(0, 7);
                return r;
            }
        }
        // Checked after a read, so the record is looked at least once. On a timeout the result
        // carries at most the last status seen, without counters or errors.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "import " << importId << " did not end; status " << r.status;
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A missing file and an empty one both give an empty string, since a stream that failed to open
// delivers no characters.
std::string ErrorFile(int64_t importId) {
    std::ifstream f(Harness::Get().ErrorsDir() + "/import_" + std::to_string(importId) + ".errors");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int64_t NewPhoneBook(int64_t countryId, int64_t customerId) {
    auto rows = testsupport::MustExec(
        "insert into tessal.phone_book (customer_id, country_id, phone_book_name) values ($1, $2, "
        "'import test book') returning phone_book_id",
        {db::P(customerId), db::P(countryId)});
    return rows.Int(0, 0);
}

int64_t NewShortLinkBook(int64_t customerId) {
    auto rows = testsupport::MustExec(
        "insert into tessal.shortlink_book (customer_id, shortlink_book_name) values ($1, "
        "'import test links') returning shortlink_book_id",
        {db::P(customerId)});
    return rows.Int(0, 0);
}

// to_regclass gives null for an unknown name instead of raising an error. An unqualified name is
// looked up along the connection's search path.
bool TableExists(const std::string& name) {
    return testsupport::MustExec("select to_regclass($1) is not null", {db::P(name)}).Bool(0, 0);
}

// A random draw, not a sequence: random() is below 1, so results start at 1000000 and have 7 to 13
// digits; 0.5 gives 500001000000.
int64_t UniqueNumber() {
    auto rows = testsupport::MustExec("select 1000000 + (random() * 1e12)::bigint");
    return rows.Int(0, 0);
}

}  // namespace kindstest
