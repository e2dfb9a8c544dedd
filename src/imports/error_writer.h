#pragma once
// The per-import error file: one line per rejected row ("7,value,message"), written by all
// row workers of a job at once, and the first 10 lines kept for the import record.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "progress/reasons.h"

namespace imports {

inline constexpr size_t kLastErrorsMax = 10;

class ErrorWriter {
public:
    // Creates or truncates the file (mode 0666 before the umask). A file that cannot be
    // created is logged; the writer then only keeps LastErrors.
    ErrorWriter(const std::string& path, const std::string& header);
    ~ErrorWriter();
    ErrorWriter(const ErrorWriter&) = delete;
    ErrorWriter& operator=(const ErrorWriter&) = delete;

    // Safe to call from many threads.
    void Add(int64_t line, std::string_view value, std::string_view message);
    // Writes out the buffer and closes the file.
    void Flush();

    std::vector<std::string> LastErrors() const;
    bool HasFile() const { return file_ != nullptr; }
    // Every line added, counted by its message (the import's errors by reason).
    std::shared_ptr<const progress::Reasons> Reasons() const { return reasons_; }

private:
    void WriteLocked(std::string_view s);
    mutable std::mutex mtx_;
    std::FILE* file_ = nullptr;
    std::string buf_;
    std::vector<std::string> last_errors_;
    std::shared_ptr<progress::Reasons> reasons_ = std::make_shared<progress::Reasons>();
};

// <dir>/import_<id>.errors; `dir` is the folder of error files (IMPORT_ERRORS_DIR).
std::string ErrorFilePath(const std::string& dir, int64_t import_id);

}  // namespace imports
