#pragma once
// The staging table of an import kind, declared once as a table of columns: its name
// (service::StagingTablePrefix and the import id, e.g. tmp_stop_list_42) and the statements
// that create, fill and drop it.
//
//   constexpr StagingColumn kColumns[] = {{"phone_number", "varchar NOT NULL COLLATE \"C\""}};
//   constexpr StagingTable kStaging{service::kImportStopList, kColumns};
//   kStaging.Create(db, import_id);   // CREATE UNLOGGED TABLE IF NOT EXISTS tmp_stop_list_42 (...)
//   kStaging.CopyStatement(import_id) // COPY tmp_stop_list_42 (phone_number) FROM STDIN
//
// Also the merge shared by the kinds that fill a book (contacts, short links): known entries
// dropped from staging, ids reserved in the book's own range, the rest inserted in key order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "db/pg.h"
#include "service/import_record.h"

namespace imports {

struct StagingColumn {
    const char* name;
    const char* type;  // the column's type and constraints as written in CREATE TABLE
};

class StagingTable {
public:
    constexpr StagingTable(service::ImportType kind, std::span<const StagingColumn> columns)
        : kind_(kind), columns_(columns) {}

    std::span<const StagingColumn> columns() const { return columns_; }
    // "tmp_<kind>_<import id>".
    std::string Name(int64_t import_id) const;
    // The column names separated by ", " (`from`: leave out the first `from` columns).
    std::string ColumnList(size_t from = 0) const;

    // "CREATE UNLOGGED TABLE IF NOT EXISTS <name> ( <column> <type>, ... )".
    std::string CreateStatement(int64_t import_id) const;
    base::Error Create(db::Pool& db, int64_t import_id) const;
    // "COPY <name> (<columns>) FROM STDIN".
    std::string CopyStatement(int64_t import_id) const;
    // "DROP table IF EXISTS <name>"; errors are ignored.
    void Drop(db::Pool& db, int64_t import_id) const;

private:
    service::ImportType kind_;
    std::span<const StagingColumn> columns_;
};

// How a staged book import merges: `key` is the column that must be unique within the book; the
// book id is bound as $2 in the insert.
struct BookMerge {
    const StagingTable& staging;
    bool staged_book_id;       // the staging table's first column is the book id (not inserted)
    const char* target;        // the platform table ("contact")
    const char* id_column;     // its id column ("contact_id")
    const char* key;           // the key column ("phone_number")
    const char* book_column;   // the target's book id column ("phone_book_id")
    const char* reserve;       // the statement reserving ids: ($1 book, $2 rows) -> min [, max]
    const char* count_log;     // debug line after counting: {rows}, {book}
    const char* reserved_log;  // debug line after reserving ({min}), or null
};

struct BookMoveResult {
    int64_t inserted = 0;
    int64_t min_id = 0;
    int64_t max_id = 0;  // when the reserve statement answers it
};

// Deletes the staged keys the book already holds, counts the rest and reserves their ids, each
// committing on its own on `db` (the reservation may create partitions: their lock on the parent
// table would otherwise be held until the merge commits, stopping every other merge into it);
// then inserts them in key order on `tx`, the merge transaction. A merge that does not commit
// leaves its reserved ids unused.
base::Result<BookMoveResult> MoveIntoBook(db::Pool& db, db::Pool& tx, const BookMerge& merge,
                                          int64_t import_id, int64_t book_id,
                                          const base::Logger& log);

}  // namespace imports
