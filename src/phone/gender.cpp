/*
 * Builds a dictionary from lower-cased first names to one gender byte and answers lookups on it.
 * Init fills a fresh map from the name files, plain or zipped, and then from the database, each
 * later source overwriting earlier ones, and publishes it by replacing a shared pointer. Names
 * pass through ToLowerUtf8 both when stored and in IsFirstName, while Detect expects its caller to
 * have done so. The byte 0 is never stored, so it can stand for "unknown" in every lookup. One
 * shared mutex guards the pointer and the load time; a Snapshot keeps its own reference and needs
 * no lock.
 */
#include "phone/gender.h"

#include <fmt/format.h>
#include <utf8proc.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "phone/csv_records.h"

namespace phone {
namespace {

// First byte of the upper-cased text (0 for an empty text).
uint8_t UpperFirstByte(std::string_view text) {
    if (text.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                            static_cast<utf8proc_ssize_t>(text.size()), &cp);
    // On invalid UTF-8 utf8proc reports a negative length and no usable code point, so the
    // replacement character is upper-cased instead.
    if (len <= 0) cp = 0xFFFD;
    std::string upper;
    base::AppendRune(upper, static_cast<char32_t>(utf8proc_toupper(cp)));
    // Beyond ASCII this is only the lead byte of the encoded letter, so different letters can give
    // the same value.
    return static_cast<uint8_t>(upper[0]);
}

// Looks for the dot only after the last slash: "a.b/readme" gives "", "x/NAMES.CSV" gives ".csv".
std::string LowerExt(std::string_view name) {
    size_t slash = name.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    if (dot == std::string_view::npos) return "";
    return ToLowerUtf8(base.substr(dot));
}

// from_chars takes no plus sign, so one is removed first. The whole text must be digits that fit
// an int: "+2" gives 2, while "1a", "-1" and "" fail. `out` is assigned in the last operand, hence
// only on success.
bool ParseIndex(std::string_view s, int& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v >= 0 && (out = v, true);
}

// Stores the records of one file; returns the number stored.
template <class Map>
int ReadRecords(std::string_view data, int nameColumn, int genderColumn, Map& names) {
    CsvRecords reader(data);
    std::vector<std::string> rec;
    int stored = 0;
    // The larger index decides whether a record is long enough: with columns 0 and 3 a record
    // needs at least 4 cells.
    const size_t need = static_cast<size_t>(std::max(nameColumn, genderColumn));
    while (reader.Next(rec)) {
        if (rec.size() <= need) continue;
        uint8_t gender = UpperFirstByte(rec[static_cast<size_t>(genderColumn)]);
        if (gender == 0) continue;
        // Assignment, not insertion: a repeated name takes the latest gender. The count still
        // rises, so it can exceed the number of distinct names.
        names[ToLowerUtf8(rec[static_cast<size_t>(nameColumn)])] = gender;
        ++stored;
    }
    return stored;
}

// An empty file counts as read: streaming no characters sets the fail bit of `ss`, not of `in`.
bool ReadFile(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = std::move(ss).str();
    return true;
}

// RAII for an open archive.
struct ZipArchive {
    zip_t* z = nullptr;
    ~ZipArchive() {
        if (z) zip_discard(z);
    }
};

// Declared inside the entry loop, so each entry is closed before the archive it belongs to is
// discarded.
struct ZipFile {
    zip_file_t* f = nullptr;
    ~ZipFile() {
        if (f) zip_fclose(f);
    }
};

// Entry names decide only whether an entry is read; the columns come from the caller. A failing
// entry is logged and skipped, and the remaining ones are still read.
template <class Map>
void ReadZip(const std::filesystem::path& path, const std::string& fileName, int nameColumn,
             int genderColumn, Map& names) {
    const base::Logger& log = base::Log();
    int err = 0;
    ZipArchive archive;
    archive.z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (archive.z == nullptr) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        log.Error(fmt::format("open {}: {}", path.string(), zip_error_strerror(&ze)));
        // Frees the message text that zip_error_strerror returned, so it must follow the logging.
        zip_error_fini(&ze);
        return;
    }
    log.Debug(fmt::format("Open zip:{}", fileName));
    zip_int64_t count = zip_get_num_entries(archive.z, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.z, static_cast<zip_uint64_t>(i), 0);
        // A missing name becomes "", which has no extension and is skipped below, as is a
        // directory entry ending in a slash.
        std::string entry = raw ? raw : "";
        std::string ext = LowerExt(entry);
        if (ext != ".csv" && ext != ".txt") {
            log.Error(fmt::format("Unknown EXT: {}", ext));
            continue;
        }
        ZipFile file;
        file.f = zip_fopen_index(archive.z, static_cast<zip_uint64_t>(i), 0);
        std::string data;
        bool ok = file.f != nullptr;
        if (ok) {
            char buf[65536];
            zip_int64_t n;
            while ((n = zip_fread(file.f, buf, sizeof buf)) > 0) {
                data.append(buf, static_cast<size_t>(n));
            }
            // zip_fread gives 0 at the end and a negative value on failure, so a partly read entry
            // is dropped whole.
            ok = n == 0;
        }
        if (!ok) {
            log.Error(fmt::format("Cannot open zip: {}", entry));
            continue;
        }
        int stored = ReadRecords(data, nameColumn, genderColumn, names);
        log.Debug(fmt::format("Read zip:{}: {}", entry, stored));
    }
}

}  // namespace

