#pragma once
// The upload folder (IMPORT_UPLOAD_DIR): the ids files are stored under, their paths, the one
// safe way a stored file is opened, the staging of request parts and pasted text, the owner of a
// staged file and the sweep of uploads that no import used.
//
//     auto file = uploads::OpenStored(uploads::FilePath(dir, id));  // once per import
//     if (!file.ok()) return file.error();                          // an invalid argument
//     reader = Read(std::move(file).value());                        // the reader owns the fd
//
// A file id is "upload_" + a random lower-case UUID + "." + the extension of the name it was sent
// with (up to kMaxExtension ASCII letters and digits, possibly empty); nothing else names a file
// of the folder, so a request can never reach outside it or a part still being written.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace uploads {

// ---- ids and paths ----

// The longest extension kept from an uploaded file's name.
inline constexpr size_t kMaxExtension = 16;

// The extension of an uploaded file's name: the text after the last dot when that dot comes
// after the last slash; empty otherwise, and empty when the text holds anything other than
// ASCII letters and digits or is longer than kMaxExtension (such a file is stored without an
// extension and read as text).
std::string Extension(std::string_view filename);
// A new file id "upload_<random uuid>.<extension>".
std::string NewFileId(std::string_view extension);
// True for an id in the form NewFileId hands out (the isFileId rule).
bool IsIssuedFileId(std::string_view id);
// The upload folder `dir` joined with the id.
std::string FilePath(std::string_view dir, std::string_view id);

// ---- opening ----

// An open file descriptor, closed with its owner unless Release() handed it on.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    ~File();
    File(File&& other) noexcept : fd_(other.Release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Gives up the descriptor (the caller closes it); the owner is then empty.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens a stored upload for reading: never through a symbolic link (O_NOFOLLOW), never blocking
// on a FIFO, and only when it is a regular file. Errors carry the file system's message ("open
// <path>: too many levels of symbolic links", "...: not a regular file") and are invalid
// arguments: the file was named by the caller.
base::Result<File> OpenStored(const std::string& path);

// ---- staging ----

// A file of the upload folder that the current request or job owns. The file is deleted once:
// by Remove(), or when the owner goes away, unless Release() handed it on (to a queued job, or
// to a later import). Either way the owner is then empty, so a file staged under the same path
// later is never touched by it.
class StagedUpload {
public:
    StagedUpload() = default;
    explicit StagedUpload(std::string path) : path_(std::move(path)) {}
    ~StagedUpload();
    StagedUpload(StagedUpload&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    StagedUpload& operator=(StagedUpload&& other) noexcept;
    StagedUpload(const StagedUpload&) = delete;
    StagedUpload& operator=(const StagedUpload&) = delete;

    // True while the owner holds a file.
    explicit operator bool() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Deletes the file now (when it is there); the owner is then empty.
    void Remove();
    void Release() { path_.clear(); }

private:
    std::string path_;
};

// A request's file part being streamed into the upload folder under a name no request can give
// (".part_<uuid>"); removed with its owner unless MoveTo() put it in place.
class PartFile {
public:
    // Creates the part's file in `dir` (kIOError when it cannot be created).
    static base::Result<PartFile> Create(const std::string& dir);
    ~PartFile();
    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool Write(const char* data, size_t len);
    // Flushes and closes the file; false when a write failed.
    bool Close();
    const std::string& path() const { return path_; }

private:
    PartFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
    std::string path_;
    std::FILE* file_ = nullptr;
};

// Moves the staged part at `from` to `dest` (a rename inside the upload folder).
base::Error MoveInto(const std::string& from, const std::string& dest);
// Writes `content` to the new file `dest` (never through a symbolic link).
base::Error WriteNew(const std::string& dest, std::string_view content);

// ---- the sweep ----

// Removes from `dir` the staged uploads ("upload_*") and unfinished file parts (".part_*") whose
// last change is older than `maxAgeSeconds`; symbolic links and other entries are left alone.
// Returns the number of files removed.
int RemoveStale(const std::string& dir, int64_t maxAgeSeconds);

// Runs RemoveStale over `dir` (IMPORT_UPLOAD_DIR) with IMPORT_UPLOAD_MAX_AGE for the life of the
// process: at start and then every max age / 24 (at least every second, at most every 10
// minutes). An upload that an import has opened stays readable by it after removal.
void StartSweep(std::string dir, int64_t maxAgeSeconds);

// Whether the source of an import kept by the database queue (its job text, whose "file_id"
// names a file of `dir` for an upload source) can still be read: the file is there (a source
// without a file id always counts as readable). An unreadable job text counts as unreadable.
bool QueuedSourceReadable(const std::string& dir, const std::string& job);

}  // namespace uploads
