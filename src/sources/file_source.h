#pragma once
// Opening a staged upload file as a row source: the reader is chosen by the file id's
// extension (xlsx, xls; anything else is read as text).

#include <memory>
#include <string>
#include <string_view>

#include "sources/line_reader.h"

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

// Opens a stored upload for reading: never through a symbolic link (O_NOFOLLOW), never blocking
// on a FIFO, and only when it is a regular file. Returns the descriptor; errors carry the file
// system's message ("open <path>: too many levels of symbolic links", "...: not a regular file")
// and are invalid arguments: the file was named by the caller.
base::Result<int> OpenStoredFile(const std::string& path);

// Opens `path` (through OpenStoredFile) with the reader for `kind`, named `name`. Text readers take
// the last character of `delimiter` when it is not empty (a comma otherwise) and cap lines at
// `maxLineBytes`; workbooks read sheet `sheetId`.
OpenedFile OpenFileSource(const std::string& path, FileKind kind, const std::string& name,
                          std::string_view delimiter, int sheetId, size_t maxLineBytes);

}  // namespace sources
