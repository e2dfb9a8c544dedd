#pragma once
// The row source contract shared by every kind of import input (pasted text, CSV/text files,
// XLSX and XLS workbooks, rows selected from the platform's tables), the column mapping and
// file identity that wrap file sources, the names of staged upload files, and the small row
// helpers the importers use.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace db {
class Rows;
}

namespace sources {

// One row: a list of text cells.
using Row = std::vector<std::string>;

// Column role name (such as "phone_number") to column index counted from 0.
using Mapping = std::map<std::string, int>;

// The error text of Line() when there is no current row.
inline constexpr const char* kEmptyLine = "empty line";

// A first look at a source; each kind of source fills its own part.
struct SPreview {
    std::string text;                        // text sources: the first raw lines with line ends
    std::vector<Row> rows;                   // database sources: the first rows
    std::map<int, std::vector<Row>> sheets;  // workbooks: sheet position -> first rows
    std::vector<std::string> sheetNames;     // workbooks: sheet names in workbook order
    int64_t count = 0;                       // phone book sources: rows the selection matches
};

// The row source contract.
class ILineReader {
public:
    virtual ~ILineReader() = default;

    // Releases what the source holds (a database result set); file readers do nothing.
    virtual void Close() = 0;
    // Display name of the source.
    virtual std::string GetName() const = 0;
    // The phone book the rows belong to; 0 for files and text.
    virtual int64_t GetPhoneBookId() const = 0;
    // Name under which a campaign records the source.
    virtual std::string GetSourceName() const = 0;
    // The current row, or the error "empty line" when there is none.
    virtual base::Result<Row> Line() = 0;
    // Moves to the next row; false at the end and after a read failure.
    virtual bool Next() = 0;
    // Why the last Next() returned false when it was not the real end of the rows (a failed
    // fetch, a truncated or corrupt file, a read error); no error at the real end. A caller that
    // sees Next() return false must check this before it treats the rows as complete.
    virtual base::Error ReadError() const { return {}; }
    virtual SPreview Preview(int n) = 0;
    // Rewinds, so that the next Next() reads the first row again.
    virtual void Reset() = 0;
    // The workbook's sheet names; empty for other sources.
    virtual std::vector<std::string> Sheets() = 0;
    // The number of rows (see each reader; -1 counts all).
    virtual int64_t Size(int64_t n) = 0;
};

// A row source with a column mapping, a file identity and clean-up.
class IMappedReader : public ILineReader {
public:
    virtual void CleanUp() = 0;
    virtual std::string GetFileId() const = 0;
    virtual std::string GetFileType() const = 0;
    virtual std::string GetFsFileId() const = 0;
    virtual const Mapping& GetMapping() const = 0;
    virtual bool HasFile() const = 0;
    virtual bool HasMapping() const = 0;
    virtual void SetFileId(const std::string& id) = 0;
    virtual void SetFileType(const std::string& type) = 0;
    virtual void SetFsFileId(const std::string& id) = 0;
    virtual void SetMapping(const Mapping& m) = 0;
};

// The column mapping holder; absent until set.
struct SMapping {
    std::optional<Mapping> mapping;

    bool HasMapping() const { return mapping.has_value(); }
    // The mapping, or an empty one when none is set.
    const Mapping& GetMapping() const;
    void SetMapping(const Mapping& m) { mapping = m; }
};

// The file identity of a source.
struct SFile {
    std::string fileId;    // id handed to callers; empty for sources that are not uploaded files
    std::string fsFileId;  // file name inside the upload directory that CleanUp deletes
    std::string fileType;  // "csv" for text files, "excel" for workbooks

    bool HasFile() const { return !fileId.empty(); }
    // Sets both fileId and fsFileId.
    void SetFileId(const std::string& id) {
        fileId = id;
        fsFileId = id;
    }
    void SetFsFileId(const std::string& id) { fsFileId = id; }
    void SetFileType(const std::string& type) { fileType = type; }
    const std::string& GetFileId() const { return fileId; }
    const std::string& GetFsFileId() const { return fsFileId; }
    const std::string& GetFileType() const { return fileType; }

    // Deletes the staged file IMPORT_UPLOAD_DIR/fsFileId when there is one and it exists.
    void CleanUp() const;
};

// The wrapper that gives a file or text reader a mapping and a file identity.
class SMappingReader final : public IMappedReader {
public:
    explicit SMappingReader(std::unique_ptr<ILineReader> reader) : Reader(std::move(reader)) {}

    void Close() override { Reader->Close(); }
    std::string GetName() const override { return Reader->GetName(); }
    int64_t GetPhoneBookId() const override { return Reader->GetPhoneBookId(); }
    std::string GetSourceName() const override { return Reader->GetSourceName(); }
    base::Result<Row> Line() override { return Reader->Line(); }
    bool Next() override { return Reader->Next(); }
    base::Error ReadError() const override { return Reader->ReadError(); }
    SPreview Preview(int n) override { return Reader->Preview(n); }
    void Reset() override { Reader->Reset(); }
    std::vector<std::string> Sheets() override { return Reader->Sheets(); }
    int64_t Size(int64_t n) override { return Reader->Size(n); }

    void CleanUp() override { file.CleanUp(); }
    std::string GetFileId() const override { return file.GetFileId(); }
    std::string GetFileType() const override { return file.GetFileType(); }
    std::string GetFsFileId() const override { return file.GetFsFileId(); }
    const Mapping& GetMapping() const override { return mapping.GetMapping(); }
    bool HasFile() const override { return file.HasFile(); }
    bool HasMapping() const override { return mapping.HasMapping(); }
    void SetFileId(const std::string& id) override { file.SetFileId(id); }
    void SetFileType(const std::string& type) override { file.SetFileType(type); }
    void SetFsFileId(const std::string& id) override { file.SetFsFileId(id); }
    void SetMapping(const Mapping& m) override { mapping.SetMapping(m); }

    ILineReader& reader() { return *Reader; }

    SMapping mapping;
    SFile file;
    std::unique_ptr<ILineReader> Reader;
};

// A new staged file id "upload_<random uuid>.<extension>".
std::string GenerateImportFileId(std::string_view extension);
// IMPORT_UPLOAD_DIR joined with the id.
std::string GetImportFilePath(std::string_view id);

// True when every cell is valid UTF-8.
bool CheckValidLine(const Row& row);
// True when the row has no cells or every cell is the empty text.
bool LineIsEmpty(const Row& row);
// The cell at `index` as a decimal integer; nothing when outside the row or empty; 0 when the
// cell is not a decimal integer.
std::optional<int64_t> LineGetIntPtr(const Row& row, int64_t index);

// The text form of a value fetched from the database (libpq text format): integers in decimal,
// texts unchanged, NULL as the empty text, booleans as true/false, anything else in the
// server's usual text form.
std::string GetStringValue(const std::optional<std::string>& value);
std::string GetStringValue(const db::Rows& rows, int row, int col);

}  // namespace sources
