#include "sources/xls_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "sources/xls_format.h"

namespace sources {
using namespace xls;

// ---- reading one sheet ----

class XlsReader::SheetCursor {
public:
    SheetCursor(Workbook& wb, int sheet)
        : wb_(wb),
          start_(wb.sheet_offsets[static_cast<size_t>(sheet)]),
          scan_(wb.Scan(sheet)),
          rs_(wb.stream.get(), wb.size) {}

    // The cells of row `r` (rows are asked for in increasing order). False past the last row
    // and after a failure, which is left in `err`.
    bool ReadRow(int64_t r, Row& out, base::Error& err) {
        if (!failed_.ok()) {
            err = failed_;
            return false;
        }
        if (r > scan_.last_row) {
            if (!scan_.error.ok()) err = failed_ = scan_.error;
            return false;
        }
        std::vector<Cell> cells;
        base::Error e = scan_.ordered ? CollectInOrder(r, cells) : CollectFromWindow(r, cells);
        if (e.ok()) e = Materialise(r, cells, out);
        if (!e.ok()) {
            err = failed_ = e;
            return false;
        }
        return true;
    }

private:
    // Reads on from where the last row ended, up to the first cell of a later row.
    base::Error CollectInOrder(int64_t r, std::vector<Cell>& cells) {
        // The sheet's closing EOF has been read, so there are no more cells to collect.
        if (done_) return {};
        rs_.Seek(pos_ ? pos_ : start_);
        Record rec;
        base::Error err;
        if (!pos_) {  // the sheet's BOF
            if (rs_.Read(rec, err) != RecordStream::Got::Record)
                return !err.ok() ? err : TruncatedError();
        }
        // Substreams nested in the sheet open with their own BOF and close with their own EOF.
        // Cells count only at depth 1, and only the EOF that brings the depth to 0 ends the sheet.
        int depth = 1;
        bool awaiting = false;  // a formula's text result follows in a STRING record
        while (true) {
            const uint64_t at = rs_.Pos();
            const auto got = rs_.Read(rec, err);
            // Running out of records before the sheet's EOF is an error too, not a normal end.
            if (got != RecordStream::Got::Record)
                return got == RecordStream::Got::Error ? err : TruncatedError();
            if (IsBof(rec.type)) {
                ++depth;
                continue;
            }
            if (rec.type == kEof) {
                if (--depth == 0) {
                    done_ = true;
                    return {};
                }
                continue;
            }
            if (depth > 1) continue;
            if (IsValueCell(rec.type)) {
                if (rec.data.size() < 4) return base::Error("malformed cell record");
                const int64_t row = U16(rec.data.data());
                // The record belongs to a later row, so its position is kept and the next call
                // reads it again. With cells only in rows 0 and 5, the calls for rows 1 to 4 each
                // stop here at once with no cells.
                if (row > r) {
                    pos_ = at;
                    return {};
                }
                // Any new cell ends the wait: a formula whose STRING record never came keeps its
                // empty text.
                awaiting = false;
                if (row < r) continue;
                if (auto e = ParseCell(rec, cells, awaiting); !e.ok()) return e;
            } else if ((rec.type == kString || rec.type == kString2) && awaiting) {
                awaiting = false;
                // The waiting formula is the last cell ParseCell appended, hence back().
                if (auto e = ReadString(rec, cells.back().text); !e.ok()) return e;
            }
        }
    }

    // Sheets whose cells are not in row order are read through a window of rows gathered by
    // passes over the whole sheet, kept within a byte budget.
    base::Error CollectFromWindow(int64_t r, std::vector<Cell>& cells) {
        if (r < window_start_ || r >= window_end_) {
            if (auto e = FillWindow(r); !e.ok()) return e;
        }
        auto it = window_.find(r);
        if (it != window_.end()) {
            cells = std::move(it->second);
            window_.erase(it);
        }
        return {};
    }

