#include "uploads/uploads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace uploads {
namespace {

std::string NewUuid() {
    uuid_t id;
    uuid_generate_random(id);
    // The text form has 36 characters plus the terminating zero.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

// Plain ASCII ranges keep the result independent of the locale and give false for every byte of a
// multi-byte character.
bool AsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The file system's reason in lower case, as the answers show it ("no such file or directory").
std::string Reason(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

}  // namespace

// ---- ids and paths ----

std::string Extension(std::string_view filename) {
    const size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return "";
    const size_t slash = filename.find_last_of("/\\");
    // A dot before the last slash belongs to a directory: "a.b/c" has no extension, while
    // "a/b.tar.gz" gives "gz".
    if (slash != std::string_view::npos && slash > dot) return "";
    const std::string_view ext = filename.substr(dot + 1);
    // An extension that is too long or holds other characters is dropped whole, not shortened, and
    // the upload goes on without one.
    if (ext.size() > kMaxExtension) return "";
    if (!std::all_of(ext.begin(), ext.end(), AsciiAlnum)) return "";
    return std::string(ext);
}

// The dot is written even for an empty extension, so such an id ends in "."; IsIssuedFileId
// accepts that form.
std::string NewFileId(std::string_view extension) {
    return fmt::format("upload_{}.{}", NewUuid(), extension);
}

// Accepts just the form NewFileId produces: the prefix, a lower-case UUID, a dot and a short
// alphanumeric extension. An accepted id holds no slash and no second dot, so it names an entry
// directly inside the directory.
bool IsIssuedFileId(std::string_view id) {
    constexpr std::string_view kPrefix = "upload_";
    constexpr size_t kUuid = 36;
    if (id.substr(0, kPrefix.size()) != kPrefix) return false;
    id.remove_prefix(kPrefix.size());
    // Checked before the loop so that indexing the 36 UUID characters and the dot after them stays
    // in range.
    if (id.size() < kUuid + 1 || id.size() > kUuid + 1 + kMaxExtension) return false;
    for (size_t i = 0; i < kUuid; ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (id[kUuid] != '.') return false;
    const std::string_view ext = id.substr(kUuid + 1);
    return std::all_of(ext.begin(), ext.end(), AsciiAlnum);
}

// A plain join that does not check the id. An absolute id would replace dir altogether, as the
// path operator does.
std::string FilePath(std::string_view dir, std::string_view id) {
    return (std::filesystem::path(dir) / std::string(id)).string();
}

// ---- opening ----

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

base::Result<File> OpenStored(const std::string& path) {
    auto fail = [&](int err) {
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("open {}: {}", path, Reason(err)));
    };
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting for a writer if the path is a named pipe.
    File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return fail(errno);
    struct stat st {};
    // The type is read from the open descriptor, not the path, so it describes the very file that
    // will be read even if the name is replaced meanwhile.
    if (::fstat(file.fd(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode))
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("open {}: not a regular file", path));
    // Reads block normally from here on.
    ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// ---- staging ----

StagedUpload::~StagedUpload() { Remove(); }

void StagedUpload::Remove() {
    if (path_.empty()) return;
    const std::string path = std::move(path_);
    path_.clear();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    base::Log().Debug(fmt::format("Clean up: {}", path));
    std::filesystem::remove(path, ec);
    if (ec) base::Log().Error(fmt::format("Clean up failed: {}: {}", path, ec.message()));
}

StagedUpload& StagedUpload::operator=(StagedUpload&& other) noexcept {
    if (this != &other) {
        StagedUpload old(std::move(*this));  // removes the file held so far
        path_ = std::move(other.path_);
        // A moved-from string has no guaranteed content; clearing it keeps the other object's
        // destructor from removing the file now owned here.
        other.path_.clear();
    }
    return *this;
}

base::Result<PartFile> PartFile::Create(const std::string& dir) {
    // A leading dot: never an issued file id, so no request can name a part in progress.
    std::string path = (std::filesystem::path(dir) / fmt::format(".part_{}", NewUuid())).string();
    // O_EXCL makes the open fail if the name already exists, so a part never writes into another
    // file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return base::Error(base::ErrorCode::kIOError,
                           fmt::format("open {}: {}", path, std::strerror(errno)));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        // Saved first, because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return base::Error(base::ErrorCode::kIOError,
                           fmt::format("open {}: {}", path, std::strerror(err)));
    }
    return PartFile(std::move(path), f);
}

