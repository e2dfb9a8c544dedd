#pragma once
// Rows of one sheet of an XLS (BIFF) workbook read with FreeXL. A row's cells run from its
// first to its last recorded cell; rows inside the sheet's range that hold no cells read as
// empty rows.

#include <memory>
#include <string>
#include <vector>

#include "sources/line_reader.h"

namespace sources {

class XlsReader final : public ILineReader {
public:
    ~XlsReader() override;
    XlsReader(const XlsReader&) = delete;
    XlsReader& operator=(const XlsReader&) = delete;

    void Close() override {}
    std::string GetName() const override { return Name; }
    int64_t GetPhoneBookId() const override { return 0; }
    std::string GetSourceName() const override { return Name; }
    base::Result<Row> Line() override;
    bool Next() override;
    // Rows 0 to n-1 of every sheet.
    SPreview Preview(int n) override;
    void Reset() override { row_ = -1; }
    // "Sheet 0", "Sheet 1", ... (not the stored names).
    std::vector<std::string> Sheets() override;
    // The sheet's row count, whatever `n` is.
    int64_t Size(int64_t n) override;

    int SheetId = 0;
    std::string Name;

private:
    friend base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path);
    XlsReader() = default;

    // Selects sheet `sheet` and returns its row count (0 when it does not exist).
    int64_t Select(int sheet);
    void Load();
    Row ReadRow(int64_t row) const;

    const void* wb_ = nullptr;
    int sheetCount_ = 0;
    int selected_ = -1;  // sheet currently active in FreeXL
    bool loaded_ = false;
    int64_t rows_ = 0;  // rows of the loaded sheet
    int columns_ = 0;   // columns of the active sheet
    int64_t row_ = -1;
};

// Opens the workbook at `path`; the error carries FreeXL's reason.
base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path);

}  // namespace sources