    base::Error FillWindow(int64_t r) {
        static constexpr int64_t kRows = 4096;
        const uint64_t budget = 4 * wb_.limits.row_bytes;
        window_.clear();
        window_start_ = r;
        window_end_ = r + kRows;
        uint64_t bytes = 0;
        rs_.Seek(start_);
        Record rec;
        base::Error err;
        if (rs_.Read(rec, err) != RecordStream::Got::Record)
            return !err.ok() ? err : TruncatedError();
        int depth = 1;
        bool awaiting = false;
        std::vector<Cell>* awaitingRow = nullptr;
        while (true) {
            const auto got = rs_.Read(rec, err);
            if (got != RecordStream::Got::Record)
                return got == RecordStream::Got::Error ? err : TruncatedError();
            if (IsBof(rec.type)) {
                ++depth;
                continue;
            }
            if (rec.type == kEof) {
                if (--depth == 0) return {};
                continue;
            }
            if (depth > 1) continue;
            if (IsValueCell(rec.type)) {
                awaiting = false;
                if (rec.data.size() < 4) return base::Error("malformed cell record");
                const int64_t row = U16(rec.data.data());
                if (row < window_start_ || row >= window_end_) continue;
                auto& list = window_[row];
                const size_t before = list.size();
                if (auto e = ParseCell(rec, list, awaiting); !e.ok()) return e;
                for (size_t k = before; k < list.size(); ++k)
                    bytes += sizeof(Cell) + list[k].text.size();
                awaitingRow = awaiting ? &list : nullptr;
                // Over budget: give up the highest rows of the window, down to row r alone.
                while (bytes > budget) {
                    auto last = std::prev(window_.end());
                    if (last->first == r)
                        return base::Error(RowTooLongError(r + 1, wb_.limits.row_bytes));
                    for (const auto& c : last->second) bytes -= sizeof(Cell) + c.text.size();
                    if (awaitingRow == &last->second) awaiting = false, awaitingRow = nullptr;
                    window_end_ = last->first;
                    window_.erase(last);
                }
            } else if ((rec.type == kString || rec.type == kString2) && awaiting && awaitingRow) {
                awaiting = false;
                std::string& text = awaitingRow->back().text;
                if (auto e = ReadString(rec, text); !e.ok()) return e;
                bytes += text.size();
            }
        }
    }