std::string ToLowerUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
        if (len <= 0) {
            base::AppendRune(out, base::kReplacementChar);
            // Skips a single byte, so decoding resumes at the next one: a stray 0xC3 before "A"
            // gives U+FFFD and then "a".
            ++i;
            continue;
        }
        base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(cp)));
        i += static_cast<size_t>(len);
    }
    return out;
}

bool ColumnsFromFileName(std::string_view fileName, int& nameColumn, int& genderColumn) {
    std::string_view stem = fileName.substr(0, fileName.find('.'));
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t us = stem.find('_', start);
        parts.push_back(stem.substr(start, us == std::string_view::npos ? us : us - start));
        if (us == std::string_view::npos) break;
        start = us + 1;
    }
    // "names_n0_g1.csv" splits into "names", "n0" and "g1". Exactly three parts are required, so
    // "us_names_n0_g1.csv" is refused. The letter before each index is dropped unchecked.
    if (parts.size() != 3 || parts[1].size() < 2 || parts[2].size() < 2) return false;
    int name = 0, gender = 0;
    if (!ParseIndex(parts[1].substr(1), name) || !ParseIndex(parts[2].substr(1), gender)) {
        return false;
    }
    // Written only after both indexes parsed, so a refused name leaves the caller's values alone.
    nameColumn = name;
    genderColumn = gender;
    return true;
}

SGenderDetector::SGenderDetector(Clock now) : now_(std::move(now)) {}

