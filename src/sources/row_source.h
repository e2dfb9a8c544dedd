#pragma once
// The row source contract shared by every kind of import input (pasted text, CSV/text files,
// XLSX and XLS workbooks, rows selected from the platform's tables), what is known about a
// source besides its rows (name, file, mapping), and the small row helpers the importers use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sources/cell_row.h"

namespace db {
class Rows;
}

namespace sources {

// Column role name (such as "phone_number") to column index counted from 0.
using Mapping = std::map<std::string, int>;

// A first look at a source; each kind of source fills its own part.
struct Preview {
    std::string text;                        // text sources: the first raw lines with line ends
    std::vector<Row> rows;                   // database sources: the first rows
    std::map<int, std::vector<Row>> sheets;  // workbooks: sheet position -> first rows
    std::vector<std::string> sheet_names;    // workbooks: sheet names in workbook order
    int64_t count = 0;                       // phone book sources: rows the selection matches
};

// How far the reading of a file source has come, in bytes of the file; -1 where a source
// cannot tell (database sources, workbooks).
struct ReadPosition {
    int64_t read = -1;
    int64_t total = -1;
};

// The rows of an import input, read one at a time into the caller's buffer:
//
//     sources::Row row;
//     while (source.Next(row)) {
//         if (auto dropped = source.RowError()) { ... one error line, go on ... }
//         ... use row ...
//     }
//     if (auto err = source.ReadError()) { ... the rows were not all read ... }
//     source.Close();
//
// Next() false means either the end of the rows or a failure that ends the reading; only
// ReadError() tells them apart, so a caller must check it before it treats the rows as complete.
class RowSource {
public:
    virtual ~RowSource() = default;

    // Reads the next row into `row`, replacing its cells and reusing their storage. False at the
    // end of the rows and after a read failure (`row` is then unspecified).
    virtual bool Next(Row& row) = 0;
    // The same as Next() into a row held in one buffer (the row workers' form). The default
    // reads Next(scratch) and copies its cells; a source that splits lines itself fills `row`
    // directly, and may record its check of the cells' text there.
    virtual bool NextCells(CellRow& row, Row& scratch);
    // Why the row that the last Next() returned could not be delivered (a line past the length
    // cap): the row takes its place in the count with no cells. No error for a row that was read.
    virtual base::Error RowError() const { return {}; }
    // Why the last Next() returned false when it was not the real end of the rows (a failed
    // fetch, a truncated or corrupt file, a read error); no error at the real end.
    virtual base::Error ReadError() const { return {}; }
    // Releases what the source holds (a database result set); file readers do nothing.
    virtual void Close() {}
    // Bytes read so far and the file's size. Safe to call from another thread while Next()
    // runs (progress reports read it).
    virtual ReadPosition Position() const { return {}; }
};

// A row source that can also show its first rows without moving the reading (the upload answer).
class PreviewSource : public RowSource {
public:
    // The first `n` rows or lines, in the part of Preview that the kind of source fills.
    virtual Preview PreviewRows(int n) = 0;
};

// What is known about a source besides its rows, held beside it by its user.
struct SourceInfo {
    std::string name;                // display name
    std::string source_name;         // name under which a campaign records the source
    int64_t phone_book_id = 0;       // the phone book the rows belong to; 0 for files and text
    std::string file_id;             // id handed to callers; empty for sources that are not uploads
    std::string fs_file_id;          // file inside the upload directory that the source reads
    std::string upload_dir;          // the upload directory (IMPORT_UPLOAD_DIR) of fs_file_id
    std::string file_type;           // "csv" for text files, "excel" for workbooks
    std::optional<Mapping> mapping;  // the column mapping the source fixes, if any
};

// The file of the upload folder that the source reads (upload_dir/fs_file_id, which the job of
// its import owns); empty unless both are set, so that nothing relative to the working
// directory is ever named.
std::string StagedFilePath(const SourceInfo& info);

// True when every cell is valid UTF-8 (base::ValidUtf8).
bool CheckValidLine(const Row& row);
// What the row workers check of every row's text before the kind sees it, in one pass over
// each cell (RowText). For a CellRow, the check its reader recorded when there is one.
RowText CheckRowText(const Row& row);
RowText CheckRowText(const CellRow& row);
// True when the row has no cells or every cell is the empty text.
bool LineIsEmpty(const Row& row);
bool LineIsEmpty(const CellRow& row);
// The cell at `index` as a decimal integer; nothing when outside the row or empty; 0 when the
// cell is not a decimal integer.
std::optional<int64_t> LineGetIntPtr(const Row& row, int64_t index);
std::optional<int64_t> LineGetIntPtr(const CellRow& row, int64_t index);

// The text form of a value fetched from the database (libpq text format): integers in decimal,
// texts unchanged, NULL as the empty text, booleans as true/false, anything else in the
// server's usual text form.
std::string GetStringValue(const std::optional<std::string>& value);
std::string GetStringValue(const db::Rows& rows, int row, int col);

}  // namespace sources
