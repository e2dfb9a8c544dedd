#include "sources/cell_row.h"

#include <ostream>
#include <utility>

namespace sources {

CellRow::CellRow(std::initializer_list<std::string_view> cells) {
    for (std::string_view c : cells) Append(c);
}

CellRow::CellRow(const Row& cells) { Assign(cells); }

void CellRow::clear() {
    text_.clear();
    cells_.clear();
    filled_ = false;
    checked_.reset();
}

void CellRow::Assign(const Row& cells) {
    clear();
    for (const auto& c : cells) Append(c);
}

void CellRow::Append(std::string_view cell) {
    AddCell(text_.size(), cell.size());
    text_.append(cell);
}

void CellRow::swap(CellRow& other) noexcept {
    text_.swap(other.text_);
    cells_.swap(other.cells_);
    std::swap(filled_, other.filled_);
    std::swap(checked_, other.checked_);
}

bool operator==(const CellRow& a, const CellRow& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool operator==(const CellRow& a, const Row& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void PrintTo(const CellRow& row, std::ostream* os) {
    *os << '{';
    for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) *os << ", ";
        *os << '"' << row[i] << '"';
    }
    *os << '}';
}

}  // namespace sources
