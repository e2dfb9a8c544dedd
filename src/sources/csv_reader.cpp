#include "sources/csv_reader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utf8.h"
#include "phone/phone_number.h"

namespace sources {
namespace {

bool ValidDelimiter(std::string_view d) {
    return !d.empty() && d != "\"" && d != "\r" && d != "\n";
}

constexpr size_t kReadBuffer = 64 * 1024;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// The high bit set in exactly the bytes of `w` that are zero.
inline uint64_t ZeroBytes(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }

// The index of the first byte in memory order among those flagged by their high bit in `mask`.
inline size_t FirstFlagged(uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<size_t>(std::countr_zero(mask)) / 8;
    else
        return static_cast<size_t>(std::countl_zero(mask)) / 8;
}

// What a pass over a line found in the bytes it went over.
struct LineCheck {
    bool invalid = false;  // a malformed UTF-8 sequence (the bytes after it are not checked)
    bool nul = false;
};

// The index of the first `target` byte (ASCII, not NUL) at or after `i`, line.size() when there
// is none. The bytes before it are checked into `check`: a NUL byte, or a byte that does not
// start a well-formed sequence (decoded against the rest of the line).
size_t ScanTo(std::string_view line, size_t i, char target, LineCheck& check) {
    const size_t n = line.size();
    const char* p = line.data();
    auto find = [&](size_t from) {
        const void* f = std::memchr(p + from, target, n - from);
        return f ? static_cast<size_t>(static_cast<const char*>(f) - p) : n;
    };
    if (check.invalid) return find(i);
    const uint64_t t = kOnes * static_cast<uint8_t>(target);
    while (true) {
        // Eight bytes at a time while none of them is the target, NUL or past ASCII.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, sizeof w);
            const uint64_t look = ZeroBytes(w ^ t) | ZeroBytes(w) | (w & kHigh);
            if (look != 0) {
                i += FirstFlagged(look);
                break;
            }
            i += 8;
        }
        if (i >= n) return n;
        const auto b = static_cast<uint8_t>(p[i]);
        if (b == static_cast<uint8_t>(target)) return i;
        if (b < 0x80) {
            if (b == 0) check.nul = true;
            ++i;
            continue;
        }
        const size_t at = i;
        base::DecodeRune(line, i);
        if (i == at + 1) {
            check.invalid = true;
            return find(i);
        }
    }
}

// The split of `row`'s text in place (see SplitCsvLine). findQuote(pos) and findDelimiter(pos)
// give the next double quote and the next delimiter at or after pos (the text's size when there
// is none); they see only bytes at or after pos, which the split has not moved yet.
template <typename FindQuote, typename FindDelimiter>
void SplitInPlace(CellRow& row, std::string_view delimiter, FindQuote findQuote,
                  FindDelimiter findDelimiter) {
    std::string& text = row.Text();
    char* b = text.data();
    const size_t len = text.size();
    const std::string_view line(b, len);
    size_t pos = 0;
    while (true) {
        if (pos < len && b[pos] == '"') {
            ++pos;
            const size_t start = pos;
            size_t w = pos;  // the unquoted text is written from the cell's start; w <= pos
            bool endOfRecord = true;
            while (true) {
                const size_t q = findQuote(pos);
                if (w != pos) std::memmove(b + w, b + pos, q - pos);
                w += q - pos;
                if (q == len) {  // unclosed: takes the rest of the line
                    pos = len;
                    break;
                }
                pos = q + 1;
                if (pos < len && b[pos] == '"') {  // doubled quote
                    b[w++] = '"';
                    ++pos;
                } else if (line.substr(pos, delimiter.size()) == delimiter) {
                    pos += delimiter.size();
                    endOfRecord = false;
                    break;
                } else if (pos >= len) {
                    break;
                } else {  // stray quote inside a quoted field
                    b[w++] = '"';
                }
            }
            row.AddCell(start, w - start);
            if (endOfRecord) break;
        } else {
            const size_t d = findDelimiter(pos);
            row.AddCell(pos, d - pos);
            if (d == len) break;
            pos = d + delimiter.size();
        }
    }
}

}  // namespace

size_t LineCap(int64_t bytes) {
    return bytes > 0 ? static_cast<size_t>(bytes) : kDefaultMaxLineBytes;
}