PartFile::PartFile(PartFile&& other) noexcept : path_(std::move(other.path_)), file_(other.file_) {
    // Emptied so that the moved-from object neither unlinks the file nor closes the stream.
    other.path_.clear();
    other.file_ = nullptr;
}

PartFile::~PartFile() {
    if (file_) std::fclose(file_);
    if (!path_.empty()) ::unlink(path_.c_str());  // gone already when the part was moved
}

// Data goes through the stdio buffer, so true does not yet mean it reached the file; a full disk
// may show up only in Close.
bool PartFile::Write(const char* data, size_t len) {
    return file_ && std::fwrite(data, 1, len, file_) == len;
}

// Flushes what is buffered, so its result must be checked before the part is moved into place. The
// stream is gone even when fclose fails, hence the pointer is cleared either way and a second call
// returns false.
bool PartFile::Close() {
    if (!file_) return false;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
}

base::Error MoveInto(const std::string& from, const std::string& dest) {
    // A rename replaces an existing dest in one step, but works only within one file system.
    if (::rename(from.c_str(), dest.c_str()) != 0)
        return base::Error(base::ErrorCode::kIOError,
                           fmt::format("rename {}: {}", dest, std::strerror(errno)));
    return {};
}

// An existing file at dest is emptied and overwritten. After a write error the bytes written so
// far remain there.
base::Error WriteNew(const std::string& dest, std::string_view content) {
    File file(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file.valid())
        return base::Error(base::ErrorCode::kIOError,
                           fmt::format("open {}: {}", dest, std::strerror(errno)));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(file.fd(), content.data() + done, content.size() - done);
        // A signal arrived before anything was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return base::Error(base::ErrorCode::kIOError,
                               fmt::format("write {}: {}", dest, std::strerror(errno)));
        // A write may take less than asked: after 4096 of 10000 bytes, the next one starts at
        // 4096.
        done += static_cast<size_t>(n);
    }
    return {};
}

// ---- the sweep ----

int RemoveStale(const std::string& dir, int64_t maxAgeSeconds) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A directory that cannot be opened counts as having nothing to remove.
    if (ec) return 0;
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Only stored uploads and unfinished parts are candidates; other files in the directory
        // are left alone.
        if (name.rfind("upload_", 0) != 0 && name.rfind(".part_", 0) != 0) continue;
        struct stat st {};
        // lstat: a symbolic link is not followed and not removed.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // With a limit of 3600, a file aged exactly 3600 seconds stays and one aged 3601 goes. A
        // modification time in the future gives a negative age and also stays.
        if (now - st.st_mtime <= maxAgeSeconds) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
            base::Log().Debug(fmt::format("Removed stale upload: {}", it->path().string()));
        }
    }
    return removed;
}

// The thread is detached and loops without end, so it owns its copy of dir and runs until the
// process exits.
void StartSweep(std::string dir, int64_t maxAgeSeconds) {
    std::thread([dir = std::move(dir), maxAgeSeconds] {
        for (;;) {
            const int64_t age = std::max<int64_t>(maxAgeSeconds, 0);
            RemoveStale(dir, age);
            // Sweeps run at a twenty-fourth of the age limit, kept between 1 and 600 seconds: a
            // limit of 3600 gives 150, 86400 gives 600 and 0 gives 1.
            const int64_t every = std::clamp<int64_t>(age / 24, 1, 600);
            std::this_thread::sleep_for(std::chrono::seconds(every));
        }
    }).detach();
}

// Tests readability by really opening the file, which is closed again at once. A job that is not a
// JSON object, or whose file_id is not a string, throws inside and gives false.
bool QueuedSourceReadable(const std::string& dir, const std::string& job) {
    try {
        const auto j = nlohmann::json::parse(job);
        const std::string id = j.value("file_id", std::string());
        // A job that names no file has nothing to be missing, so it passes.
        if (id.empty()) return true;
        return OpenStored(FilePath(dir, id)).ok();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace uploads