    // Appends the cells of one value record; `awaiting` is set for a formula whose text
    // result follows in a STRING record.
    base::Error ParseCell(Record& rec, std::vector<Cell>& cells, bool& awaiting) {
        const uint8_t* d = rec.data.data();
        const size_t len = rec.data.size();
        const bool b2 = wb_.biff == 2;
        const size_t valueAt = b2 ? 7 : 6;  // after row, column and the XF index or attributes
        const auto malformed = [] { return base::Error("malformed cell record"); };
        if (len < valueAt) return malformed();
        Cell c;
        c.col = U16(d + 2);
        // BIFF2 cells carry the format id in the low six bits of an attribute byte; later versions
        // name an XF record that leads to it.
        c.fmt = b2 ? static_cast<uint16_t>(d[5] & 0x3F) : wb_.FormatOfXf(U16(d + 4));
        const auto checkColumn = [&](int64_t col) -> base::Error {
            // `col` counts from 0 and the limit from 1: with 16384 columns, 16383 passes and 16384
            // is refused as column 16385.
            if (col >= wb_.limits.columns)
                return base::Error(ColumnNumberError(col + 1, wb_.limits.columns));
            return {};
        };
        if (auto e = checkColumn(c.col); !e.ok()) return e;
        switch (rec.type) {
            case kNumber:
            case kNumber2:
                if (len < valueAt + 8) return malformed();
                c.num = F64(d + valueAt);
                break;
            case kInteger2:
                if (len < valueAt + 2) return malformed();
                c.num = U16(d + valueAt);
                break;
            case kRk:
                if (len < 10) return malformed();
                c.num = RkValue(U32(d + 6));
                break;
            case kMulRk: {
                if (len < 6) return malformed();
                // Row, first column and last column take 6 bytes, and each cell takes 6 more (XF
                // index and RK number). A record of 24 bytes thus holds (24 - 6) / 6 = 3 cells.
                const size_t n = (len - 6) / 6;
                // Checking the last column before the loop covers all the cells of the run, so
                // none is appended when the run goes too far.
                if (auto e = checkColumn(static_cast<int64_t>(c.col) + static_cast<int64_t>(n) - 1);
                    !e.ok())
                    return e;
                for (size_t k = 0; k < n; ++k) {
                    Cell m;
                    m.col = static_cast<uint16_t>(c.col + k);
                    m.fmt = wb_.FormatOfXf(U16(d + 4 + 6 * k));
                    m.num = RkValue(U32(d + 6 + 6 * k));
                    cells.push_back(std::move(m));
                }
                return {};
            }
            case kLabel:
            case kLabel2:
            case kRString: {
                c.kind = Cell::Text;
                if (wb_.biff >= 8) {
                    if (len < 9) return malformed();
                    const uint16_t cch = U16(d + 6);
                    if (auto e = wb_.CheckChars(cch); !e.ok()) return e;
                    const bool wide = d[8] & 1;
                    // The text is cut to what the record really holds, whatever its count claims;
                    // an odd last byte of a wide text is dropped.
                    const size_t avail = (len - 9) / (wide ? 2 : 1);
                    uint32_t pending = 0;
                    if (wide)
                        AppendUtf16(c.text, d + 9, std::min<size_t>(cch, avail), pending);
                    else
                        AppendLatin1(c.text, d + 9, std::min<size_t>(cch, avail));
                    if (pending) base::AppendRune(c.text, 0xFFFD);
                } else {
                    const size_t lenAt = valueAt;
                    const size_t lenBytes = b2 ? 1 : 2;
                    if (len < lenAt + lenBytes) return malformed();
                    // Here the count is in bytes of the code page, stored in one byte in BIFF2 and
                    // in two bytes later.
                    const size_t cch = b2 ? d[lenAt] : U16(d + lenAt);
                    if (auto e = wb_.CheckChars(cch); !e.ok()) return e;
                    const size_t at = lenAt + lenBytes;
                    c.text = wb_.ByteText(d + at, std::min(cch, len - at));
                }
                break;
            }
            case kLabelSst:
                if (len < 10) return malformed();
                c.kind = Cell::Shared;
                c.sst = U32(d + 6);
                break;
            case kBoolErr:
            case kBoolErr2:
                if (len < valueAt + 2) return malformed();
                // The second byte tells the kinds apart: nonzero means the first is an error code,
                // zero means it is a boolean.
                c.kind = d[valueAt + 1] ? Cell::Error : Cell::Bool;
                c.small = d[valueAt];
                break;
            case kFormula:
            case kFormula3:
            case kFormula4: {
                if (len < valueAt + 8) return malformed();
                const uint8_t* v = d + valueAt;
                // As a double, these two top bytes would make a NaN, so the mark cannot be
                // confused with an ordinary number. v[0] then gives the kind of result.
                if (v[6] == 0xFF && v[7] == 0xFF) {
                    switch (v[0]) {
                        case 0:  // text, in the STRING record that follows
                            c.kind = Cell::Text;
                            awaiting = true;
                            break;
                        case 1:
                            c.kind = Cell::Bool;
                            c.small = v[2];
                            break;
                        case 2:
                            c.kind = Cell::Error;
                            c.small = v[2];
                            break;
                        default:  // the empty text
                            c.kind = Cell::Text;
                            break;
                    }
                } else {
                    c.num = F64(v);
                }
                break;
            }
            default:
                return {};
        }
        cells.push_back(std::move(c));
        return {};
    }

    // The text of a STRING record (a formula's cached text result).
    base::Error ReadString(Record& rec, std::string& out) {
        const uint8_t* d = rec.data.data();
        const size_t len = rec.data.size();
        if (wb_.biff >= 8) {
            if (len < 3) return base::Error("malformed string record");
            const uint16_t cch = U16(d);
            if (auto e = wb_.CheckChars(cch); !e.ok()) return e;
            const bool wide = d[2] & 1;
            // A long text may run on into CONTINUE records, which this reads from rs_, leaving the
            // stream after them. If they end early, the characters read so far are kept.
            ContinuedData in(rs_, rec.data);
            in.Skip(3);
            in.Chars(cch, wide, out);
            return {};
        }
        const size_t lenBytes = wb_.biff == 2 ? 1 : 2;
        if (len < lenBytes) return base::Error("malformed string record");
        const size_t cch = lenBytes == 1 ? d[0] : U16(d);
        if (auto e = wb_.CheckChars(cch); !e.ok()) return e;
        out = wb_.ByteText(d + lenBytes, std::min(cch, len - lenBytes));
        return {};
    }