CsvReader::CsvReader(std::FILE* file, std::string name, size_t max_line_bytes)
    : Name(std::move(name)), MaxLineBytes(max_line_bytes), reader_(file), buf_(kReadBuffer) {
    struct stat st {};
    if (reader_ && ::fstat(::fileno(reader_), &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
}

ReadPosition CsvReader::Position() const {
    return {consumed_.load(std::memory_order_relaxed), size_};
}

CsvReader::~CsvReader() {
    if (reader_) std::fclose(reader_);
}

base::Result<std::unique_ptr<CsvReader>> CsvReader::Open(const std::string& path, std::string name,
                                                         size_t max_line_bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::string reason = std::strerror(errno);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
        return base::Error(fmt::format("open {}: {}", path, reason));
    }
    return std::make_unique<CsvReader>(f, std::move(name), max_line_bytes);
}

base::Error CsvReader::RowError() const {
    return too_long_ ? base::Error(kLineTooLong) : base::Error();
}

CsvReader::Got CsvReader::ReadRawLine(std::string& text) {
    text.clear();
    bool over = false;  // past the cap: the rest of the line is skipped, not kept
    bool any = false;
    bool ended = false;  // the line ended with "\n"
    // The text's last byte is "\r", read where it came from: the read buffer is in the cache,
    // while `text` may still be on its way from the core that used it last.
    bool cr = false;
    while (true) {
        if (pos_ == len_) {
            errno = 0;
            len_ = std::fread(buf_.data(), 1, buf_.size(), reader_);
            pos_ = 0;
            consumed_.fetch_add(static_cast<int64_t>(len_), std::memory_order_relaxed);
            if (len_ == 0) {
                if (std::ferror(reader_)) {
                    read_error_ = base::Error(
                        fmt::format("read {}: {}", Name, std::strerror(errno ? errno : EIO)));
                    return Got::Failed;
                }
                if (!any) return Got::End;
                break;  // a last line without a line end
            }
        }
        any = true;
        const char* start = buf_.data() + pos_;
        const size_t avail = len_ - pos_;
        const void* nl = std::memchr(start, '\n', avail);
        const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : avail;
        if (!over) {
            // One byte more than the cap may be a "\r" before the "\n".
            if (text.size() + take > MaxLineBytes + 1) {
                over = true;
                std::string().swap(text);
            } else {
                text.append(start, take);
                if (take > 0) cr = start[take - 1] == '\r';
            }
        }
        pos_ += take;
        if (nl) {
            ++pos_;
            ended = true;
            break;
        }
    }
    if (over) return Got::TooLong;
    if (ended && cr) text.pop_back();
    if (text.size() > MaxLineBytes) return Got::TooLong;
    return Got::Line;
}

bool CsvReader::NextCells(CellRow& row, Row&) {
    too_long_ = false;
    auto fail = [](std::string_view why) {
        base::UtilLogger().Error(fmt::format("Reading failed: {}", why));
        return false;
    };
    switch (ReadRawLine(row.Text())) {
        case Got::End:
            return fail("EOF");
        case Got::Failed:
            return fail(read_error_.text());
        case Got::TooLong:
            row.clear();
            too_long_ = true;
            return true;
        case Got::Line:
            break;
    }
    if (row.Text().empty()) {
        row.clear();
        row.SetChecked(RowText::kValid);
        return true;
    }
    if (auto err = SplitCells(row, Delimiter); !err.ok()) {
        // The rest of the source cannot be split either: not an end of the rows.
        read_error_ = err;
        return fail(err.text());
    }
    return true;
}

bool CsvReader::Next(Row& row) {
    Row unused;
    if (!NextCells(cells_, unused)) return false;
    row.resize(cells_.size());
    for (size_t i = 0; i < cells_.size(); ++i) row[i].assign(cells_[i]);
    return true;
}

void CsvReader::Reset() {
    std::rewind(reader_);
    std::clearerr(reader_);
    pos_ = len_ = 0;
    consumed_.store(0, std::memory_order_relaxed);
    cells_.clear();
    too_long_ = false;
    read_error_ = {};
}

int64_t CsvReader::Size(int64_t n) {
    Reset();
    int64_t count = 0;
    CellRow row;
    Row unused;
    while ((n == -1 || count <= n) && NextCells(row, unused)) ++count;
    Reset();
    return count;
}

Preview CsvReader::PreviewRows(int n) {
    Preview p;
    if (n <= 0) return p;
    const int fd = ::fileno(reader_);
    std::vector<char> chunk(kReadBuffer);
    off_t offset = 0;
    int lines = 0;
    while (lines < n && p.text.size() < kPreviewMaxBytes) {
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), offset);
        if (got <= 0) break;
        offset += got;
        std::string_view view(chunk.data(), static_cast<size_t>(got));
        while (!view.empty() && lines < n && p.text.size() < kPreviewMaxBytes) {
            const size_t room = kPreviewMaxBytes - p.text.size();
            const size_t nl = view.find('\n');
            if (nl == std::string_view::npos || nl + 1 > room) {
                p.text.append(view.substr(0, room));
                break;
            }
            p.text.append(view.substr(0, nl + 1));
            view.remove_prefix(nl + 1);
            ++lines;
        }
    }
    return p;
}

