#pragma once
// A row held as one text buffer and the cells' places in it: a CSV line is read into the buffer
// and split there, so that a row costs no allocation per cell once its buffer has grown to its
// lines' size. Rows of other sources are copied in, all cells into the one buffer.
//
//     CellRow row;
//     row.Text() = "a,b";            // a reader fills the buffer
//     row.ClearCells();
//     row.AddCell(0, 1);             // "a": buffer offset and length
//     row.AddCell(2, 1);             // "b"
//     std::string_view b = row[1];   // points into the buffer

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/prefetch.h"

namespace sources {

// One row: a list of text cells.
using Row = std::vector<std::string>;

// What the row workers find in a row's text: a cell that is not valid UTF-8 (kInvalidUtf8 wins
// over a NUL byte elsewhere), else a cell holding a NUL byte, which PostgreSQL text cannot store.
enum class RowText { kValid, kInvalidUtf8, kNulByte };

class CellRow {
public:
    CellRow() = default;
    // A row of copies of `cells` (for rows made by hand).
    CellRow(std::initializer_list<std::string_view> cells);
    CellRow(const Row& cells);  // NOLINT(google-explicit-constructor): rows convert freely

    size_t size() const { return cells_.size(); }
    bool empty() const { return cells_.empty(); }
    std::string_view operator[](size_t i) const {
        return {text_.data() + cells_[i].offset, cells_[i].size};
    }

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;
        const_iterator(const CellRow* row, size_t i) : row_(row), i_(i) {}
        std::string_view operator*() const { return (*row_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const CellRow* row_;
        size_t i_;
    };
    using iterator = const_iterator;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, cells_.size()}; }

    // No cells and no text (storage is kept); the text check is forgotten.
    void clear();
    // Replaces the row with copies of `cells`; the text check is forgotten.
    void Assign(const Row& cells);
    // Appends a copy of `cell` as the last cell.
    void Append(std::string_view cell);

    // For readers: the buffer the cells point into, filled first, then its cells added.
    std::string& Text() { return text_; }
    const std::string& Text() const { return text_; }
    // Drops the cells, keeps the text.
    void ClearCells() {
        cells_.clear();
        filled_ = false;
    }
    // Adds the cell of `size` bytes at `offset` of the text.
    void AddCell(size_t offset, size_t size) {
        cells_.push_back({offset, size});
        filled_ = filled_ || size != 0;
    }
    // True when a cell holds any text (noted as cells are added, so that the reading loop's
    // check for an empty line does not walk the cells again).
    bool AnyText() const { return filled_; }

    // The reader's check of every cell's text (CheckText of each cell), when it made one while
    // reading; nothing when the row workers must check.
    std::optional<RowText> Checked() const { return checked_; }
    void SetChecked(std::optional<RowText> check) { checked_ = check; }

    // Starts fetching the row's buffers (up to four cache lines of its text and of its cells'
    // places, as far as they held the row) into the cache, for reading or, with `write`, for
    // filling; changes nothing. A row handed from one thread to another arrives in the other
    // core's cache: asking a few rows ahead keeps the row's user from waiting for it.
    void Prefetch(bool write) const {
        const auto fetch = [write](const char* p, size_t bytes) {
            const size_t lines = std::min<size_t>((bytes + 63) / 64, 4);
            for (size_t i = 0; i < std::max<size_t>(lines, 1); ++i) {
                if (write)
                    base::PrefetchForWrite(p + 64 * i);
                else
                    base::PrefetchForRead(p + 64 * i);
            }
        };
        fetch(text_.data(), text_.size());
        fetch(reinterpret_cast<const char*>(cells_.data()), cells_.size() * sizeof(Place));
    }

    void swap(CellRow& other) noexcept;

    friend bool operator==(const CellRow& a, const CellRow& b);
    friend bool operator==(const CellRow& a, const Row& b);

private:
    struct Place {
        size_t offset;
        size_t size;
    };
    std::string text_;
    std::vector<Place> cells_;
    bool filled_ = false;  // a cell holds text
    std::optional<RowText> checked_;
};

// Prints the cells as a list of quoted texts (test failures).
void PrintTo(const CellRow& row, std::ostream* os);

}  // namespace sources
