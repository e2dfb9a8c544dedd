#pragma once
// NPA-NXX (area code + exchange, six digits) to LATA, read once at start-up from the CSV file
// named by the setting NPANXX_LATA_CSV and read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace phone {

struct NpaNxxHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NpaNxxLataDict = std::unordered_map<std::string, uint32_t, NpaNxxHash, std::equal_to<>>;

// Reads the table at `path` (the setting NPANXX_LATA_CSV). Nothing when the file cannot be
// opened or is not valid CSV (logged at error level); lines with a bad LATA are logged and left
// out. Header line first; field 1 is the key, field 4 the LATA, field 2 names a bad line.
std::optional<NpaNxxLataDict> LoadNpaNxxLataFile(const std::string& path);

// Installs the process-wide table (start-up, before any job or request runs). Nothing installed,
// or an absent table, makes every lookup give 0.
void SetNpaNxxLataDict(std::optional<NpaNxxLataDict> dict);

// The LATA of a six-digit NPA-NXX in the process-wide table, or 0.
uint32_t NpaNxxLata(std::string_view npanxx);
// The same on a given table (nullptr: absent).
uint32_t NpaNxxLata(const NpaNxxLataDict* dict, std::string_view npanxx);
// The process-wide table, or nullptr when absent.
const NpaNxxLataDict* NpaNxxLataTable();

}  // namespace phone