void CsvReader::SetDelimiterFrom(std::string_view text) {
    if (!text.empty()) Delimiter = LastCharacter(text);
}

base::Error SplitCsvLine(std::string_view line, std::string_view delimiter, Row& out) {
    CellRow row;
    row.Text().assign(line);
    if (auto err = SplitCells(row, delimiter); !err.ok()) return err;
    out.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) out[i].assign(row[i]);
    return {};
}

base::Error SplitCells(CellRow& row, std::string_view delimiter) {
    row.ClearCells();
    row.SetChecked(std::nullopt);
    if (!ValidDelimiter(delimiter)) return base::Error("invalid field delimiter");
    const std::string_view line = row.Text();
    const size_t len = line.size();
    if (delimiter.size() == 1 && delimiter[0] != '\0' &&
        static_cast<uint8_t>(delimiter[0]) < 0x80) {
        // Every byte of the line but quotes and delimiters, both ASCII and neither NUL, is a
        // byte of a cell, and a sequence cut by either is malformed in the line as in its cell:
        // the line's check is the cells'.
        const char d = delimiter[0];
        LineCheck check;
        SplitInPlace(
            row, delimiter, [&](size_t pos) { return ScanTo(line, pos, '"', check); },
            [&](size_t pos) { return ScanTo(line, pos, d, check); });
        row.SetChecked(check.invalid ? RowText::kInvalidUtf8
                       : check.nul   ? RowText::kNulByte
                                     : RowText::kValid);
        return {};
    }
    auto find = [&](std::string_view what, size_t pos) {
        const size_t at = line.find(what, pos);
        return at == std::string_view::npos ? len : at;
    };
    SplitInPlace(
        row, delimiter, [&](size_t pos) { return find("\"", pos); },
        [&](size_t pos) { return find(delimiter, pos); });
    return {};
}

std::string LastCharacter(std::string_view text) {
    if (text.empty()) return {};
    size_t i = text.size() - 1;
    // Step back over continuation bytes (at most three) to the start of the last character.
    for (int k = 0; k < 3 && i > 0 && base::IsContinuationByte(text[i]); ++k) --i;
    return std::string(text.substr(i));
}

std::string DetectDelimiter(const std::vector<std::string>& lines) {
    static constexpr std::string_view kCandidates[] = {" ", "\t", ",", ";", "|"};
    int64_t scores[std::size(kCandidates)] = {};
    for (const auto& line : lines) {
        for (size_t c = 0; c < std::size(kCandidates); ++c) {
            const std::string_view delim = kCandidates[c];
            std::string_view rest = line;
            while (true) {
                const size_t d = rest.find(delim);
                if (phone::IsPhoneNumber(rest.substr(0, d))) ++scores[c];
                if (d == std::string_view::npos) break;
                rest.remove_prefix(d + 1);
            }
        }
    }
    size_t best = 0;
    for (size_t c = 1; c < std::size(kCandidates); ++c)
        if (scores[c] > scores[best]) best = c;
    if (scores[best] == 0) return ",";
    return std::string(kCandidates[best]);
}

}  // namespace sources
