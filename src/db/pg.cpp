/*
 * Runs PostgreSQL statements through libpq on pooled connections, and builds the parameters,
 * quoted names and COPY text those statements need. A call on the pool leases a connection, runs
 * on it and gives it back when the lease is destroyed; the idle list and the count of open slots
 * are shared between threads under the pool's mutex. A transaction opens a connection of its own
 * and wraps it in a pinned pool of one, so code written against a pool runs inside the transaction
 * unchanged. That pool must hand out the same session until commit or rollback, which is why
 * several checks below treat pinned pools differently.
 */
#include "db/pg.h"

#include <fmt/format.h>
#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/external_wait.h"

namespace db {

Param P(std::string_view v) { return std::string(v); }
// Without this overload a string literal would pick P(bool), because pointer to bool is a standard
// conversion and beats the one to string_view.
Param P(const char* v) { return std::string(v); }
Param P(const std::string& v) { return v; }
Param P(int64_t v) { return std::to_string(v); }
Param P(int v) { return std::to_string(v); }
// The format is the shortest text that reads back as the same double, so 0.1 is sent as 0.1.
Param P(double v) { return fmt::format("{}", v); }
Param P(bool v) { return v ? std::string("true") : std::string("false"); }
Param Null() { return std::nullopt; }
Param TextOrNull(std::string_view v) {
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> Rows::OptText(int row, int col) const {
    if (IsNull(row, col)) return std::nullopt;
    return Text(row, col);
}

int64_t Rows::Int(int row, int col) const { return OptInt(row, col).value_or(0); }

std::optional<int64_t> Rows::OptInt(int row, int col) const {
    if (IsNull(row, col)) return std::nullopt;
    auto s = Get(row, col);
    int64_t v = 0;
    // Parsing stops at the first character that is not a digit, so "12.7" already gives 12 here
    // without an error.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) {
        // numeric/float text: truncate
        return static_cast<int64_t>(std::strtod(std::string(s).c_str(), nullptr));
    }
    return v;
}

double Rows::Double(int row, int col) const {
    if (IsNull(row, col)) return 0;
    return std::strtod(PQgetvalue(res_.get(), row, col), nullptr);
}

bool Rows::Bool(int row, int col) const {
    if (IsNull(row, col)) return false;
    auto s = Get(row, col);
    return s == "t" || s == "true" || s == "1";
}

// The match is case-sensitive, and the first column wins when two share a name; -1 means no such
// column.
int Rows::ColumnIndex(std::string_view name) const {
    for (int c = 0; c < columns(); ++c)
        if (name == PQfname(res_.get(), c)) return c;
    return -1;
}

std::string Rows::CommandStatus() const {
    if (!res_) return "";
    const char* t = PQcmdStatus(res_.get());
    return t ? t : "";
}

int64_t Rows::Affected() const {
    if (!res_) return 0;
    const char* t = PQcmdTuples(res_.get());
    // libpq gives an empty string for commands that have no row count, which reads as 0.
    return (t && *t) ? std::strtoll(t, nullptr, 10) : 0;
}

namespace {

// Waits on `cv` until `ready`; a wait that has to block is a wait outside the thread's work
// (another request's connection must come back first).
template <typename Ready>
void WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Ready ready) {
    // Tested first so that a call that need not block never registers as an external wait. The
    // caller must hold `lk`, since `ready` reads the state it guards.
    if (ready()) return;
    base::ExternalWait waiting;
    cv.wait(lk, ready);
}

// The result of `call` (a libpq call that waits for the server), made as a wait outside the
// thread's work.
template <typename Call>
auto ServerCall(Call call) {
    base::ExternalWait waiting;
    return call();
}

// libpq's connection messages span several indented lines; an error text is one line.
std::string ConnError(PGconn* c) {
    std::string s;
    bool space = false;
    for (const char* p = PQerrorMessage(c); *p != '\0'; ++p) {
        const char ch = *p;
        if (ch == '\n' || ch == '\t' || ch == '\r' || ch == ' ') {
            // A run of blanks is only remembered here and written before the next visible
            // character, so leading and trailing ones vanish: "a:\n\tb\n" becomes "a: b".
            space = !s.empty();
            continue;
        }
        if (space) s += ' ';
        space = false;
        s += ch;
    }
    if (s.empty()) s = "connection to the database lost";
    return s;
}

// Without a primary message the result carries no server report, so the connection's own message
// is used. Call it before PQclear, which frees the fields.
std::string ResultError(PGresult* r, PGconn* c) {
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (primary) {
        return fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", primary, code ? code : "");
    }
    return ConnError(c);
}
}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& conninfo) {
    PGconn* c = ServerCall([&] { return PQconnectdb(conninfo.c_str()); });
    if (!c) return Error("cannot allocate connection");
    // A failed connect still returns an object that must be finished, and its message has to be
    // copied before PQfinish frees it.
    if (PQstatus(c) != CONNECTION_OK) {
        std::string e = ConnError(c);
        PQfinish(c);
        return Error(base::ErrorCode::kUnavailable, e);
    }
    // libpq would otherwise print server notices to stderr.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    return std::unique_ptr<Connection>(new Connection(c));
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

bool Connection::Healthy() const {
    // The session must also be outside a transaction: one left open or failed would leak its state
    // to the next user of the connection.
    return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::Broken() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

// Costs no round trip in the usual case: a zero-timeout poll asks whether the socket has anything
// to read. Input may be the server's closing message or harmless, so it is consumed first and a
// ping then decides.
bool Connection::LooksAlive() {
    if (Broken()) return false;
    pollfd p{};
    p.fd = PQsocket(conn_);
    p.events = POLLIN;
    if (p.fd < 0) return false;
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return true;  // nothing arrived: the usual idle connection
    if (n < 0) return false;
    // An idle session receives nothing unless the server is ending it: read what came.
    if (PQconsumeInput(conn_) == 0 || Broken()) return false;
    return Ping();
}

bool Connection::Ping() {
    if (Broken()) return false;
    PGresult* r = ServerCall([&] { return PQexec(conn_, "SELECT 1"); });
    const bool ok = r != nullptr && PQresultStatus(r) == PGRES_TUPLES_OK;
    if (r) PQclear(r);
    return ok && !Broken();
}

Result<Rows> Connection::Exec(std::string_view sql, const Params& params) {
    std::string q(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    // The pointers refer to the strings in `params`, which must stay alive until the call returns;
    // nullptr sends SQL NULL.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* r = ServerCall([&] {
        // Parameter types are left for the server to infer, and both parameters and results travel
        // as text, which is what the P() and Rows conversions rely on.
        return PQexecParams(conn_, q.c_str(), static_cast<int>(params.size()), nullptr,
                            values.data(), nullptr, nullptr, 0);
    });
    if (!r) return Error(base::ErrorCode::kUnavailable, ConnError(conn_));
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        std::string e = ResultError(r, conn_);
        PQclear(r);
        return Error(PQstatus(conn_) == CONNECTION_BAD ? base::ErrorCode::kUnavailable
                                                       : base::ErrorCode::kInternal,
                     e);
    }
    return Rows(r);
}

