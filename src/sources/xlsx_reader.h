#pragma once
// Rows of one sheet of an XLSX workbook. The sheet is streamed from the archive through an XML
// parser one row at a time, so only the current row is held besides the shared strings and the
// number formats; cells read as the workbook shows them (shared and inline strings, booleans,
// numbers and dates by the cell's format, formulas as their cached results). The workbook is
// held to the bounds of WorkbookLimits.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/row_source.h"
#include "sources/workbook_limits.h"
#include "uploads/uploads.h"

struct zip;  // libzip's archive

namespace sources {

class XlsxReader final : public PreviewSource {
public:
    // Opens the workbook at `path`; the error carries the reason when it is not a readable
    // XLSX workbook.
    static base::Result<std::unique_ptr<XlsxReader>> Open(const std::string& path,
                                                          std::string name);
    static base::Result<std::unique_ptr<XlsxReader>> Open(const std::string& path, std::string name,
                                                          const WorkbookLimits& limits);
    // The same from a file already open (uploads::OpenStored), which the reader takes over;
    // `path` names it in errors.
    static base::Result<std::unique_ptr<XlsxReader>> Open(uploads::File file,
                                                          const std::string& path, std::string name,
                                                          const WorkbookLimits& limits = {});
    ~XlsxReader() override;

    // The next row: columns from A to the last filled cell. A blank row between filled ones is
    // a row without cells.
    bool Next(Row& row) override;
    // A truncated or corrupt sheet, or one past a bound; nothing at the sheet's real end.
    base::Error ReadError() const override { return read_error_; }
    // The first `n` rows of every sheet (blank rows use up a place but add nothing) and the
    // sheet names (Preview::sheets, Preview::sheet_names).
    Preview PreviewRows(int n) override;

    // Opens a new row iterator on the sheet at SheetId.
    void Reset();
    // The stored sheet names in workbook order.
    std::vector<std::string> Sheets() const;
    // The number of rows: all of them for n == -1, else at most n + 1. Rewinds before and
    // after counting.
    int64_t Size(int64_t n);

    int SheetId = 0;
    std::string Name;

    struct Workbook;
    class SheetRows;

private:
    static base::Result<std::unique_ptr<XlsxReader>> FromZip(struct zip* archive, std::string name,
                                                             const WorkbookLimits& limits);
    XlsxReader() = default;

    std::shared_ptr<Workbook> file_;
    std::unique_ptr<SheetRows> rows_;
    std::optional<Row> columns_;  // the row the sheet iterator hands out
    base::Error read_error_;
};

}  // namespace sources