void SGenderDetector::Init(const std::string& namesDir, db::Pool* pool) {
    namespace fs = std::filesystem;
    // Taken before the age check and held for the whole load: a second caller waits, then finds
    // the new load time and returns. Lookups through the detector wait as well.
    std::unique_lock lock(mtx);
    const auto now = now_();
    // After a load at 12:00:00 a call at 12:10:00 still returns; one at 12:10:01 loads again.
    if (loadedAt >= now - kMaxAge) return;

    const base::Logger& log = base::Log();
    Names fresh;
    const fs::path dir = namesDir;
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) entries.clear();  // an unreadable directory gives no names
    // Directory order is unspecified. Sorting makes the winner of a duplicate name predictable:
    // the file later in name order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });

    for (const auto& entry : entries) {
        std::error_code dec;
        if (entry.is_directory(dec)) continue;
        const std::string fileName = entry.path().filename().string();
        int nameColumn = 0, genderColumn = 0;
        if (!ColumnsFromFileName(fileName, nameColumn, genderColumn)) {
            log.Error("cannot gen indexes from names");
            continue;
        }
        const std::string ext = LowerExt(fileName);
        if (ext == ".csv" || ext == ".txt") {
            std::string data;
            if (!ReadFile(entry.path(), data)) {
                log.Error(fmt::format("Cannot open csv: {}", fileName));
                continue;
            }
            int stored = ReadRecords(data, nameColumn, genderColumn, fresh);
            log.Debug(fmt::format("Read csv:{}: {}", fileName, stored));
        } else if (ext == ".zip") {
            ReadZip(entry.path(), fileName, nameColumn, genderColumn, fresh);
        } else {
            log.Error(fmt::format("Unknown EXT: {}", ext));
        }
    }

    // Runs after the files so that its rows overwrite theirs. If the query fails, the names from
    // the files remain.
    if (pool != nullptr) {
        auto rows = pool->Exec("select first_name, gender from first_names");
        if (rows.ok()) {
            const db::Rows& r = rows.value();
            int stored = 0;
            for (int i = 0; i < r.size(); ++i) {
                if (r.IsNull(i, 0) || r.IsNull(i, 1)) continue;
                uint8_t gender = UpperFirstByte(r.Get(i, 1));
                if (gender == 0) continue;  // empty gender: nothing to store
                fresh[ToLowerUtf8(r.Get(i, 0))] = gender;
                ++stored;
            }
            log.Debug(fmt::format("Read names from database: {} rows", stored));
        }
    }

    // Snapshots taken earlier keep the previous map alive until the last of them is gone.
    names = std::make_shared<const Names>(std::move(fresh));
    // The time read before loading began; it is set even when some sources could not be read, so
    // they are tried again only after kMaxAge.
    loadedAt = now;
    log.Debug(fmt::format("Name database: {}", names->size()));
}

uint8_t SGenderDetector::Lookup(const Names* names, std::string_view lowerName) {
    if (names == nullptr) return 0;
    auto it = names->find(lowerName);
    return it == names->end() ? 0 : it->second;
}

uint8_t SGenderDetector::Detect(std::string_view lowerName) const {
    std::shared_lock lock(mtx);
    return Lookup(names.get(), lowerName);
}

// Copies only the pointer under the lock, so the cost does not depend on the dictionary's size.
SGenderDetector::Snapshot SGenderDetector::Current() const {
    Snapshot out;
    std::shared_lock lock(mtx);
    out.names_ = names;
    return out;
}

uint8_t SGenderDetector::Snapshot::Detect(std::string_view lowerName) const {
    return Lookup(names_.get(), lowerName);
}

// Any stored byte counts, not just M or F.
bool SGenderDetector::IsFirstName(std::string_view text) const {
    return Detect(ToLowerUtf8(text)) != 0;
}

size_t SGenderDetector::Size() const {
    std::shared_lock lock(mtx);
    // The pointer starts at an empty map and is only ever replaced by another map, so it is never
    // null here.
    return names->size();
}

SGenderDetector& GenderDetector() {
    // Constructed once on first use, even with several threads calling; it stays empty until Init
    // has run.
    static SGenderDetector detector;
    return detector;
}

bool IsFirstName(std::string_view text) { return GenderDetector().IsFirstName(text); }

bool IsGender(std::string_view text) {
    // Trims dots at the ends only: "..M." becomes "m", "m.f" stays whole and fails, and text of
    // nothing but dots is refused.
    size_t b = text.find_first_not_of('.');
    if (b == std::string_view::npos) return false;
    size_t e = text.find_last_not_of('.');
    std::string word = ToLowerUtf8(text.substr(b, e - b + 1));
    return word == "male" || word == "female" || word == "f" || word == "m";
}

}  // namespace phone
