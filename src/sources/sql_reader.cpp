#include "sources/sql_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace sources {
namespace {

constexpr const char* kCursor = "import_rows";

// Brings a 64-bit sample size into the int range a statement limit takes; negative values become
// 0, and larger ones the int maximum.
int ClampLimit(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

}  // namespace

db::Value AndFilters(const std::vector<db::Value>& filters) {
    db::ValueList present;
    for (const auto& f : filters)
        if (!db::IsAbsentFilter(f)) present.push_back(f);
    // A null value, not an empty "$and", stands for no filter, so the result can itself be passed
    // on as an absent filter.
    if (present.empty()) return db::Value();
    return db::ValueMap{{"$and", std::move(present)}};
}

// ---------------------------------------------------------------------------------------------
// SqlReader

base::Error SqlReader::Open(db::Pool& pool, const db::Statement& st, int chunk) {
    Close();
    auto params = db::ToParams(st.binds);
    if (!params.ok()) return params.error();
    auto lease = pool.Acquire();
    if (!lease.ok()) return lease.error();
    lease_ = std::move(lease).value();
    // A cursor lives inside a transaction; the transaction only reads.
    if (auto r = lease_->Exec("BEGIN READ ONLY"); !r.ok()) {
        lease_.Discard();
        lease_ = db::Lease();
        return r.error();
    }
    open_ = true;
    auto declared =
        lease_->Exec(fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursor, st.text), *params);
    if (!declared.ok()) {
        Close();
        return declared.error();
    }
    chunk_size_ = std::max(1, chunk);
    exhausted_ = false;
    chunk_ = db::Rows();
    pos_ = -1;
    types.clear();
    rows_mapping.clear();
    return {};
}

base::Error SqlReader::Fetch() {
    auto rows = lease_->Exec(fmt::format("FETCH FORWARD {} FROM {}", chunk_size_, kCursor));
    if (!rows.ok()) return rows.error();
    chunk_ = std::move(rows).value();
    pos_ = 0;
    if (chunk_.size() < chunk_size_) exhausted_ = true;
    if (types.empty()) {
        for (int c = 0; c < chunk_.columns(); ++c) {
            types.push_back(chunk_.ColumnType(c));
            rows_mapping.emplace(chunk_.ColumnName(c), c);
        }
    }
    return {};
}

bool SqlReader::Advance(base::Error& err) {
    if (!open_) return false;
    if (pos_ + 1 < chunk_.size()) {
        ++pos_;
        return true;
    }
    if (exhausted_) {
        Close();
        return false;
    }
    // Fetch() replaces the chunk and sets the position to 0, so on success the new chunk's first
    // row is already the current one.
    if (auto e = Fetch(); !e.ok()) {
        err = e;
        Close();
        return false;
    }
    if (chunk_.empty()) {
        Close();
        return false;
    }
    return true;
}

// Can be called repeatedly: without a lease it only resets the state. The column types and
// positions stay available until the next Open().
void SqlReader::Close() {
    if (lease_.get() != nullptr) {
        // Ends the transaction and with it the cursor; a connection that cannot be brought back
        // to a clean state is not given back to the pool.
        auto r = lease_->Exec("ROLLBACK");
        if (!r.ok() || !lease_->Healthy()) lease_.Discard();
    }
    lease_ = db::Lease();
    open_ = false;
    exhausted_ = false;
    chunk_ = db::Rows();
    pos_ = -1;
}

// ---------------------------------------------------------------------------------------------
// DatabaseReader

