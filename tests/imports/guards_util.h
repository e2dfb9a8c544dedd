#pragma once
// Helpers for the tests that drive the built service binary from outside: form posts, the end
// of a job as the service logs it, and locks held in open transactions of the test's own
// connections, which park a job at a chosen statement so that its record can be read while it
// runs.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "db/pg.h"
#include "import_test_util.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace guards {

using Form = std::multimap<std::string, std::string>;
using nlohmann::json;

struct Answer {
    int status = 0;
    json body;
    int64_t importId = 0;
};

inline Answer Post(const testsupport::ServiceProcess& svc, const std::string& path,
                   const Form& form) {
    auto res = svc.Client()->Post(path.c_str(), httplib::Params(form.begin(), form.end()));
    Answer a;
    if (!res) {
        ADD_FAILURE() << path << ": no answer";
        return a;
    }
    a.status = res->status;
    a.body = json::parse(res->body, nullptr, false);
    if (a.body.is_object() && a.body.contains("import_id"))
        a.importId = a.body["import_id"].get<int64_t>();
    return a;
}

// Posts an import request that must be accepted; returns the import id.
inline int64_t PostImport(const testsupport::ServiceProcess& svc, const std::string& path,
                          const Form& form) {
    Answer a = Post(svc, path, form);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body.dump();
    EXPECT_GT(a.importId, 0) << a.body.dump();
    return a.importId;
}

// Polls `cond` every 20 ms for at most two minutes; false (and a test failure) when it never
// held.
inline bool WaitUntil(const std::function<bool()>& cond, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "timed out waiting until " << what;
    return false;
}

inline int Status(int64_t importId) { return importtest::ReadRecord(importId).status; }

// Waits until the service's import worker logged the end of the job ("Worker #n complete #id
// in ..."), after which the record holds its final status and counters.
inline importtest::Record WaitJobEnd(const testsupport::ServiceProcess& svc, int64_t importId) {
    const std::string line = " complete #" + std::to_string(importId) + " in ";
    WaitUntil([&] { return svc.Output().find(line) != std::string::npos; },
              "import " + std::to_string(importId) + " ended");
    return importtest::ReadRecord(importId);
}

// A statement run in a transaction that stays open on a connection of its own, so that the
// locks it takes are held until Release (or the end of the holder).
class LockHolder {
public:
    LockHolder(const std::string& sql, const db::Params& params = {}) {
        auto c = db::Connection::Open(testsupport::TestConninfo());
        if (!c.ok()) {
            ADD_FAILURE() << c.error().text();
            return;
        }
        conn_ = std::move(c).value();
        Must("begin");
        Must(sql, params);
        auto pid = conn_->QueryRow("select pg_backend_pid()");
        if (pid.ok()) pid_ = pid->Int(0, 0);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Backends of other sessions that wait for a lock this transaction holds.
    int64_t Blocked() const {
        return testsupport::MustExec(
                   "select count(*) from pg_stat_activity where $1 = any(pg_blocking_pids(pid))",
                   {db::P(pid_)})
            .Int(0, 0);
    }
    bool WaitBlocked(const std::string& what) const {
        return WaitUntil([&] { return Blocked() > 0; }, what);
    }
    void Release() {
        if (conn_) Must("rollback");
        conn_.reset();
    }

private:
    void Must(const std::string& sql, const db::Params& params = {}) {
        auto r = conn_->Exec(sql, params);
        EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text());
    }
    std::unique_ptr<db::Connection> conn_;
    int64_t pid_ = 0;
};

// A new, empty short link book of customer 1.
inline int64_t NewLinkBook() {
    return testsupport::MustExec(
               "insert into shortlink_book (customer_id, shortlink_book_name) values (1, 'guard "
               "links') returning shortlink_book_id")
        .Int(0, 0);
}

// A one-row short link book import whose merge waits for the book's row lock: it holds an
// import worker until Release.
class BlockedLinkImport {
public:
    explicit BlockedLinkImport(const testsupport::ServiceProcess& svc)
        : svc_(svc),
          book_(NewLinkBook()),
          lock_("select 1 from shortlink_book where shortlink_book_id = $1 for update",
                {db::P(book_)}) {
        importId_ = PostImport(svc, "/shortlink_book/" + std::to_string(book_) + "/import",
                               {{"source_type", "source-text"},
                                {"text", "https://guard.example/" + std::to_string(book_)},
                                {"mapping", R"({"shortlink_url": 0})"},
                                {"user_id", "1"}});
    }
    int64_t importId() const { return importId_; }
    const LockHolder& lock() const { return lock_; }
    // Lets the job finish and waits for its end.
    importtest::Record Release() {
        lock_.Release();
        return WaitJobEnd(svc_, importId_);
    }

private:
    const testsupport::ServiceProcess& svc_;
    int64_t book_;
    LockHolder lock_;
    int64_t importId_ = 0;
};

}  // namespace guards
