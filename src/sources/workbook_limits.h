#pragma once
// Bounds that both workbook readers hold a workbook to, so that a small hostile file cannot make
// the service hold or produce more than these. A workbook past a bound is refused when it is
// opened (parts read whole at opening) or fails its reading with the bound's text (sheet data).

#include <cstdint>
#include <string>

namespace sources {

struct WorkbookLimits {
    // Uncompressed bytes of one archive entry of an XLSX workbook.
    uint64_t entry_bytes = uint64_t{1} << 30;
    // Uncompressed to compressed size of one archive entry, checked once an entry has given
    // more than ratio_floor_bytes.
    uint64_t compression_ratio = 200;
    uint64_t ratio_floor_bytes = uint64_t{1} << 20;
    // All shared strings of a workbook together, in UTF-8 bytes.
    uint64_t shared_string_bytes = uint64_t{256} << 20;
    // All number format codes of a workbook together, in bytes, and one code.
    uint64_t format_bytes = uint64_t{4} << 20;
    uint64_t format_code_bytes = 4096;
    // One cell's text, in characters (what a spreadsheet cell can hold).
    uint64_t cell_chars = 32767;
    // The cells of one row together, in UTF-8 bytes.
    uint64_t row_bytes = uint64_t{4} << 20;
    // The last row number and the last column number (counting from 1) a sheet may use.
    int64_t rows = 1048576;
    int64_t columns = 16384;
    // Sheets in one workbook.
    int64_t sheets = 4096;
};

// Texts of the errors raised when a bound is passed.
std::string CellTooLongError(uint64_t limit);
std::string RowTooLongError(int64_t row, uint64_t limit);
std::string RowNumberError(int64_t row, int64_t limit);
std::string ColumnNumberError(int64_t column, int64_t limit);
std::string SharedStringsError(uint64_t limit);
std::string FormatsError(uint64_t limit);
std::string SheetCountError(int64_t limit);
std::string EntrySizeError(const std::string& entry, uint64_t limit);
std::string CompressionRatioError(const std::string& entry, uint64_t ratio);

}  // namespace sources
