#pragma once
// Helpers shared by the import tests: import records, private customers, in-memory row sources.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "service/import_record.h"
#include "sources/row_source.h"
#include "support/test_db.h"

namespace importtest {

struct Record {
    int status = -1;
    std::optional<std::string> error;
    std::vector<std::string> lastErrors;
    int64_t total = 0, skipped = 0, inserted = 0, errors = 0, duplicated = 0;
};

inline Record ReadRecord(int64_t id) {
    auto r = testsupport::MustExec(
        "select import_status, import_error, last_errors::text, rows_total, rows_skipped, "
        "rows_inserted, rows_error, rows_duplicated from import_service where import_id = $1",
        {db::P(id)});
    Record rec;
    if (r.size() != 1) return rec;
    rec.status = static_cast<int>(r.Int(0, 0));
    rec.error = r.OptText(0, 1);
    if (!r.IsNull(0, 2))
        for (auto& l : nlohmann::json::parse(r.Text(0, 2)))
            rec.lastErrors.push_back(l.get<std::string>());
    rec.total = r.Int(0, 3);
    rec.skipped = r.Int(0, 4);
    rec.inserted = r.Int(0, 5);
    rec.errors = r.Int(0, 6);
    rec.duplicated = r.Int(0, 7);
    return rec;
}

// True while a connection of the import's job (application name "importer job <id>") is open on
// this database: the job may still be at work after its record reads final (the follow-up
// request of a done import, the staging table of a failed one).
inline bool JobSessionOpen(int64_t id) {
    auto r = testsupport::MustExec(
        "select count(*) from pg_stat_activity where datname = current_database() and "
        "application_name = $1",
        {db::P(service::JobApplicationName(id))});
    return r.size() == 1 && r.Int(0, 0) > 0;
}

// Polls the record until `done(status)` holds (at most two minutes, so a stuck job fails the
// test instead of hanging it). A final status (2 or more) is read once the job's connections have
// closed, so that the job's work after its final record has ended too.
inline Record WaitRecord(int64_t id, const std::function<bool(int)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    Record rec;
    while (std::chrono::steady_clock::now() < deadline) {
        rec = ReadRecord(id);
        if (done(rec.status) && (rec.status < 2 || !JobSessionOpen(id))) return ReadRecord(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "import " << id << " stayed at status " << rec.status;
    return rec;
}

inline Record WaitFinished(int64_t id) {
    return WaitRecord(id, [](int s) { return s >= 2; });
}

inline bool TableExists(const std::string& name) {
    auto r = testsupport::MustExec("select to_regclass($1) is not null", {db::P(name)});
    return r.size() == 1 && r.Bool(0, 0);
}

// A customer of its own with one web user, so that stop lists do not meet other tests' rows.
struct Customer {
    int64_t customerId = 0;
    int64_t webUserId = 0;
};

inline Customer NewCustomer() {
    Customer c;
    auto r = testsupport::MustExec(
        "insert into customer (customer_name) values ('import test') returning customer_id");
    c.customerId = r.Int(0, 0);
    auto u = testsupport::MustExec(
        "insert into web_user (customer_id, login) values ($1, 'importer@test.example') "
        "returning web_user_id",
        {db::P(c.customerId)});
    c.webUserId = u.Int(0, 0);
    return c;
}

// The stop-list numbers of a customer, sorted.
inline std::vector<std::string> StopList(int64_t customerId) {
    auto r = testsupport::MustExec(
        "select phone_number from stop_list where customer_id = $1 order by phone_number",
        {db::P(customerId)});
    std::vector<std::string> out;
    for (int i = 0; i < r.size(); ++i) out.push_back(r.Text(i, 0));
    return out;
}

// Rows made on demand: `make(i, row)` fills row i (from 0) and returns false past the end.
class GeneratedRows final : public sources::RowSource {
public:
    using Make = std::function<bool(uint64_t, sources::Row&)>;
    explicit GeneratedRows(Make make) : make_(std::move(make)) {}

    bool Next(sources::Row& row) override {
        ++nextCalls;
        row.clear();
        return make_(i_++, row);
    }
    void Close() override { ++closed; }

    int closed = 0;
    int nextCalls = 0;

private:
    Make make_;
    uint64_t i_ = 0;
};

inline std::shared_ptr<GeneratedRows> RowsOf(std::vector<sources::Row> rows,
                                             GeneratedRows** raw = nullptr) {
    auto shared = std::make_shared<std::vector<sources::Row>>(std::move(rows));
    auto gen = std::make_shared<GeneratedRows>([shared](uint64_t i, sources::Row& row) {
        if (i >= shared->size()) return false;
        row = (*shared)[i];
        return true;
    });
    if (raw) *raw = gen.get();
    return gen;
}

}  // namespace importtest
