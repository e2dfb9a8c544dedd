#pragma once
// Row sources backed by the platform's tables (phone books, campaign messages, number-lookup
// task rows). Each builds one SELECT from its id, the caller's optional Mango filter and an
// optional random sample size, and hands the result rows out as text cells.
//
// Reading for an import streams: the statement runs behind a server-side cursor on a
// connection leased from the pool for the life of the result set, and rows are fetched in
// chunks, so a phone book of millions of contacts is never held in memory at once.
//
//     auto reader = sources::NewPhoneBookReader(12, pool);
//     reader->Filter = R"({"clicked": "48h"})";
//     sources::Row row;
//     while (reader->Next(row)) { ... }
//     if (auto err = reader->ReadError()) { ... }
//     reader->Close();

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/mango.h"
#include "db/pg.h"
#include "db/sql_format.h"
#include "sources/row_source.h"

namespace sources {

// {"$and": [the present filters in order]}, or null when none is present (absent filters are
// null values and nullptr items).
db::Value AndFilters(const std::vector<db::Value>& filters);

// A result set read in chunks through a server-side cursor. The connection stays leased (inside
// a read-only transaction) until the rows are exhausted or Close() is called.
class SqlReader {
public:
    SqlReader() = default;
    ~SqlReader() { Close(); }
    SqlReader(const SqlReader&) = delete;
    SqlReader& operator=(const SqlReader&) = delete;

    // Opens the cursor for `st` on a connection of `pool`. Rows are fetched `chunk` at a time.
    base::Error Open(db::Pool& pool, const db::Statement& st, int chunk = kDefaultChunk);
    bool IsOpen() const { return open_; }
    // Moves to the next row, fetching the next chunk when the current one is used up. False at
    // the end (the cursor is then closed) and on a failed fetch (reported through `err`).
    bool Advance(base::Error& err);
    // The chunk holding the current row and the row's index in it.
    const db::Rows& rows() const { return chunk_; }
    int current() const { return pos_; }
    bool HasRow() const { return open_ && pos_ >= 0 && pos_ < chunk_.size(); }
    // Ends the transaction and gives the connection back.
    void Close();

    // The result's column types and positions by column name (set once the first chunk came).
    std::vector<Oid> types;
    std::map<std::string, int> rows_mapping;

    static constexpr int kDefaultChunk = 10000;

private:
    base::Error Fetch();

    db::Lease lease_;
    bool open_ = false;
    bool exhausted_ = false;  // the last fetch returned fewer rows than asked
    int chunk_size_ = kDefaultChunk;
    db::Rows chunk_;
    int pos_ = -1;
};

// What a source reads: the FROM text and the restriction that always applies (null for none).
struct SelectFrom {
    std::string table;
    db::Value restriction;
};

// The part shared by the three database sources: the statement built from table, filter and
// sample size; streaming for Next; Size and PreviewRows; the fixed mapping and no file.
class DatabaseReader : public PreviewSource {
public:
    explicit DatabaseReader(db::Pool& pool) : pool_(&pool) {}

    // False at the end of the rows and when the statement cannot be built or run or a fetch
    // fails; ReadError() tells the two apart.
    bool Next(Row& row) override;
    // A result row that cannot be converted (a campaign message whose placeholders are not
    // an object): the row has no cells.
    base::Error RowError() const override { return row_error_; }
    base::Error ReadError() const override { return read_error_; }
    void Close() override { sql.Close(); }
    // The first `n` rows (Preview::rows) and the kind's count (Preview::count).
    Preview PreviewRows(int n) override;

    // Drops the result set: the next Next() runs the statement again (a new random sample).
    void Reset();
    // The rows the source's table and filter match (count(*), without the sample); 0 when the
    // count cannot be had.
    int64_t Size();

    // The statement of this source: columns, table, restriction and filter, the random sample
    // and the explicit limit (0 for none).
    base::Result<db::Statement> MakeStatement(int limit);
    // The count(*) statement over the same table and filter.
    base::Result<db::Statement> MakeCountStatement();

    int64_t Id = 0;
    std::optional<std::string> Filter;  // the caller's Mango filter text
    int64_t Random = 0;                 // random sample size, 0 for none
    // Name, source name, phone book and the fixed mapping (used to place the cells).
    SourceInfo info;
    std::vector<std::string> columns;
    int row_len = 0;

    SqlReader sql;

protected:
    // The table to read and its fixed restriction.
    virtual base::Result<SelectFrom> Select() = 0;
    // Rewrites the parsed caller filter (phone books translate a few keys).
    virtual base::Result<db::FilterItemPtr> TranslateFilter(db::FilterItemPtr filter) {
        return filter;
    }
    // Called before the rows of a new result (or chunk of it) are converted.
    virtual void PrepareRows(const db::Rows& rows) {}
    // One result row into `row` (replacing its cells).
    virtual base::Error ConvertRow(const db::Rows& rows, int r, Row& row) = 0;
    // The count reported by Preview.
    virtual int64_t PreviewCount() { return 0; }
    // The debug line that shows each statement, with {} for the text and the binds ("" for
    // none).
    virtual const char* QueryLogFormat() const { return ""; }
    void LogQuery(const db::Statement& st) const;

    base::Result<db::Statement> BuildStatement(const std::vector<std::string>& cols, int limit,
                                               bool sample);

    db::Pool* pool_;
    // The rows ran out (or could not be read): Next() stays false until Reset().
    bool done_ = false;

private:
    // Ends reading with a failure: logged, kept for ReadError().
    bool Fail(const base::Error& err);
    base::Error read_error_;
    base::Error row_error_;  // the current row could not be converted
};

}  // namespace sources
