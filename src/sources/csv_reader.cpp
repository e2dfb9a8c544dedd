#include "sources/csv_reader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return tooLong_ ? base::Error(kLineTooLong) : base::Error();
}

CsvReader::Got CsvReader::ReadRawLine() {
    text_.clear();
    bool over = false;  // past the cap: the rest of the line is skipped, not kept
    bool any = false;
    bool ended = false;  // the line ended with "\n"
    while (true) {
        if (pos_ == len_) {
            errno = 0;
            len_ = std::fread(buf_.data(), 1, buf_.size(), reader_);
            pos_ = 0;
            consumed_.fetch_add(static_cast<int64_t>(len_), std::memory_order_relaxed);
            if (len_ == 0) {
                if (std::ferror(reader_)) {
                    readError_ = base::Error(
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
            if (text_.size() + take > MaxLineBytes + 1) {
                over = true;
                std::string().swap(text_);
            } else {
                text_.append(start, take);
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
    if (ended && !text_.empty() && text_.back() == '\r') text_.pop_back();
    if (text_.size() > MaxLineBytes) return Got::TooLong;
    return Got::Line;
}

bool CsvReader::Next(Row& row) {
    tooLong_ = false;
    auto fail = [](std::string_view why) {
        base::UtilLogger().Error(fmt::format("Reading failed: {}", why));
        return false;
    };
    switch (ReadRawLine()) {
        case Got::End:
            return fail("EOF");
        case Got::Failed:
            return fail(readError_.text());
        case Got::TooLong:
            row.clear();
            tooLong_ = true;
            return true;
        case Got::Line:
            break;
    }
    if (text_.empty()) {
        row.clear();
        return true;
    }
    if (auto err = SplitCsvLine(text_, Delimiter, row)) {
        // The rest of the source cannot be split either: not an end of the rows.
        readError_ = err;
        return fail(err.text());
    }
    return true;
}

void CsvReader::Reset() {
    std::rewind(reader_);
    std::clearerr(reader_);
    pos_ = len_ = 0;
    consumed_.store(0, std::memory_order_relaxed);
    text_.clear();
    tooLong_ = false;
    readError_ = {};
}

int64_t CsvReader::Size(int64_t n) {
    Reset();
    int64_t count = 0;
    Row row;
    while ((n == -1 || count <= n) && Next(row)) ++count;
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
    if (!ValidDelimiter(delimiter)) return base::Error("invalid field delimiter");
    size_t fields = 0;
    auto field = [&]() -> std::string& {
        if (fields == out.size()) out.emplace_back();
        std::string& f = out[fields++];
        f.clear();
        return f;
    };
    size_t pos = 0;
    const size_t len = line.size();
    while (true) {
        std::string& f = field();
        if (pos < len && line[pos] == '"') {
            ++pos;
            bool endOfRecord = true;
            while (true) {
                const size_t q = line.find('"', pos);
                if (q == std::string_view::npos) {  // unclosed: takes the rest of the line
                    f.append(line.substr(pos));
                    pos = len;
                    break;
                }
                f.append(line.substr(pos, q - pos));
                pos = q + 1;
                if (pos < len && line[pos] == '"') {  // doubled quote
                    f.push_back('"');
                    ++pos;
                } else if (line.substr(pos, delimiter.size()) == delimiter) {
                    pos += delimiter.size();
                    endOfRecord = false;
                    break;
                } else if (pos >= len) {
                    break;
                } else {  // stray quote inside a quoted field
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
    out.resize(fields);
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
