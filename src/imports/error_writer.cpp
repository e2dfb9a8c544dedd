/*
 * Gathers error lines from many threads in one memory buffer and writes them to the file in
 * blocks. Add formats a line, then under the mutex buffers it and counts its message. Flush writes
 * the remainder and closes the file; lines added later are still counted but no longer reach it.
 */
#include "imports/error_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "base/log.h"
#include "metrics/hooks.h"

namespace imports {
namespace {
constexpr size_t kBufferSize = 4096;
}

ErrorWriter::ErrorWriter(const std::string& path, const std::string& header) {
    last_errors_.reserve(kLastErrorsMax);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        base::Log().Error(fmt::format("open {}: {}", path, std::strerror(errno)));
        return;
    }
    file_ = ::fdopen(fd, "w+");
    if (!file_) {
        ::close(fd);
        base::Log().Error(fmt::format("open {}: {}", path, std::strerror(errno)));
        return;
    }
    if (!header.empty()) {
        std::lock_guard lk(mtx_);
        WriteLocked(header);
        WriteLocked("\n");
    }
}

ErrorWriter::~ErrorWriter() { Flush(); }

// The caller must hold mtx_, since the buffer and the file handle are shared.
void ErrorWriter::WriteLocked(std::string_view s) {
    if (!file_) return;
    buf_.append(s);
    // With 4090 bytes buffered, a 20-byte line makes 4110, and all of it goes out in one write.
    if (buf_.size() >= kBufferSize) {
        metrics::ErrorFileBytes(std::fwrite(buf_.data(), 1, buf_.size(), file_));
        buf_.clear();
    }
}

void ErrorWriter::Add(int64_t line, std::string_view value, std::string_view message) {
    // Formatted on the stack (no allocation for a line of usual length), outside the lock.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{},{},{}\n", line, value, message);
    const std::string_view s(text.data(), text.size());
    std::lock_guard lk(mtx_);
    WriteLocked(s);
    // The kept text includes its trailing newline.
    if (last_errors_.size() < kLastErrorsMax) last_errors_.emplace_back(s);
    reasons_->Add(message);
}

void ErrorWriter::Flush() {
    std::lock_guard lk(mtx_);
    if (!file_) return;
    if (!buf_.empty()) metrics::ErrorFileBytes(std::fwrite(buf_.data(), 1, buf_.size(), file_));
    buf_.clear();
    std::fclose(file_);
    // Null marks the file closed, so the destructor's Flush after an explicit one returns early
    // instead of closing it twice.
    file_ = nullptr;
}

std::vector<std::string> ErrorWriter::LastErrors() const {
    std::lock_guard lk(mtx_);
    return last_errors_;
}

std::string ErrorFilePath(const std::string& dir, int64_t import_id) {
    return (std::filesystem::path(dir) / fmt::format("import_{}.errors", import_id)).string();
}

}  // namespace imports
