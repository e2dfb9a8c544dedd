#pragma once
// Opening a staged upload file as a row source: the reader is chosen by the file id's
// extension (xlsx, xls; anything else is read as text) and takes over the file's descriptor,
// so the file is never opened again by its name.

#include <memory>
#include <string>
#include <string_view>

#include "sources/row_source.h"
#include "uploads/uploads.h"

namespace sources {

enum class FileKind { Text, Xlsx, Xls };

// The reader kind for a file id: the text after its last dot, compared without regard to case.
FileKind FileKindOf(std::string_view fileId);

// "excel" for workbooks, "csv" for text.
std::string FileTypeOf(FileKind kind);

struct OpenedFile {
    std::unique_ptr<PreviewSource> reader;  // set on success
    SourceInfo info;  // name and source name (the given name), file type ("csv" or "excel")
    // On failure: kInvalidArgument (the file cannot be opened), kCorruption (a bad workbook),
    // kIOError (the opened file cannot be read).
    base::Error error;
};

// Opens the stored upload `file` (opened once, by uploads::OpenStored, and taken over by the
// reader) with the reader for `kind`, named `name`; `path` names the file in errors. Text
// readers take the last character of `delimiter` when it is not empty (a comma otherwise) and
// cap lines at `maxLineBytes`; workbooks read sheet `sheetId`.
OpenedFile OpenFileSource(uploads::File file, const std::string& path, FileKind kind,
                          const std::string& name, std::string_view delimiter, int sheetId,
                          size_t maxLineBytes);
// The same for the file at `path`, opened through uploads::OpenStored.
OpenedFile OpenFileSource(const std::string& path, FileKind kind, const std::string& name,
                          std::string_view delimiter, int sheetId, size_t maxLineBytes);

}  // namespace sources
