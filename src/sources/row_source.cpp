#include "sources/row_source.h"

#include <charconv>

#include "base/utf8.h"
#include "db/pg.h"
#include "uploads/uploads.h"

namespace sources {

std::string StagedFilePath(const SourceInfo& info) {
    if (info.fs_file_id.empty() || info.upload_dir.empty()) return {};
    return uploads::FilePath(info.upload_dir, info.fs_file_id);
}

bool CheckValidLine(const Row& row) {
    for (const auto& cell : row)
        if (!base::ValidUtf8(cell)) return false;
    return true;
}

namespace {

template <typename Cells>
RowText CheckCells(const Cells& row) {
    bool nul = false;
    for (std::string_view cell : row) {
        const base::TextCheck c = base::CheckText(cell);
        if (!c.valid_utf8) return RowText::kInvalidUtf8;
        // A NUL does not end the loop, since a later cell may hold invalid UTF-8, which takes
        // precedence in the result.
        nul = nul || c.has_nul;
    }
    return nul ? RowText::kNulByte : RowText::kValid;
}

template <typename Cells>
bool CellsEmpty(const Cells& row) {
    for (std::string_view cell : row)
        if (!cell.empty()) return false;
    return true;
}

template <typename Cells>
std::optional<int64_t> IntCell(const Cells& row, int64_t index) {
    if (index < 0 || index >= static_cast<int64_t>(row.size())) return std::nullopt;
    std::string_view cell = row[static_cast<size_t>(index)];
    if (cell.empty()) return std::nullopt;
    std::string_view digits = cell;
    // from_chars does not accept a leading plus, so it is dropped: "+42" gives 42. A lone "+" is
    // kept and fails to parse, giving 0.
    if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole cell must be consumed: "12a" gives 0, as does a number too large for int64_t.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return v;
}

}  // namespace

bool RowSource::NextCells(CellRow& row, Row& scratch) {
    if (!Next(scratch)) return false;
    row.Assign(scratch);
    return true;
}

RowText CheckRowText(const Row& row) { return CheckCells(row); }

RowText CheckRowText(const CellRow& row) {
    // A check recorded by the reader spares a second pass over the cells.
    if (auto checked = row.Checked()) return *checked;
    return CheckCells(row);
}

bool LineIsEmpty(const Row& row) { return CellsEmpty(row); }

bool LineIsEmpty(const CellRow& row) { return !row.AnyText(); }

std::optional<int64_t> LineGetIntPtr(const Row& row, int64_t index) { return IntCell(row, index); }

std::optional<int64_t> LineGetIntPtr(const CellRow& row, int64_t index) {
    return IntCell(row, index);
}

std::string GetStringValue(const std::optional<std::string>& value) {
    return value.value_or(std::string());
}

std::string GetStringValue(const db::Rows& rows, int row, int col) {
    if (rows.IsNull(row, col)) return {};
    // 16 is PostgreSQL's fixed type OID for bool, whose text form is "t" or "f".
    constexpr Oid kBoolOid = 16;
    if (rows.ColumnType(col) == kBoolOid) return rows.Get(row, col) == "t" ? "true" : "false";
    return rows.Text(row, col);
}

}  // namespace sources
