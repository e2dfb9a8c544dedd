/*
 * Turns a declared column list into the SQL that creates, fills and drops an import's staging
 * table, and merges staged rows into a book. The table name is derived from the import id alone,
 * so separate calls reach the same table without passing state. The book merge runs on two
 * sessions in turn: the first removes known keys, counts the rest and reserves ids, the second
 * inserts. Its first failing step ends the merge and returns that step's error.
 */
#include "imports/staging.h"

#include <fmt/format.h>

#include "imports/merge_session.h"

namespace imports {

std::string StagingTable::Name(int64_t import_id) const {
    return service::StagingTablePrefix(kind_) + std::to_string(import_id);
}

// The separator depends on whether anything has been written, not on the index, so a list starting
// at column 1 has no leading comma. A `from` at or past the end gives an empty string.
std::string StagingTable::ColumnList(size_t from) const {
    std::string out;
    for (size_t i = from; i < columns_.size(); ++i) {
        if (!out.empty()) out += ", ";
        out += columns_[i].name;
    }
    return out;
}

std::string StagingTable::CreateStatement(int64_t import_id) const {
    std::string sql = "CREATE UNLOGGED TABLE IF NOT EXISTS " + Name(import_id) + " ( ";
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += columns_[i].name;
        sql += ' ';
        sql += columns_[i].type;
    }
    sql += " )";
    return sql;
}

base::Error StagingTable::Create(db::Pool& db, int64_t import_id) const {
    auto r = db.Exec(CreateStatement(import_id));
    return r.ok() ? base::Error() : r.error();
}

std::string StagingTable::CopyStatement(int64_t import_id) const {
    return fmt::format("COPY {} ({}) FROM STDIN", Name(import_id), ColumnList());
}

void StagingTable::Drop(db::Pool& db, int64_t import_id) const {
    db.Exec("DROP table IF EXISTS " + Name(import_id));
}

base::Result<BookMoveResult> MoveIntoBook(db::Pool& db, db::Pool& tx, const BookMerge& m,
                                          int64_t import_id, int64_t book_id,
                                          const base::Logger& log) {
    const std::string table = m.staging.Name(import_id);
    auto session = MergeSession::Open(db, table);
    if (!session.ok()) return session.error();
    db::Connection& conn = (*session)->conn();
    // The BETWEEN limits the match to the book's own id range: book 7 covers 7000000000 to
    // 7999999999. The same key in another book therefore does not remove a staged row.
    auto del = conn.Exec(fmt::format("delete from {0} src using {1} tgt where tgt.{2} BETWEEN "
                                     "CAST(1000000000 AS BIGINT) * $1 AND CAST(1000000000 AS "
                                     "BIGINT) * ($1 + 1) - 1 and src.{3} = tgt.{3}",
                                     table, m.target, m.id_column, m.key),
                         {db::P(book_id)});
    if (!del.ok()) return del.error();

    // Counted after the delete, so ids are reserved only for rows that will be inserted.
    auto count = conn.QueryRow("select count(*) from " + table);
    if (!count.ok()) return count.error();
    const int64_t rows = count->Int(0, 0);
    log.Debug(
        fmt::format(fmt::runtime(m.count_log), fmt::arg("rows", rows), fmt::arg("book", book_id)));

    auto range = conn.QueryRow(m.reserve, {db::P(book_id), db::P(rows)});
    if (!range.ok()) return range.error();
    BookMoveResult out;
    out.min_id = range->Int(0, 0);
    if (range->columns() > 1) out.max_id = range->Int(0, 1);
    if (m.reserved_log != nullptr)
        log.Debug(fmt::format(fmt::runtime(m.reserved_log), fmt::arg("min", out.min_id)));

    // Ids are handed out in key order (the row order is open), so the key index and the id
    // index both grow at their right edge.
    const std::string columns = m.staging.ColumnList(m.staged_book_id ? 1 : 0);
    // Ends the first session before the second opens on the same table. `conn` refers into the
    // first session and must not be used from here on.
    session->reset();
    auto merge = MergeSession::Open(tx, table);
    if (!merge.ok()) return merge.error();
    // row_number() starts at 1, hence the minus 1: with min_id 7000000101, three rows get
    // 7000000101 to 7000000103.
    auto ins = (*merge)->conn().Exec(
        fmt::format("INSERT INTO {0} ( {1}, {2}, {3} ) SELECT $1::bigint - 1 + "
                    "row_number() over (ORDER BY {4}), $2, {3} FROM {5}",
                    m.target, m.id_column, m.book_column, columns, m.key, table),
        {db::P(out.min_id), db::P(book_id)});
    if (!ins.ok()) return ins.error();
    out.inserted = ins->Affected();
    return out;
}

}  // namespace imports
