#include "sources/csv_reader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "phone/phone_number.h"

namespace sources {
namespace {

bool ValidDelimiter(std::string_view d) {
    return !d.empty() && d != "\"" && d != "\r" && d != "\n";
}

// Removes "\n" or "\r\n" from the end of a line.
std::string_view StripLineEnd(const char* data, size_t len) {
    if (len > 0 && data[len - 1] == '\n') {
        --len;
        if (len > 0 && data[len - 1] == '\r') --len;
    }
    return {data, len};
}

}  // namespace

CsvReader::CsvReader(std::FILE* file, std::string name) : Name(std::move(name)), reader_(file) {}

CsvReader::~CsvReader() {
    std::free(buf_);
    if (reader_) std::fclose(reader_);
}

base::Result<std::unique_ptr<CsvReader>> CsvReader::Open(const std::string& path,
                                                         std::string name) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::string reason = std::strerror(errno);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
        return base::Error(fmt::format("open {}: {}", path, reason));
    }
    return std::make_unique<CsvReader>(f, std::move(name));
}

base::Result<Row> CsvReader::Line() {
    if (!hasLine_) return base::Error(kEmptyLine);
    return line_;
}

bool CsvReader::Next() {
    auto fail = [this](std::string_view why) {
        hasLine_ = false;
        line_.clear();
        base::UtilLogger().Error(fmt::format("Reading failed: {}", why));
        return false;
    };
    errno = 0;
    const ssize_t n = ::getline(&buf_, &cap_, reader_);
    if (n < 0) {
        if (std::ferror(reader_)) return fail(std::strerror(errno ? errno : EIO));
        return fail("EOF");
    }
    const std::string_view text = StripLineEnd(buf_, static_cast<size_t>(n));
    if (text.empty()) {
        line_.clear();
        hasLine_ = true;
        return true;
    }
    if (auto err = SplitCsvLine(text, Delimiter, line_)) return fail(err.text());
    hasLine_ = true;
    return true;
}

void CsvReader::Reset() {
    std::rewind(reader_);
    std::clearerr(reader_);
    line_.clear();
    hasLine_ = false;
}

int64_t CsvReader::Size(int64_t n) {
    Reset();
    int64_t count = 0;
    while ((n == -1 || count <= n) && Next()) ++count;
    Reset();
    return count;
}

SPreview CsvReader::Preview(int n) {
    SPreview p;
    if (n <= 0) return p;
    const int fd = ::fileno(reader_);
    char chunk[64 * 1024];
    off_t offset = 0;
    int lines = 0;
    while (lines < n) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got <= 0) break;
        offset += got;
        std::string_view view(chunk, static_cast<size_t>(got));
        while (!view.empty() && lines < n) {
            const size_t nl = view.find('\n');
            if (nl == std::string_view::npos) {
                p.text.append(view);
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
    for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k)
        --i;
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