base::Result<db::Statement> DatabaseReader::BuildStatement(const std::vector<std::string>& cols,
                                                           int limit, bool sample) {
    db::Value userFilter;
    // A missing or empty filter text leaves userFilter null, and AndFilters() then drops it.
    if (Filter && !Filter->empty()) {
        auto parsed = db::GetMangoFilter(db::Value(*Filter));
        if (!parsed.ok()) return parsed.error();
        // An empty filter object ({}) restricts nothing.
        auto* group = dynamic_cast<const db::SFilterLogical*>(parsed->get());
        if (*parsed && !(group != nullptr && group->GetItems().empty())) {
            auto translated = TranslateFilter(*parsed);
            if (!translated.ok()) return translated.error();
            userFilter = db::Value(*translated);
        }
    }
    auto src = Select();
    if (!src.ok()) return src.error();
    db::Value filter = AndFilters({src->restriction, userFilter});
    db::Value sort;
    // A sample is a random order cut off by a limit, and an explicit limit wins over the sample
    // size. With Random = 500, Next() passes 0 and gets 500 rows, while a preview of 30 gets 30
    // random rows. The count passes sample = false, since it must neither be sorted nor cut.
    if (sample && Random > 0) {
        sort = db::ValueList{db::Value(db::NewRaw("random()"))};
        if (limit <= 0) limit = ClampLimit(Random);
    }
    return db::PGMakeSelect(cols, src->table, filter, sort, limit, 0);
}

base::Result<db::Statement> DatabaseReader::MakeStatement(int limit) {
    return BuildStatement(columns, limit, true);
}

base::Result<db::Statement> DatabaseReader::MakeCountStatement() {
    return BuildStatement({"count(*)"}, 0, false);
}

void DatabaseReader::LogQuery(const db::Statement& st) const {
    const char* format = QueryLogFormat();
    if (*format == '\0') return;
    base::Log().Debug(fmt::format(fmt::runtime(format), st.text, db::FormatValues(st.binds)));
}

bool DatabaseReader::Fail(const base::Error& err) {
    base::Log().With("source", info.name).Error(err.text());
    read_error_ = base::Error(
        fmt::format("cannot read {}: {}", info.name.empty() ? "the rows" : info.name, err.text()));
    done_ = true;
    return false;
}

bool DatabaseReader::Next(Row& row) {
    row_error_ = base::Error();
    if (done_) return false;
    if (!sql.IsOpen()) {
        auto st = MakeStatement(0);
        if (!st.ok()) return Fail(st.error());
        LogQuery(*st);
        if (auto err = sql.Open(*pool_, *st); !err.ok()) return Fail(err);
    }
    base::Error err;
    if (sql.Advance(err)) {
        if (sql.current() == 0) PrepareRows(sql.rows());
        if (auto bad = ConvertRow(sql.rows(), sql.current(), row); !bad.ok()) {
            row.clear();
            row_error_ = bad;
        }
        return true;
    }
    // A fetch that failed is not the end of the rows.
    if (!err.ok()) return Fail(err);
    done_ = true;
    return false;
}

void DatabaseReader::Reset() {
    sql.Close();
    done_ = false;
    read_error_ = base::Error();
    row_error_ = base::Error();
}

int64_t DatabaseReader::Size() {
    auto st = MakeCountStatement();
    if (!st.ok()) return 0;
    auto params = db::ToParams(st->binds);
    if (!params.ok()) return 0;
    auto rows = pool_->QueryRow(st->text, *params);
    if (!rows.ok()) return 0;
    return rows->Int(0, 0);
}

Preview DatabaseReader::PreviewRows(int n) {
    Preview out;
    auto st = MakeStatement(n);
    if (!st.ok()) {
        base::Log().With("source", info.name).Error(st.error().text());
        return out;
    }
    LogQuery(*st);
    auto params = db::ToParams(st->binds);
    if (!params.ok()) {
        base::Log().With("source", info.name).Error(params.error().text());
        return out;
    }
    // Runs outside the cursor. With a random sample this is a separate draw, so the preview rows
    // need not be those that Next() delivers.
    auto rows = pool_->Exec(st->text, *params);
    if (!rows.ok()) {
        base::Log().With("source", info.name).Error(rows.error().text());
        return out;
    }
    PrepareRows(*rows);
    Row row;
    // Rows that fail to convert are left out, so the preview can hold fewer than n rows.
    for (int r = 0; r < rows->size(); ++r)
        if (ConvertRow(*rows, r, row).ok()) out.rows.push_back(row);
    out.count = PreviewCount();
    return out;
}

}  // namespace sources
