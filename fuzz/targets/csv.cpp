// CSV/text rows: the line split with every kind of delimiter (in place into one buffer, with the
// text check it records, against the split into separate cells), DetectDelimiter, the reader over a
// file (small line caps, previews, counting and rewinding), and the row workers' one-pass text
// check of every row read, against the repair (a valid text repairs to itself) and a search
// for the NUL byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "sources/csv_reader.h"

namespace {

const char* const kDelimiters[] = {",",  ";",        "\t",           " ", "|", "\"",
                                   "\r", "\xc3\xa9", "\xe2\x82\xac", "ab"};

sources::RowText ReferenceRowText(const sources::Row& row) {
    for (const auto& cell : row)
        if (base::ToValidUtf8(cell) != cell) return sources::RowText::kInvalidUtf8;
    for (const auto& cell : row)
        if (cell.find('\0') != std::string::npos) return sources::RowText::kNulByte;
    return sources::RowText::kValid;
}

// The split into separate cells, one std::string each, found with find(): the reference the
// in-place split is held to.
sources::Row ReferenceSplit(std::string_view line, std::string_view delimiter) {
    sources::Row out;
    size_t pos = 0;
    const size_t len = line.size();
    while (true) {
        std::string& f = out.emplace_back();
        if (pos < len && line[pos] == '"') {
            ++pos;
            bool endOfRecord = true;
            while (true) {
                const size_t q = line.find('"', pos);
                if (q == std::string_view::npos) {
                    f.append(line.substr(pos));
                    pos = len;
                    break;
                }
                f.append(line.substr(pos, q - pos));
                pos = q + 1;
                if (pos < len && line[pos] == '"') {
                    f.push_back('"');
                    ++pos;
                } else if (line.substr(pos, delimiter.size()) == delimiter) {
                    pos += delimiter.size();
                    endOfRecord = false;
                    break;
                } else if (pos >= len) {
                    break;
                } else {
                    f.push_back('"');
                }
            }
            if (endOfRecord) break;
        } else {
            const size_t d = line.find(delimiter, pos);
            if (d == std::string_view::npos) {
                f.append(line.substr(pos));
                break;
            }
            f.append(line.substr(pos, d - pos));
            pos = d + delimiter.size();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::UseScratchSettings();
    const uint8_t mode = fuzzsupport::TakeByte(data, size);
    const std::string delimiter = kDelimiters[mode % std::size(kDelimiters)];
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= input.size()) {
        size_t nl = input.find('\n', start);
        if (nl == std::string_view::npos) nl = input.size();
        lines.emplace_back(input.substr(start, nl - start));
        start = nl + 1;
    }
    sources::Row row;
    sources::CellRow cells;
    for (const auto& line : lines) {
        const bool split = sources::SplitCsvLine(line, delimiter, row).ok();
        if (split && row.empty()) __builtin_trap();  // a record has at least one field
        // The in-place split gives the same cells, and the check it records is the cells' own.
        cells.Text() = line;
        if (sources::SplitCells(cells, delimiter).ok() != split) __builtin_trap();
        if (!split) continue;
        if (row != ReferenceSplit(line, delimiter)) __builtin_trap();
        if (!(cells == row)) __builtin_trap();
        if (auto checked = cells.Checked())
            if (*checked != ReferenceRowText(row)) __builtin_trap();
        if (sources::CheckRowText(cells) != ReferenceRowText(row)) __builtin_trap();
    }
    const std::string guess = sources::DetectDelimiter(lines);
    if (guess.size() != 1) __builtin_trap();

    const int fd = ::memfd_create("csv", 0);
    if (fd < 0) return 0;
    if (!input.empty() &&
        ::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ::close(fd);
        return 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return 0;
    }
    // A cap of 1 .. 241 bytes: many lines are too long.
    sources::CsvReader reader(f, "fuzz", static_cast<size_t>(1 + (mode >> 4) * 16));
    reader.SetDelimiterFrom(delimiter);
    size_t rows = 0;
    while (reader.Next(row)) {
        if (!reader.RowError().ok()) {
            if (!row.empty()) __builtin_trap();  // a dropped line has no cells
        } else {
            for (const auto& cell : row)
                if (cell.size() > reader.MaxLineBytes) __builtin_trap();
            if (sources::CheckRowText(row) != ReferenceRowText(row)) __builtin_trap();
        }
        ++rows;
    }
    // A delimiter that cannot separate fields stops reading at the first line with text, with a
    // read error; the checks below are for delimiters that work.
    if (reader.Delimiter == "\"" || reader.Delimiter == "\r") return 0;
    if (!reader.ReadError().ok()) __builtin_trap();  // a memory file never fails to read
    if (rows > lines.size()) __builtin_trap();
    const auto preview = reader.PreviewRows(1 + mode % 7);
    if (preview.text.size() > input.size()) __builtin_trap();
    if (reader.Size(-1) != static_cast<int64_t>(rows)) __builtin_trap();
    reader.Reset();
    if (!lines.empty() && !lines.front().empty() && !reader.Next(row)) __builtin_trap();
    return 0;
}
