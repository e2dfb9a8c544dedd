#pragma once
// Rejected rows of one import counted by their error text. At most kMaxReasons distinct texts
// are kept (the first ones seen); rows with any further text are counted under kOtherReason, so
// a file full of distinct messages costs a fixed amount of memory.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace progress {

inline constexpr size_t kMaxReasons = 50;
inline constexpr const char* kOtherReason = "other";

struct ReasonCount {
    std::string text;
    uint64_t count = 0;
};

class Reasons {
public:
    // Safe to call from many threads.
    void Add(std::string_view text);
    // The kept texts, the most frequent first (ties in text order), then "other" when any row
    // fell there.
    std::vector<ReasonCount> Sorted() const;
    // Every row added.
    uint64_t Total() const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    mutable std::mutex mtx_;
    std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> counts_;
    uint64_t other_ = 0;
    uint64_t total_ = 0;
};

// Counts the reasons of an error file ("line,value,message" lines; a header line is
// passed over): the
// message is the text after a line's last comma. Reads at most `max_bytes` of the file; false
// when it cannot be opened.
bool ReasonsFromErrorFile(const std::string& path, size_t max_bytes, Reasons& out, bool& truncated);

}  // namespace progress