// Only an empty result is an error; when several rows match, all of them are returned.
Result<Rows> Connection::QueryRow(std::string_view sql, const Params& params) {
    auto r = Exec(sql, params);
    if (!r.ok()) return r;
    if (r->empty()) return Error(base::ErrorCode::kNotFound, kNoRows);
    return r;
}

// Runs in three steps: start the COPY, let `fill` push data through the sink, then end it and
// collect the server's answer. Returns the number of rows copied.
Result<int64_t> Connection::Copy(std::string_view copy_sql,
                                 const std::function<Error(const CopySink&)>& fill) {
    std::string q(copy_sql);
    PGresult* r = ServerCall([&] { return PQexec(conn_, q.c_str()); });
    if (!r) return Error(base::ErrorCode::kUnavailable, ConnError(conn_));
    if (PQresultStatus(r) != PGRES_COPY_IN) {
        std::string e = ResultError(r, conn_);
        PQclear(r);
        return Error(PQstatus(conn_) == CONNECTION_BAD ? base::ErrorCode::kUnavailable
                                                       : base::ErrorCode::kInternal,
                     e);
    }
    PQclear(r);
    std::string sink_error;
    // The size is passed as an int, so a caller with more data must split it, as CopyText does.
    CopySink sink = [&](std::string_view chunk) -> Error {
        if (chunk.empty()) return {};
        if (PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) != 1) {
            sink_error = ConnError(conn_);
            return Error(sink_error);
        }
        return {};
    };
    Error fill_err = fill(sink);
    // A non-null message makes the server fail the COPY, so a `fill` that stops halfway leaves no
    // rows behind. The pointer borrows from `fill_err`, which outlives its use.
    const char* abort_msg = !fill_err.ok() ? fill_err.text().c_str() : nullptr;
    base::ExternalWait waiting;  // the server's answer to the end of the data
    if (PQputCopyEnd(conn_, abort_msg) != 1)
        return Error(base::ErrorCode::kUnavailable, ConnError(conn_));
    int64_t copied = 0;
    std::string err;
    // Results must be read until null, or the connection would refuse its next command.
    while (PGresult* res = PQgetResult(conn_)) {
        if (PQresultStatus(res) != PGRES_COMMAND_OK && err.empty())
            err = ResultError(res, conn_);
        else
            copied += std::strtoll(PQcmdTuples(res), nullptr, 10);
        PQclear(res);
    }
    // The error from `fill` comes first, because the server's own error is then just the echo of
    // the abort.
    if (!fill_err.ok()) return fill_err;
    if (!err.empty()) return Error(err);
    return copied;
}

