#pragma once
// First names with a gender letter, for column guessing and for filling in a contact's gender.
//
// One process-wide dictionary (GenderDetector()) is loaded from the name files in the directory
// of the setting N2G_DATABASE and from the table first_names (the table wins), and reloaded by
// Init at most once every 10 minutes. Lookups take a shared lock (or none, on a Snapshot); a
// load builds a new dictionary and swaps it in under the exclusive lock, so lookups never see a
// half-built one.
//
// Name files: the part of the file name before its first dot reads <free>_<x><name column>_
// <y><gender column> (names_n0_g1.csv: names in column 0, genders in column 1). ".csv" and
// ".txt" files are read directly; ".zip" archives have their ".csv"/".txt" entries read with
// the columns of the archive's own name. No header lines: every record counts. A record without
// a cell at either column, or with an empty gender cell, is skipped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/pg.h"

namespace phone {

class SGenderDetector {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Names = std::unordered_map<std::string, uint8_t, Hash, std::equal_to<>>;

public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::minutes kMaxAge{10};

    // `now` tells the time (injectable for tests).
    explicit SGenderDetector(Clock now = [] { return std::chrono::system_clock::now(); });

    // Loads the dictionary when the last load is more than 10 minutes old (or never happened).
    // Names come from the files of `namesDir` (the setting N2G_DATABASE), then from first_names
    // through `pool` (none when null). Failures are logged and never reported to the caller.
    void Init(const std::string& namesDir, db::Pool* pool);

    // The gender byte stored for an already lower-cased name, or 0.
    uint8_t Detect(std::string_view lowerName) const;
    // True when the lower-cased text is a known name. Does not load: call Init first.
    bool IsFirstName(std::string_view text) const;
    size_t Size() const;

    // The dictionary as the last load left it, looked up without the detector's lock: a later
    // load replaces the detector's dictionary, not this one. For a caller looking up many names
    // (an import's rows).
    class Snapshot {
    public:
        // As SGenderDetector::Detect on the dictionary of the moment the snapshot was taken.
        uint8_t Detect(std::string_view lowerName) const;

    private:
        friend class SGenderDetector;
        std::shared_ptr<const Names> names_;
    };
    Snapshot Current() const;

private:
    // The gender `names` holds for `lowerName`, 0 when none (or no dictionary).
    static uint8_t Lookup(const Names* names, std::string_view lowerName);

    Clock now_;
    mutable std::shared_mutex mtx;
    std::shared_ptr<const Names> names = std::make_shared<const Names>();
    std::chrono::system_clock::time_point loadedAt{};
};

// The process-wide dictionary.
SGenderDetector& GenderDetector();

// IsFirstName of the process-wide dictionary.
bool IsFirstName(std::string_view text);

// True for the gender words male, female, f and m, in any letter case, with leading and
// trailing dots ignored (M, m., Female, MALE).
bool IsGender(std::string_view text);

// Unicode lower case of UTF-8 text (invalid bytes become U+FFFD).
std::string ToLowerUtf8(std::string_view text);

// Column indexes from a name file's name ("names_n0_g1.csv" gives 0 and 1); false when the
// name does not carry two non-negative indexes.
bool ColumnsFromFileName(std::string_view fileName, int& nameColumn, int& genderColumn);

}  // namespace phone
