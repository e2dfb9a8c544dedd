/*
 * Builds the error texts for workbooks that go past a bound, as plain formatting with no state.
 * The bound comes in as an argument, so a text shows the limit in force for that workbook and not
 * the default.
 */
#include "sources/workbook_limits.h"

#include <fmt/format.h>

namespace sources {

std::string CellTooLongError(uint64_t limit) {
    return fmt::format("a cell holds more than {} characters", limit);
}

// `row` is printed as given and counts from 1, so a caller holding a zero-based row adds one
// first: index 9 is passed as 10.
std::string RowTooLongError(int64_t row, uint64_t limit) {
    return fmt::format("row {} holds more than {} bytes", row, limit);
}

std::string RowNumberError(int64_t row, int64_t limit) {
    return fmt::format("row number {} is past the last row {}", row, limit);
}

std::string ColumnNumberError(int64_t column, int64_t limit) {
    return fmt::format("column number {} is past the last column {}", column, limit);
}

std::string SharedStringsError(uint64_t limit) {
    return fmt::format("shared strings take more than {} bytes", limit);
}

std::string FormatsError(uint64_t limit) {
    return fmt::format("number formats take more than {} bytes", limit);
}

std::string SheetCountError(int64_t limit) {
    return fmt::format("workbook has more than {} sheets", limit);
}

std::string EntrySizeError(const std::string& entry, uint64_t limit) {
    return fmt::format("workbook part {} is larger than {} bytes", entry, limit);
}

std::string CompressionRatioError(const std::string& entry, uint64_t ratio) {
    return fmt::format("workbook part {} is compressed more than {} to 1", entry, ratio);
}

}  // namespace sources