Result<int64_t> Connection::CopyText(std::string_view copy_sql, std::string_view data) {
    return Copy(copy_sql, [&](const CopySink& sink) -> Error {
        // libpq takes at most INT_MAX bytes per call; send in 1 MiB pieces.
        constexpr size_t kChunk = 1 << 20;
        for (size_t off = 0; off < data.size(); off += kChunk) {
            if (auto e = sink(data.substr(off, kChunk)); !e.ok()) return e;
        }
        return {};
    });
}

Lease& Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        // The lease held so far goes back to its pool before the new one is taken over; clearing
        // `o.pool_` keeps the source from returning a connection it no longer has.
        Release();
        pool_ = o.pool_;
        conn_ = std::move(o.conn_);
        o.pool_ = nullptr;
    }
    return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
    // The connection may be null after Discard; it is still reported so that the pool frees its
    // slot.
    if (pool_) pool_->Return(std::move(conn_));
    pool_ = nullptr;
}

Pool::Pool(std::string conninfo, int max_open)
    : conninfo_(std::move(conninfo)), max_open_(max_open) {}

// Starts with the given connection idle and counted as open. A pinned pool never opens another.
Pool::Pool(std::unique_ptr<Connection> only) : max_open_(1), pinned_(true), open_(1) {
    idle_.push_back(std::move(only));
}

Pool::~Pool() = default;

int Pool::open_count() const {
    std::lock_guard lk(mtx_);
    return open_;
}

int Pool::in_use_count() const {
    std::lock_guard lk(mtx_);
    // Slots reserved for a connection still being opened count as in use too.
    return open_ - static_cast<int>(idle_.size());
}

uint64_t Pool::wait_count() const {
    std::lock_guard lk(mtx_);
    return waits_;
}

Result<Lease> Pool::Acquire() {
    for (;;) {
        std::unique_ptr<Connection> idle;
        {
            std::unique_lock lk(mtx_);
            if (pinned_) {
                // Waits for the single connection to come back, so a thread that already holds its
                // lease must not ask for another. `open_` drops to 0 once the connection is
                // returned broken; a replacement would not be in the transaction, so the call
                // fails instead.
                WaitFor(cv_, lk, [&] { return !idle_.empty() || open_ == 0; });
                if (idle_.empty())
                    return Error(base::ErrorCode::kUnavailable,
                                 "the connection of the transaction was lost");
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return Lease(this, std::move(c));
            }
            // Counted once per pass of the loop, so one call can add more than one wait.
            if (idle_.empty() && open_ >= max_open_) ++waits_;
            WaitFor(cv_, lk, [&] { return !idle_.empty() || open_ < max_open_; });
            if (idle_.empty()) {
                ++open_;  // reserve a slot, then connect outside the lock
                break;
            }
            idle = std::move(idle_.back());
            idle_.pop_back();
        }
        // Checked outside the lock: a connection the server ended is dropped, not handed out.
        const bool rested = std::chrono::steady_clock::now() - idle->idle_since >= kPingAfterIdle;
        // A connection idle for at least kPingAfterIdle needs a real round trip as well, since a
        // silent socket does not prove that the other end is still there.
        if (idle->LooksAlive() && (!rested || idle->Ping())) return Lease(this, std::move(idle));
        idle.reset();
        // The slot is given up and the loop starts over, competing with other threads for an idle
        // connection or a free slot.
        std::lock_guard lk(mtx_);
        --open_;
        cv_.notify_one();
    }
    auto c = Connection::Open(conninfo_);
    if (!c.ok()) {
        // The reserved slot must be handed back on failure, or the pool would shrink for good; the
        // notify lets a waiter try it.
        std::lock_guard lk(mtx_);
        --open_;
        cv_.notify_one();
        return c.error();
    }
    return Lease(this, std::move(c).value());
}

