// The operator console in a real browser: the service on the test database with an API token,
// a finished import with rejected rows and two large running imports; then
// tests/browser/console.mjs drives Debian's Chromium through the page (token prompt, progress
// and ETA, cancel, errors by reason against the error file, a narrow screen) and saves a
// screenshot in the build folder (console-test.png).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/pg.h"
#include "imports/import_test_util.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kToken = "console-test-token";

const std::string kBrowserDir = std::string(IMPORTER_SOURCE_DIR) + "/tests/browser";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_DB();
        // scripts/install-deps.sh installs both; without them the console is untested.
        ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is not installed";
        ASSERT_TRUE(fs::exists(kBrowserDir + "/node_modules/playwright-core"))
            << "run npm ci in tests/browser (scripts/install-deps.sh does)";
        svc_ = std::make_unique<testsupport::ServiceProcess>(std::map<std::string, std::string>{
            {"API_TOKEN", kToken}, {"IMPORT_JOBS", "3"}, {"IMPORT_PARALLEL_WORKERS", "1"}});
        ASSERT_TRUE(svc_->Started()) << svc_->Output();
        client_ = svc_->Client();
        client_->set_bearer_token_auth(kToken);
        client_->set_read_timeout(120, 0);
        customer_ = importtest::NewCustomer();
    }

    int64_t Import(const std::string& name, const std::string& rows) {
        httplib::MultipartFormDataItems items = {
            {"source_type", "source-file", "", ""},
            {"user_id", std::to_string(customer_.webUserId), "", ""},
            {"country_id", "1", "", ""},
            {"mapping", R"({"phone_number":0})", "", ""},
            {"file", rows, name, "text/csv"},
        };
        auto r = client_->Post("/stop_list/import", items);
        EXPECT_TRUE(r);
        if (!r) return 0;
        EXPECT_EQ(r->status, 200) << r->body;
        return r->status == 200 ? Json::parse(r->body).at("import_id").get<int64_t>() : 0;
    }

    std::unique_ptr<testsupport::ServiceProcess> svc_;
    std::unique_ptr<httplib::Client> client_;
    importtest::Customer customer_;
};

// Keeps every stop-list staging table locked nearly all the time, so that each batch copy waits
// for the next short release: the large imports read on, a batch at a time, and are still
// running while the browser looks at them, however fast the machine is. Started before the
// imports, it takes a new staging table within a few milliseconds of its making.
class Brake {
public:
    Brake() : thread_([this] { Run(); }) {}
    ~Brake() {
        stop_ = true;
        thread_.join();
    }
    Brake(const Brake&) = delete;
    Brake& operator=(const Brake&) = delete;

private:
    void Run() {
        auto opened = db::Connection::Open(testsupport::TestConninfo());
        if (!opened.ok()) return;
        auto conn = std::move(opened).value();
        using namespace std::chrono_literals;
        while (!stop_) {
            (void)conn->Exec("BEGIN");
            (void)conn->Exec("SET LOCAL lock_timeout = '2s'");
            auto tables =
                conn->Exec("select 1 from pg_tables where tablename like 'tmp\\_stop\\_list\\_%'");
            if (!tables.ok() || tables->empty()) {
                (void)conn->Exec("ROLLBACK");
                std::this_thread::sleep_for(5ms);
                continue;
            }
            // A table dropped by its merge meanwhile just fails its own lock.
            (void)conn->Exec(R"(DO $$ DECLARE t text; BEGIN
                FOR t IN SELECT tablename FROM pg_tables
                         WHERE tablename LIKE 'tmp\_stop\_list\_%' LOOP
                  BEGIN EXECUTE format('LOCK TABLE %I IN SHARE MODE', t);
                  EXCEPTION WHEN OTHERS THEN NULL; END;
                END LOOP; END $$)");
            for (int k = 0; k < 19 && !stop_; ++k) std::this_thread::sleep_for(100ms);
            (void)conn->Exec("ROLLBACK");
            std::this_thread::sleep_for(100ms);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string ManyNumbers(int64_t first, int n) {
    std::string s;
    s.reserve(static_cast<size_t>(n) * 12);
    for (int i = 0; i < n; ++i) s += std::to_string(first + i) + "\n";
    return s;
}

TEST_F(Console, ProgressCancelAndErrorsByReasonInABrowser) {
    const int64_t done = Import("mixed.csv",
                                "12015550100\nnot a number\n12015550100\n12015550101\n"
                                "also wrong\n12015550101\n12015550102\n,\n");
    ASSERT_EQ(importtest::WaitFinished(done).status, 2);
    const std::string big_rows = ManyNumbers(12012000000LL, 5000000);
    const std::string second_rows = ManyNumbers(12022000000LL, 5000000);
    const Brake brake;
    const int64_t big = Import("big.csv", big_rows);
    const int64_t second = Import("second.csv", second_rows);
    ASSERT_GT(big, 0);
    ASSERT_GT(second, 0);

    const std::string build = fs::path(IMPORTER_BINARY).parent_path().string();
    const std::string out = build + "/console-test.log";
    const std::string cmd =
        "cd '" + kBrowserDir + "' && CONSOLE_URL=http://127.0.0.1:" + std::to_string(svc_->port()) +
        " API_TOKEN=" + kToken + " BIG_ID=" + std::to_string(big) +
        " SECOND_ID=" + std::to_string(second) + " DONE_ID=" + std::to_string(done) +
        " ERRORS_FILE='" + svc_->ErrorsDir() + "/import_" + std::to_string(done) +
        ".errors' SCREENSHOT='" + build + "/console-test.png' node console.mjs > '" + out +
        "' 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << ReadAll(out) << "\nservice:\n" << svc_->Output().substr(0, 4000);
    std::cout << ReadAll(out);
    EXPECT_TRUE(fs::exists(build + "/console-test.png"));

    const auto cancelled = importtest::WaitFinished(second);
    EXPECT_EQ(cancelled.status, 4);
    // The large one is not needed any more.
    client_->Post("/import/" + std::to_string(big) + "/cancel");
}

}  // namespace
