#pragma once
// PostgreSQL access on libpq: result sets, connections, a bounded lazy connection pool and
// bulk COPY. Statements use positional parameters $1, $2, ... sent as text; a std::nullopt
// parameter is sent as NULL. Every statement commits on its own, except inside a Transaction.
//
// The pool never hands out a connection it knows to be broken: one that failed is dropped when
// it comes back, and an idle one is checked before it is handed out again (its socket at once,
// a round trip after it sat idle for a while), so a terminated backend or a restarted server
// costs a reconnect instead of a failed statement.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace db {

using base::Error;
using base::Result;

using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// Helpers to build parameters from typed values.
Param P(std::string_view v);
Param P(const char* v);
Param P(const std::string& v);
Param P(int64_t v);
Param P(int v);
Param P(double v);
Param P(bool v);
Param Null();
// Empty text becomes NULL (optional text columns are written as NULL when empty).
Param TextOrNull(std::string_view v);

// The error text of a statement that matched no row where one was expected.
inline constexpr const char* kNoRows = "sql: no rows in result set";

// A finished statement's result (owns the PGresult).
class Rows {
public:
    Rows() = default;
    explicit Rows(PGresult* r) : res_(r, &PQclear) {}

    int size() const { return res_ ? PQntuples(res_.get()) : 0; }
    int columns() const { return res_ ? PQnfields(res_.get()) : 0; }
    bool empty() const { return size() == 0; }
    bool IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
    std::string_view Get(int row, int col) const {
        return {PQgetvalue(res_.get(), row, col),
                static_cast<size_t>(PQgetlength(res_.get(), row, col))};
    }
    std::string Text(int row, int col) const { return std::string(Get(row, col)); }
    std::optional<std::string> OptText(int row, int col) const;
    int64_t Int(int row, int col) const;  // 0 for NULL
    std::optional<int64_t> OptInt(int row, int col) const;
    double Double(int row, int col) const;
    bool Bool(int row, int col) const;
    std::string ColumnName(int col) const { return PQfname(res_.get(), col); }
    int ColumnIndex(std::string_view name) const;  // -1 when absent
    Oid ColumnType(int col) const { return PQftype(res_.get(), col); }
    // Rows touched by an insert/update/delete.
    int64_t Affected() const;
    // The command tag ("COMMIT", "INSERT 0 5").
    std::string CommandStatus() const;

private:
    std::shared_ptr<PGresult> res_;
};

// One open connection (owns the PGconn).
class Connection {
public:
    static Result<std::unique_ptr<Connection>> Open(const std::string& conninfo);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<Rows> Exec(std::string_view sql, const Params& params = {});
    // Exec that needs exactly one row; no row gives the kNoRows error.
    Result<Rows> QueryRow(std::string_view sql, const Params& params = {});

    // Bulk copy: runs `copy_sql` ("COPY t (a, b) FROM STDIN"), then calls `fill` with a sink
    // that takes chunks of COPY text data. Returns the number of rows copied.
    using CopySink = std::function<Error(std::string_view chunk)>;
    Result<int64_t> Copy(std::string_view copy_sql,
                         const std::function<Error(const CopySink&)>& fill);
    // Copies one ready buffer of COPY text data.
    Result<int64_t> CopyText(std::string_view copy_sql, std::string_view data);

    // Connected and outside any transaction.
    bool Healthy() const;
    // The connection is lost (the server closed it or it failed).
    bool Broken() const;
    // Without a round trip: false when the server already closed the connection or sent
    // something an idle connection never receives (a termination notice).
    bool LooksAlive();
    // One round trip ("SELECT 1"); false when it fails.
    bool Ping();
    PGconn* raw() { return conn_; }

    // When the connection was last given back to a pool.
    std::chrono::steady_clock::time_point idle_since{};

private:
    explicit Connection(PGconn* c) : conn_(c) {}
    PGconn* conn_;
};

class Pool;

// A connection borrowed from a pool; given back when destroyed.
class Lease {
public:
    Lease() = default;
    Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    Connection* operator->() { return conn_.get(); }
    Connection& operator*() { return *conn_; }
    Connection* get() { return conn_.get(); }
    // Drop the connection instead of returning it (after changing its session state badly). A
    // transaction's connection that still works is kept: the transaction's end closes it.
    void Discard();

private:
    void Release();
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
};

// A bounded pool that opens connections lazily, safe for use from every thread.
class Pool {
public:
    explicit Pool(std::string conninfo, int max_open = 64);
    ~Pool();

    // An idle connection is pinged before it is handed out once it sat idle this long.
    static constexpr std::chrono::seconds kPingAfterIdle{2};

    Result<Lease> Acquire();

    // Convenience: each borrows a connection for one statement.
    Result<Rows> Exec(std::string_view sql, const Params& params = {});
    Result<Rows> QueryRow(std::string_view sql, const Params& params = {});
    Result<int64_t> CopyText(std::string_view copy_sql, std::string_view data);

    const std::string& conninfo() const { return conninfo_; }
    int open_count() const;
    // Connections lent out right now, and how many acquires had to wait for one.
    int in_use_count() const;
    uint64_t wait_count() const;

private:
    friend class Lease;
    void Return(std::unique_ptr<Connection> c);

    friend class Transaction;
    // A pool of exactly `only`: it never opens another connection, and keeps `only` when it comes
    // back inside a transaction.
    explicit Pool(std::unique_ptr<Connection> only);

    std::string conninfo_;
    int max_open_;
    bool pinned_ = false;
    mutable std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
    uint64_t waits_ = 0;
};

// A transaction on a connection of its own, opened from `from`'s connection string. Its pool()
// runs every statement on that connection, so code written against a pool can run inside the
// transaction. Rolled back unless committed.
class Transaction {
public:
    static Result<std::unique_ptr<Transaction>> Begin(const Pool& from,
                                                      const std::string& application_name);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Pool& pool() { return *pool_; }
    Error Commit();
    // The transaction's connection was lost (the server closed it or it failed): what it did is
    // rolled back, or, when the answer to COMMIT was lost, perhaps committed.
    bool Lost();

private:
    Transaction() = default;
    std::unique_ptr<Pool> pool_;
    bool open_ = false;
};

// A connection string with application_name set (later keywords win in libpq).
std::string WithApplicationName(const std::string& conninfo, const std::string& name);

// COPY text format: appends one field, escaped; nullopt is written as \N.
void AppendCopyField(std::string& out, std::string_view v);
void AppendCopyNull(std::string& out);
// Writes `v` escaped for COPY text at `dst`, which must have room for 2 * v.size() bytes (every
// byte escaped); returns the end of what it wrote. For lines of many fields written into room
// reserved once.
char* WriteCopyField(char* dst, std::string_view v);
// An optional text column: empty text is written as NULL.
void AppendCopyTextOrNull(std::string& out, std::string_view v);

// Quotes an identifier as PostgreSQL does ("a""b").
std::string QuoteIdent(std::string_view name);
// Quotes a text literal ('it''s').
std::string QuoteLiteral(std::string_view v);

}  // namespace db