void Pool::Return(std::unique_ptr<Connection> c) {
    std::lock_guard lk(mtx_);
    // A pinned connection is normally inside its transaction, so it only has to be unbroken;
    // elsewhere an unfinished transaction makes the connection unfit for reuse.
    if (c && (pinned_ ? !c->Broken() : c->Healthy())) {
        c->idle_since = std::chrono::steady_clock::now();
        idle_.push_back(std::move(c));
    } else {
        --open_;  // broken or discarded: its slot frees up
    }
    // Both outcomes can satisfy a waiter: an idle connection or a free slot.
    cv_.notify_one();
}

Result<Rows> Pool::Exec(std::string_view sql, const Params& params) {
    auto l = Acquire();
    if (!l.ok()) return l.error();
    return l.value()->Exec(sql, params);
}

Result<Rows> Pool::QueryRow(std::string_view sql, const Params& params) {
    auto l = Acquire();
    if (!l.ok()) return l.error();
    return l.value()->QueryRow(sql, params);
}

Result<int64_t> Pool::CopyText(std::string_view copy_sql, std::string_view data) {
    auto l = Acquire();
    if (!l.ok()) return l.error();
    return l.value()->CopyText(copy_sql, data);
}

// Expects `conninfo` in keyword=value form, not as a URI. Quotes and backslashes in the name are
// escaped, so O'Neil gives application_name='O\'Neil'.
std::string WithApplicationName(const std::string& conninfo, const std::string& name) {
    std::string v = "'";
    for (char c : name) {
        if (c == '\'' || c == '\\') v += '\\';
        v += c;
    }
    return conninfo + " application_name=" + v + "'";
}

Result<std::unique_ptr<Transaction>> Transaction::Begin(const Pool& from,
                                                        const std::string& application_name) {
    // This connection is opened beside the source pool and does not count towards its limit.
    auto c = Connection::Open(WithApplicationName(from.conninfo(), application_name));
    if (!c.ok()) return c.error();
    if (auto r = (*c)->Exec("BEGIN"); !r.ok()) return r.error();
    std::unique_ptr<Transaction> t(new Transaction());
    t->pool_.reset(new Pool(std::move(c).value()));
    t->open_ = true;
    return t;
}

Transaction::~Transaction() {
    if (!open_) return;
    // Acquire waits until a lease still in use is returned. A failed rollback is ignored: closing
    // the connection ends the transaction on the server anyway.
    if (auto l = pool_->Acquire(); l.ok()) (void)(*l)->Exec("ROLLBACK");
}

Error Transaction::Commit() {
    if (!open_) return Error("the transaction has ended");
    // Cleared before the attempt, so the destructor sends no ROLLBACK and a second Commit fails,
    // whatever the outcome here.
    open_ = false;
    auto l = pool_->Acquire();
    if (!l.ok()) return l.error();
    auto r = (*l)->Exec("COMMIT");
    if (!r.ok()) return r.error();
    // COMMIT of a transaction that already failed answers ROLLBACK instead of an error.
    if (r->CommandStatus() != "COMMIT") return Error("the transaction was rolled back");
    return {};
}

void Lease::Discard() {
    // A working pinned connection is kept, because closing it would lose the transaction.
    // Otherwise it is closed now, and its slot frees up when the lease is released.
    if (pool_ != nullptr && pool_->pinned_ && conn_ && !conn_->Broken()) return;
    conn_.reset();
}

