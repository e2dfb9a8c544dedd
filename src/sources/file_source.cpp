#include "sources/file_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sources/csv_reader.h"
#include "sources/xls_reader.h"
#include "sources/xlsx_reader.h"

namespace sources {

FileKind FileKindOf(std::string_view fileId) {
    const size_t dot = fileId.rfind('.');
    if (dot == std::string_view::npos) return FileKind::Text;
    std::string ext(fileId.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "xlsx") return FileKind::Xlsx;
    if (ext == "xls") return FileKind::Xls;
    return FileKind::Text;
}

std::string FileTypeOf(FileKind kind) { return kind == FileKind::Text ? "csv" : "excel"; }

base::Result<int> OpenStoredFile(const std::string& path) {
    auto fsError = [&](int err) {
        std::string reason = std::strerror(err);
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
            reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("open {}: {}", path, reason));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fsError(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fsError(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("open {}: not a regular file", path));
    }
    // Reads block normally from here on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

OpenedFile OpenFileSource(const std::string& path, FileKind kind, const std::string& name,
                          std::string_view delimiter, int sheetId, size_t maxLineBytes) {
    OpenedFile out;
    out.info.name = name;
    out.info.source_name = name;
    out.info.file_type = FileTypeOf(kind);
    auto fd = OpenStoredFile(path);
    if (!fd.ok()) {
        out.error = fd.error();
        return out;
    }
    std::FILE* f = ::fdopen(*fd, "rb");
    if (!f) {
        const int err = errno;
        ::close(*fd);
        out.error = base::Error(base::ErrorCode::kIOError,
                                fmt::format("open {}: {}", path, std::strerror(err)));
        return out;
    }
    switch (kind) {
        case FileKind::Text: {
            auto r = std::make_unique<CsvReader>(f, name, maxLineBytes);
            r->SetDelimiterFrom(delimiter);
            out.reader = std::move(r);
            return out;
        }
        case FileKind::Xlsx: {
            std::fclose(f);
            auto r = XlsxReader::Open(path, name);
            if (!r.ok()) {
                out.error = base::Error(base::ErrorCode::kCorruption, r.error().text());
                return out;
            }
            (*r)->SheetId = sheetId;
            out.reader = std::move(r).value();
            return out;
        }
        case FileKind::Xls: {
            std::fclose(f);
            auto r = NewXlsReader(path);
            if (!r.ok()) {
                out.error = base::Error(base::ErrorCode::kCorruption, r.error().text());
                return out;
            }
            (*r)->Name = name;
            (*r)->SheetId = sheetId;
            out.reader = std::move(r).value();
            return out;
        }
    }
    std::fclose(f);
    out.error = base::Error(base::ErrorCode::kInternal, "unknown file kind");
    return out;
}

}  // namespace sources
