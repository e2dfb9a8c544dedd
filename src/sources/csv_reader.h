#pragma once
// Rows of pasted text and uploaded CSV/text files: one line at a time, split into cells at a
// single delimiter character with lenient quoting. The file is streamed through a fixed buffer;
// a line longer than MaxLineBytes (IMPORT_MAX_LINE_BYTES) is skipped to its end without being
// kept and reads as a row without cells whose RowError() is "line too long", so the import
// records one error line for it and goes on.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/row_source.h"

namespace sources {

// The row error of a line longer than the reader's cap.
inline constexpr const char* kLineTooLong = "line too long";
// The most bytes PreviewRows() returns, whatever the number of lines asked for.
inline constexpr size_t kPreviewMaxBytes = size_t{1} << 20;
// The line cap when none is set.
inline constexpr size_t kDefaultMaxLineBytes = size_t{1} << 20;

// The line cap for a setting of `bytes` (IMPORT_MAX_LINE_BYTES): kDefaultMaxLineBytes for 0 or
// less.
size_t LineCap(int64_t bytes);

class CsvReader final : public PreviewSource {
public:
    // Takes ownership of `file`, which must be readable and seekable. Lines longer than
    // `max_line_bytes` are rows without cells (see RowError).
    CsvReader(std::FILE* file, std::string name, size_t max_line_bytes);
    ~CsvReader() override;
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // Opens the file at `path` for reading; errors carry the file system's message.
    static base::Result<std::unique_ptr<CsvReader>> Open(
        const std::string& path, std::string name, size_t max_line_bytes = kDefaultMaxLineBytes);

    // The next line split into cells; an empty line is a row without cells.
    bool Next(Row& row) override;
    // The same, read into `row`'s buffer and split there. With a delimiter of one ASCII byte
    // other than NUL, the row also carries the check of its cells' text, made in the same pass.
    bool NextCells(CellRow& row, Row& scratch) override;
    // "line too long" for a line past MaxLineBytes.
    base::Error RowError() const override;
    // The failure of the file read that ended the rows; none at the real end of the file.
    base::Error ReadError() const override { return read_error_; }
    // Bytes taken from the file so far (a read buffer at a time) and its size at opening.
    ReadPosition Position() const override;
    // The first `n` raw lines of the file with their line ends (Preview::text), at most
    // kPreviewMaxBytes in all (the last line may be cut); does not move the reading.
    Preview PreviewRows(int n) override;

    // Rewinds, so that the next Next() reads the first line again.
    void Reset();
    // The number of lines: all of them for n == -1, else at most n + 1. Rewinds before and
    // after counting.
    int64_t Size(int64_t n);

    // Sets the delimiter to the last character (UTF-8 code point) of `text`; an empty text
    // leaves the current one.
    void SetDelimiterFrom(std::string_view text);

    // The delimiter character, UTF-8 encoded (one code point).
    std::string Delimiter = ",";
    std::string Name;
    // Longest line kept, without its line end (as constructed).
    size_t MaxLineBytes;

private:
    enum class Got { Line, TooLong, End, Failed };
    // Reads the next raw line into `text` (without "\n" / "\r\n").
    Got ReadRawLine(std::string& text);

    std::FILE* reader_;
    std::vector<char> buf_;  // fixed read buffer
    size_t pos_ = 0;         // next unread byte in buf_
    size_t len_ = 0;         // bytes in buf_
    CellRow cells_;          // Next()'s line and cells
    bool too_long_ = false;  // the current line is past the cap
    base::Error read_error_;
    int64_t size_ = -1;                 // the file's size at opening, -1 when unknown
    std::atomic<int64_t> consumed_{0};  // bytes read from the file, for Position()
};

// Splits one line (without its line end) into `out` with lenient quoting: a field that starts
// with a double quote runs to the matching closing quote (a doubled quote stands for one quote),
// stray quotes are ordinary characters, an unclosed quoted field takes the rest of the line and
// spaces around fields stay. Fails only for a delimiter that cannot separate fields.
base::Error SplitCsvLine(std::string_view line, std::string_view delimiter, Row& out);

// SplitCsvLine on the line held in `row`'s text, in place: the cells point into the text, a
// quoted cell's quotes taken out where it stands. With a delimiter of one ASCII byte other than
// NUL, the same pass checks the text and records in `row` what CheckRowText would find in its
// cells (their bytes are the line's but for quotes and delimiters); with any other delimiter the
// row carries no check. On failure the row has no cells.
base::Error SplitCells(CellRow& row, std::string_view delimiter);

// The last UTF-8 character of `text` (empty for an empty text).
std::string LastCharacter(std::string_view text);

// Guesses the delimiter of text lines: the candidate (space, tab, comma, semicolon, vertical
// bar) whose split parts most often pass phone::IsPhoneNumber; a comma when none do. On equal
// scores the candidate listed first wins.
std::string DetectDelimiter(const std::vector<std::string>& lines);

}  // namespace sources