    base::Error Materialise(int64_t r, std::vector<Cell>& cells, Row& out) const {
        out.clear();
        if (cells.empty()) return {};
        std::stable_sort(cells.begin(), cells.end(),
                         [](const Cell& a, const Cell& b) { return a.col < b.col; });
        const uint16_t first = cells.front().col;
        out.resize(static_cast<size_t>(cells.back().col) - first + 1);
        uint64_t bytes = 0;
        for (const Cell& c : cells) {
            std::string text = wb_.CellText(c);
            bytes += text.size();
            if (bytes > wb_.limits.row_bytes)
                return base::Error(RowTooLongError(r + 1, wb_.limits.row_bytes));
            out[static_cast<size_t>(c.col - first)] = std::move(text);
        }
        return {};
    }

    Workbook& wb_;
    uint64_t start_;
    const SheetScan& scan_;
    RecordStream rs_;
    uint64_t pos_ = 0;  // next record of an in-order sheet; 0 before the first row
    bool done_ = false;
    base::Error failed_;
    std::map<int64_t, std::vector<Cell>> window_;
    int64_t window_start_ = 0, window_end_ = 0;
};

// ---- the reader ----

base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path,
                                                      const WorkbookLimits& limits) {
    auto wb = std::make_shared<XlsReader::Workbook>();
    // The limits must be in place before Open, which reads the workbook globals under them.
    wb->limits = limits;
    if (auto err = wb->Open(path); !err.ok()) return err;
    std::unique_ptr<XlsReader> r(new XlsReader());
    r->wb_ = std::move(wb);
    return r;
}

base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path) {
    return NewXlsReader(path, WorkbookLimits{});
}

base::Result<std::unique_ptr<XlsReader>> NewXlsReader(uploads::File file, const std::string& path,
                                                      const WorkbookLimits& limits) {
    auto wb = std::make_shared<XlsReader::Workbook>();
    wb->limits = limits;
    // Ownership of the file passes to the workbook, which needs it for as long as rows are read.
    if (auto err = wb->Open(std::move(file), path); !err.ok()) return err;
    std::unique_ptr<XlsReader> r(new XlsReader());
    r->wb_ = std::move(wb);
    return r;
}

// Defined here because SheetCursor and Workbook are complete types only in the sources, not where
// the class is declared.
XlsReader::~XlsReader() = default;

bool XlsReader::Load() {
    if (SheetId < 0 || SheetId >= static_cast<int>(wb_->sheet_offsets.size())) return false;
    if (!cursor_ || cursor_sheet_ != SheetId) {
        cursor_ = std::make_unique<SheetCursor>(*wb_, SheetId);
        cursor_sheet_ = SheetId;
    }
    return true;
}

bool XlsReader::Next(Row& row) {
    if (!Load()) return false;
    ++row_;
    base::Error err;
    if (!cursor_->ReadRow(row_, row, err)) {
        if (!err.ok() && read_error_.ok()) {
            read_error_ = err;
            base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
        }
        return false;
    }
    return true;
}

void XlsReader::Reset() {
    row_ = -1;
    cursor_.reset();
    read_error_ = {};
}

std::vector<std::string> XlsReader::Sheets() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < wb_->sheet_offsets.size(); ++i)
        names.push_back(fmt::format("Sheet {}", i));
    return names;
}

int64_t XlsReader::Size() const {
    if (SheetId < 0 || SheetId >= static_cast<int>(wb_->sheet_offsets.size())) return 0;
    return wb_->Scan(SheetId).last_row + 1;
}

Preview XlsReader::PreviewRows(int n) {
    Preview p;
    p.sheet_names = Sheets();
    for (int i = 0; i < static_cast<int>(wb_->sheet_offsets.size()); ++i) {
        auto& list = p.sheets[i];
        SheetCursor cursor(*wb_, i);
        Row row;
        base::Error err;
        for (int64_t r = 0; r < n && cursor.ReadRow(r, row, err); ++r) list.push_back(row);
        if (!err.ok()) base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
    }
    return p;
}

}  // namespace sources
