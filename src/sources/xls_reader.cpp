#include "sources/xls_reader.h"

#include <fmt/format.h>
#include <freexl.h>

#include "base/log.h"
#include "sources/number_format.h"
#include "sources/utf8.h"

namespace sources {
namespace {

std::string FreeXlError(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND:
            return "file not found";
        case FREEXL_INSUFFICIENT_MEMORY:
            return "insufficient memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
            return "not an XLS workbook";
        case FREEXL_CFBF_READ_ERROR:
            return "read error";
        case FREEXL_CFBF_SEEK_ERROR:
            return "seek error";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "workbook not found";
        case FREEXL_BIFF_INVALID_BOF:
            return "invalid BOF record";
        case FREEXL_BIFF_INVALID_SST:
            return "invalid shared string table";
        case FREEXL_UNSUPPORTED_CHARSET:
            return "unsupported character set";
        case FREEXL_INVALID_CHARACTER:
            return "invalid character";
        case FREEXL_CRAFTED_FILE:
            return "corrupted file";
        default:
            return fmt::format("malformed workbook (code {})", code);
    }
}

}  // namespace

base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path) {
    const void* handle = nullptr;
    const int rc = freexl_open(path.c_str(), &handle);
    if (rc != FREEXL_OK) {
        if (handle) freexl_close(handle);
        return base::Error(fmt::format("xls: {}: {}", path, FreeXlError(rc)));
    }
    unsigned int count = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) count = 0;
    std::unique_ptr<XlsReader> r(new XlsReader());
    r->wb_ = handle;
    r->sheetCount_ = static_cast<int>(count);
    return r;
}

XlsReader::~XlsReader() {
    if (wb_) freexl_close(wb_);
}

int64_t XlsReader::Select(int sheet) {
    columns_ = 0;
    selected_ = -1;
    if (sheet < 0 || sheet >= sheetCount_) return 0;
    if (freexl_select_active_worksheet(wb_, static_cast<unsigned short>(sheet)) != FREEXL_OK)
        return 0;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_worksheet_dimensions(wb_, &rows, &cols) != FREEXL_OK) return 0;
    selected_ = sheet;
    columns_ = cols;
    return rows;
}

void XlsReader::Load() {
    if (loaded_ && selected_ == SheetId) return;
    rows_ = Select(SheetId);
    loaded_ = true;
}

Row XlsReader::ReadRow(int64_t row) const {
    Row cells;
    int first = -1;
    int last = -1;
    std::vector<std::string> texts(static_cast<size_t>(columns_));
    for (int c = 0; c < columns_; ++c) {
        FreeXL_CellValue v;
        if (freexl_get_cell_value(wb_, static_cast<unsigned int>(row),
                                  static_cast<unsigned short>(c), &v) != FREEXL_OK)
            continue;
        std::string text;
        switch (v.type) {
            case FREEXL_CELL_INT:
                text = std::to_string(v.value.int_value);
                break;
            case FREEXL_CELL_DOUBLE:
                text = FormatGeneral(v.value.double_value);
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
                text = v.value.text_value ? v.value.text_value : "";
                MakeValidUtf8(text);
                break;
            default:
                continue;  // no cell recorded here
        }
        if (first < 0) first = c;
        last = c;
        texts[static_cast<size_t>(c)] = std::move(text);
    }
    if (first < 0) return cells;
    cells.reserve(static_cast<size_t>(last - first + 1));
    for (int c = first; c <= last; ++c) cells.push_back(std::move(texts[static_cast<size_t>(c)]));
    return cells;
}

bool XlsReader::Next() {
    Load();
    ++row_;
    return row_ < rows_;
}

base::Result<Row> XlsReader::Line() {
    Load();
    if (row_ < 0 || row_ >= rows_) return base::Error(kEmptyLine);
    return ReadRow(row_);
}

std::vector<std::string> XlsReader::Sheets() {
    std::vector<std::string> names;
    for (int i = 0; i < sheetCount_; ++i) names.push_back(fmt::format("Sheet {}", i));
    return names;
}

int64_t XlsReader::Size(int64_t) {
    Load();
    return rows_;
}

SPreview XlsReader::Preview(int n) {
    SPreview p;
    p.sheetNames = Sheets();
    for (int i = 0; i < sheetCount_; ++i) {
        const int64_t rows = Select(i);
        auto& list = p.sheets[i];
        for (int64_t r = 0; r < n && r < rows; ++r) list.push_back(ReadRow(r));
    }
    loaded_ = false;  // the reading sheet is selected again when next needed
    return p;
}

}  // namespace sources
