#pragma once
// Rows of one sheet of an XLS workbook: BIFF8 (Excel 97 and later), BIFF5/7 (Excel 5 and 95)
// in a compound file, and the single-sheet BIFF2 to BIFF4 files. The sheet's records are read
// as a stream, one row at a time: besides the workbook's shared strings and formats, only the
// current row is held. A row's cells run from its first to its last recorded cell; rows inside
// the sheet's range that hold no cells read as empty rows. Cells read as the workbook shows
// them: numbers and dates by the cell's number format, booleans as TRUE/FALSE, errors as
// #DIV/0! and the like, formulas as their cached results.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sources/row_source.h"
#include "sources/workbook_limits.h"
#include "uploads/uploads.h"

namespace sources {

class XlsReader final : public PreviewSource {
public:
    ~XlsReader() override;
    XlsReader(const XlsReader&) = delete;
    XlsReader& operator=(const XlsReader&) = delete;

    bool Next(Row& row) override;
    // A truncated or corrupt sheet, or one past a bound; nothing at the sheet's real end.
    base::Error ReadError() const override { return read_error_; }
    // Rows 0 to n-1 of every sheet and the sheet names (Preview::sheets, Preview::sheet_names).
    Preview PreviewRows(int n) override;

    // Rewinds, so that the next Next() reads the sheet's first row again.
    void Reset();
    // "Sheet 0", "Sheet 1", ... (not the stored names).
    std::vector<std::string> Sheets() const;
    // The sheet's last row index plus 1.
    int64_t Size() const;

    int SheetId = 0;
    std::string Name;

    struct Workbook;
    class SheetCursor;

private:
    friend base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path,
                                                                 const WorkbookLimits& limits);
    friend base::Result<std::unique_ptr<XlsReader>> NewXlsReader(uploads::File file,
                                                                 const std::string& path,
                                                                 const WorkbookLimits& limits);
    XlsReader() = default;

    bool Load();

    std::shared_ptr<Workbook> wb_;
    std::unique_ptr<SheetCursor> cursor_;
    int cursor_sheet_ = -1;
    int64_t row_ = -1;
    base::Error read_error_;
};

// Opens the workbook at `path`; the error says why it is not a readable XLS workbook
// ("workbook is password protected" for an encrypted one).
base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path,
                                                      const WorkbookLimits& limits);
base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path);
// The same from a file already open (uploads::OpenStored), which the reader takes over; `path`
// names it in errors.
base::Result<std::unique_ptr<XlsReader>> NewXlsReader(uploads::File file, const std::string& path,
                                                      const WorkbookLimits& limits = {});

}  // namespace sources
