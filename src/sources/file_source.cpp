/*
 * Picks a row reader by file kind and returns it with the file's description. The overload taking
 * a path opens the stored file and passes it to the one taking an open file, which builds the
 * reader. Failures come back in the result's error, with the description already filled in, so a
 * caller can still name the file. The delimiter matters only for text and the sheet only for
 * workbooks.
 */
#include "sources/file_source.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sources/csv_reader.h"
#include "sources/xls_reader.h"
#include "sources/xlsx_reader.h"

namespace sources {

FileKind FileKindOf(std::string_view fileId) {
    // Only the part after the last dot counts: "list.XLSX" is Xlsx, while "list.xlsx.txt" and a
    // name without a dot are Text.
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

OpenedFile OpenFileSource(const std::string& path, FileKind kind, const std::string& name,
                          std::string_view delimiter, int sheetId, size_t maxLineBytes) {
    auto file = uploads::OpenStored(path);
    if (!file.ok()) {
        OpenedFile out;
        out.info.name = name;
        out.info.source_name = name;
        out.info.file_type = FileTypeOf(kind);
        out.error = file.error();
        return out;
    }
    return OpenFileSource(std::move(file).value(), path, kind, name, delimiter, sheetId,
                          maxLineBytes);
}

OpenedFile OpenFileSource(uploads::File file, const std::string& path, FileKind kind,
                          const std::string& name, std::string_view delimiter, int sheetId,
                          size_t maxLineBytes) {
    OpenedFile out;
    out.info.name = name;
    out.info.source_name = name;
    out.info.file_type = FileTypeOf(kind);
    switch (kind) {
        case FileKind::Text: {
            std::FILE* f = ::fdopen(file.fd(), "rb");
            if (!f) {
                out.error = base::Error(base::ErrorCode::kIOError,
                                        fmt::format("open {}: {}", path, std::strerror(errno)));
                return out;
            }
            // Released only once fdopen has succeeded: before that `file` still owns the
            // descriptor, and after it a second owner would close it twice.
            file.Release();  // the stream owns it now
            auto r = std::make_unique<CsvReader>(f, name, maxLineBytes);
            // An empty delimiter leaves the reader's default comma in place.
            r->SetDelimiterFrom(delimiter);
            out.reader = std::move(r);
            return out;
        }
        case FileKind::Xlsx: {
            auto r = XlsxReader::Open(std::move(file), path, name);
            if (!r.ok()) {
                // Whatever code the reader failed with is replaced by kCorruption; only its text
                // is kept.
                out.error = base::Error(base::ErrorCode::kCorruption, r.error().text());
                return out;
            }
            (*r)->SheetId = sheetId;
            out.reader = std::move(r).value();
            return out;
        }
        case FileKind::Xls: {
            auto r = NewXlsReader(std::move(file), path);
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
    // Reached only for a value outside the three kinds, such as one cast from an integer.
    out.error = base::Error(base::ErrorCode::kInternal, "unknown file kind");
    return out;
}

}  // namespace sources
