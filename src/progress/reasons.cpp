/*
 * Tallies error texts in a map of bounded size behind a mutex, and can rebuild such a tally from
 * an error file by passing each line's message to the same Add. Readers get a sorted copy, so they
 * never hold references into the map.
 */
#include "progress/reasons.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace progress {

void Reasons::Add(std::string_view text) {
    std::lock_guard lk(mtx_);
    // The total always equals the sum of the kept counts and other_, as all change under one lock.
    ++total_;
    if (auto it = counts_.find(text); it != counts_.end()) {
        ++it->second;
    } else if (counts_.size() < kMaxReasons) {
        counts_.emplace(std::string(text), 1);
    } else {
        ++other_;
    }
}

std::vector<ReasonCount> Reasons::Sorted() const {
    std::vector<ReasonCount> out;
    uint64_t other = 0;
    {
        std::lock_guard lk(mtx_);
        out.reserve(counts_.size() + 1);
        for (const auto& [text, n] : counts_) out.push_back({text, n});
        other = other_;
    }
    std::sort(out.begin(), out.end(), [](const ReasonCount& a, const ReasonCount& b) {
        return a.count != b.count ? a.count > b.count : a.text < b.text;
    });
    // Added after the sort so that it stays last even when its count is the highest.
    if (other > 0) out.push_back({kOtherReason, other});
    return out;
}

uint64_t Reasons::Total() const {
    std::lock_guard lk(mtx_);
    return total_;
}

bool ReasonsFromErrorFile(const std::string& path, size_t max_bytes, Reasons& out,
                          bool& truncated) {
    truncated = false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return false;
    std::string line;
    size_t read = 0;
    char buf[65536];
    // Error lines start with their line number; anything else is the kind's header line.
    auto take = [&] {
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
            // "7,abc,invalid" counts as "invalid"; a message that itself holds a comma is counted
            // by its tail only.
            const size_t comma = line.rfind(',');
            out.Add(comma == std::string::npos ? std::string_view(line)
                                               : std::string_view(line).substr(comma + 1));
        }
        line.clear();
    };
    for (;;) {
        const size_t n = std::fread(buf, 1, std::min(sizeof(buf), max_bytes - read), f.get());
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n')
                take();
            else
                line.push_back(buf[i]);
        }
        read += n;
        if (read >= max_bytes) {
            // Probing one more byte tells a file that ends exactly at the limit from a longer one.
            truncated = std::fgetc(f.get()) != EOF;
            break;
        }
    }
    // Counts a last line without a newline, but not one cut by the limit, whose message may be
    // incomplete.
    if (!line.empty() && !truncated) take();
    return true;
}

}  // namespace progress