bool Transaction::Lost() {
    auto l = pool_->Acquire();
    return !l.ok() || (*l)->Broken();
}

namespace {

// Whether one of the eight bytes of `w` must be escaped in COPY text: a byte below 14 (the
// control characters up to '\r') or a backslash. Bytes of 0x80 and above never match.
bool EightBytesNeedEscape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    // Subtracting 14 sets the top bit of smaller bytes: a tab, 0x09, becomes 0xFB, while 'A',
    // 0x41, becomes 0x33. `~w` drops bytes that had the bit already. A borrow can disturb only
    // bytes above a real match, so the yes-or-no answer stays exact.
    const uint64_t below14 = (w - kOnes * 14) & ~w & kHighs;
    // The xor turns a backslash into 0, the one value whose top bit is set by subtracting 1 when
    // it was clear before.
    const uint64_t xb = w ^ (kOnes * static_cast<unsigned char>('\\'));
    const uint64_t backslash = (xb - kOnes) & ~xb & kHighs;
    return (below14 | backslash) != 0;
}

}  // namespace

void AppendCopyField(std::string& out, std::string_view v) {
    // Runs without a character to escape (nearly every field) are appended whole; the leading
    // bytes are checked eight at a time.
    size_t from = 0;
    size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, v.data() + i, 8);
        if (EightBytesNeedEscape(w)) break;
    }
    for (; i < v.size(); ++i) {
        const char ch = v[i];
        if (static_cast<unsigned char>(ch) > '\r' && ch != '\\') continue;  // the usual case
        const char* esc = nullptr;
        switch (ch) {
            case '\\':
                esc = "\\\\";
                break;
            case '\t':
                esc = "\\t";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\r':
                esc = "\\r";
                break;
            default:
                // Other control characters need no escape; `from` stays put, so they are copied
                // with the surrounding run.
                continue;
        }
        // For "a<tab>b" this appends "a", then \t, and moves `from` to 2; the last append adds
        // "b".
        out.append(v.data() + from, i - from);
        out.append(esc, 2);
        from = i + 1;
    }
    out.append(v.data() + from, v.size() - from);
}

// The caller must provide room for twice the length of `v`, the case where all characters are
// escaped. Returns the position after the last byte written and adds no terminator.
char* WriteCopyField(char* dst, std::string_view v) {
    const char* src = v.data();
    const char* const end = src + v.size();
    for (; end - src >= 8; src += 8, dst += 8) {
        uint64_t w = 0;
        std::memcpy(&w, src, 8);
        if (EightBytesNeedEscape(w)) break;
        std::memcpy(dst, &w, 8);
    }
    for (; src < end; ++src) {
        const char ch = *src;
        if (static_cast<unsigned char>(ch) > '\r' && ch != '\\') {  // the usual case
            *dst++ = ch;
            continue;
        }
        char esc = 0;
        switch (ch) {
            case '\\':
                esc = '\\';
                break;
            case '\t':
                esc = 't';
                break;
            case '\n':
                esc = 'n';
                break;
            case '\r':
                esc = 'r';
                break;
            default:
                *dst++ = ch;
                continue;
        }
        *dst++ = '\\';
        *dst++ = esc;
    }
    return dst;
}

// Written unescaped, unlike a field whose text is \N: AppendCopyField doubles its backslash, so
// the two stay distinct.
void AppendCopyNull(std::string& out) { out += "\\N"; }

void AppendCopyTextOrNull(std::string& out, std::string_view v) {
    if (v.empty())
        AppendCopyNull(out);
    else
        AppendCopyField(out, v);
}

std::string QuoteIdent(std::string_view name) {
    std::string s = "\"";
    for (char c : name) {
        // An inner quote is doubled, so a"b becomes "a""b".
        if (c == '"') s += '"';
        s += c;
    }
    s += '"';
    return s;
}

// Backslashes are left alone, which relies on the server's standard_conforming_strings being on.
std::string QuoteLiteral(std::string_view v) {
    std::string s = "'";
    for (char c : v) {
        if (c == '\'') s += '\'';
        s += c;
    }
    s += '\'';
    return s;
}

}  // namespace db
