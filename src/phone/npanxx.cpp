/*
 * Loads a CSV into a hash map and publishes it through an atomic pointer that lookups read without
 * taking a lock. LoadNpaNxxLataFile only builds and returns a table; it has no effect on lookups
 * until it is handed to SetNpaNxxLataDict. That call stores the table for the rest of the process
 * and then swaps the pointer, so writers share the mutex and readers need only the pointer. A
 * lookup gives 0 for a missing table or key, so a stored LATA of 0 looks the same as no entry.
 */
#include "phone/npanxx.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "phone/csv_records.h"

namespace phone {
namespace {

// A decimal number of at most 32 bits, digits only.
bool ParseLata(std::string_view s, uint32_t& out) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    // The digit loop does not bound the size: 4294967295 is accepted, while 4294967296 makes
    // from_chars report out of range and is refused.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::atomic<const NpaNxxLataDict*> current{nullptr};

// Every table ever installed stays alive, so a reader holding a pointer is never left dangling.
std::mutex& StoreMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::unique_ptr<const NpaNxxLataDict>>& Store() {
    static std::vector<std::unique_ptr<const NpaNxxLataDict>> s;
    return s;
}

}  // namespace

std::optional<NpaNxxLataDict> LoadNpaNxxLataFile(const std::string& path) {
    const base::Logger log = base::Log().With("config", "NPANXX LATA");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because building the log message could change errno.
        int e = errno;
        log.Error(fmt::format("Fatal error npanxx lata csv reading: open {}: {}", path,
                              std::strerror(e)));
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        log.Error(
            fmt::format("Fatal error npanxx lata csv reading: read {}: input/output error", path));
        return std::nullopt;
    }
    const std::string data = std::move(ss).str();

    auto parseError = [&](std::string_view text) {
        log.Error(fmt::format("Unable to parse file as CSV for {}, {}", path, text));
        return std::nullopt;
    };
    CsvRecords reader(data);
    std::vector<std::string> rec;
    // A reader that stops without an error text found no record at all, which is logged as "EOF".
    if (!reader.Next(rec)) return parseError(reader.error().empty() ? "EOF" : reader.error());
    if (rec.size() < 4) return parseError("header has fewer than 4 fields");

    // The whole file must parse before anything is kept.
    std::vector<std::vector<std::string>> lines;
    while (reader.Next(rec)) lines.push_back(rec);
    if (!reader.error().empty()) return parseError(reader.error());

    NpaNxxLataDict dict;
    dict.reserve(lines.size());
    for (auto& line : lines) {
        uint32_t lata = 0;
        if (!ParseLata(line[3], lata)) {
            log.Error(fmt::format("Incorrect LATA value: {}", line[1]));
            continue;
        }
        // For a repeated key the last line with a valid LATA wins; a later duplicate with a bad
        // LATA leaves the earlier value.
        dict.insert_or_assign(std::move(line[0]), lata);
    }
    return dict;
}

void SetNpaNxxLataDict(std::optional<NpaNxxLataDict> dict) {
    std::lock_guard lock(StoreMutex());
    const NpaNxxLataDict* p = nullptr;
    if (dict) {
        // The table sits on the heap behind its own pointer, so its address holds when the vector
        // grows.
        Store().push_back(std::make_unique<const NpaNxxLataDict>(std::move(*dict)));
        p = Store().back().get();
    }
    // The release store pairs with the acquire load in NpaNxxLataTable: a reader that sees the
    // pointer also sees the filled table.
    current.store(p, std::memory_order_release);
}

const NpaNxxLataDict* NpaNxxLataTable() { return current.load(std::memory_order_acquire); }

uint32_t NpaNxxLata(const NpaNxxLataDict* dict, std::string_view npanxx) {
    if (dict == nullptr) return 0;
    auto it = dict->find(npanxx);
    return it == dict->end() ? 0 : it->second;
}

uint32_t NpaNxxLata(std::string_view npanxx) { return NpaNxxLata(NpaNxxLataTable(), npanxx); }

}  // namespace phone
