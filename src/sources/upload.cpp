/*
 * Builds the JSON answer that describes an opened source, and looks after the files staged for
 * imports. UploadAnswer() takes a large preview, guesses the column mapping from it, and puts only
 * a shorter part into the answer. Separately, a detached thread sweeps the upload directory for
 * old files. QueuedSourceReadable() tells whether the file a queued job names can still be opened,
 * which may no longer hold after a sweep.
 */
#include "sources/upload.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "phone/gender.h"
#include "sources/column_recognition.h"
#include "sources/csv_reader.h"
#include "sources/file_source.h"

namespace sources {
using Json = nlohmann::json;
namespace {

std::vector<std::string> SplitAll(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator matches at every position without advancing, so the loop below would
    // never end; the text is returned whole instead.
    if (sep.empty()) {
        out.emplace_back(text);
        return out;
    }
    // Empty pieces are kept, so columns hold their positions: "a,,b" gives "a", "" and "b", and a
    // trailing separator adds a last empty piece.
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

Json RowsJson(const std::vector<Row>& rows, size_t limit) {
    Json out = Json::array();
    for (size_t i = 0; i < rows.size() && i < limit; ++i) out.push_back(rows[i]);
    return out;
}

}  // namespace

UploadSets LoadUploadSets(db::Pool& pool) {
    UploadSets sets;
    // The two sets load independently, so a failure of one does not keep the other from being
    // used.
    if (auto c = phone::GetCountryNameCache(pool); c.ok())
        sets.countries = std::move(c).value();
    else
        base::Log().Error(c.error().text());
    if (auto r = phone::GetRegionCache(pool); r.ok())
        sets.regions = std::move(r).value();
    else
        base::Log().Error(r.error().text());
    return sets;
}

Json UploadAnswer(PreviewSource& reader, const SourceInfo& info, const UploadSets& sets,
                  const std::string& namesDir, db::Pool* namesPool) {
    // The preview has to come before the clean-up below, which may delete the file it is read
    // from.
    Preview preview = reader.PreviewRows(kUploadGuessRows);

    std::string fileId;
    std::string fileType = "csv";
    if (!info.file_id.empty()) {
        fileId = info.file_id;
        fileType = info.file_type;
    } else {
        // Without a file id no later request can name the file. The type then stays "csv",
        // whatever info.file_type holds.
        RemoveStagedFile(info);
    }

    Json answer = {
        {"file_id", fileId},
        {"file_type", fileType},
        {"original_file_name", info.name},
        {"sheets", nullptr},
        {"data_lines", ""},
        {"data_rowset", nullptr},
        {"data_sheets", nullptr},
        {"data_count", preview.count},
        {"mapping", Json::object()},
        {"delimiter", ""},
    };

    // Rows from a database source are shown as they are, and no mapping is guessed: the answer
    // keeps its empty object.
    if (!preview.rows.empty()) {
        answer["data_rowset"] = RowsJson(preview.rows, kUploadAnswerRows);
    } else if (!preview.sheets.empty() || !preview.text.empty()) {
        std::vector<Row> examined;
        if (fileType == "csv") {
            std::vector<std::string> lines = SplitAll(preview.text, "\n");
            const std::string delimiter = DetectDelimiter(lines);
            for (const auto& line : lines) examined.push_back(SplitAll(line, delimiter));
            std::string shown;
            // Up to 300 lines serve the guess, but only the first 30 are shown, joined without a
            // final line end.
            for (size_t i = 0; i < lines.size() && i < kUploadAnswerRows; ++i) {
                if (i > 0) shown += '\n';
                shown += lines[i];
            }
            answer["data_lines"] = shown;
            answer["delimiter"] = delimiter;
        } else {
            // The rows of the sheets are pooled in sheet order, so a workbook gets one mapping
            // rather than one for each sheet.
            for (const auto& [index, rows] : preview.sheets)
                examined.insert(examined.end(), rows.begin(), rows.end());
        }
        phone::GenderDetector().Init(namesDir, namesPool);
        SColumnGuessSets guessSets{.countries = &sets.countries, .regions = &sets.regions};
        Json mapping = Json::object();
        for (const auto& [role, column] : GuessMapping(examined, guessSets)) mapping[role] = column;
        answer["mapping"] = std::move(mapping);
    }

    if (fileType == "excel") {
        // A second, smaller preview fills the sheets. The file is still in place, because "excel"
        // is only reached with a file id, and then nothing was removed above.
        Preview shown = reader.PreviewRows(kUploadAnswerRows);
        Json sheets = Json::object();
        for (const auto& [index, rows] : shown.sheets)
            sheets[std::to_string(index)] = RowsJson(rows, kUploadAnswerRows);
        answer["data_sheets"] = std::move(sheets);
        answer["sheets"] = shown.sheet_names;
    }
    return answer;
}

int RemoveStaleUploads(const std::string& dir, int64_t maxAgeSeconds) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A directory that is missing or cannot be opened counts as having nothing to remove.
    if (ec) return 0;
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // rfind with position 0 can only match at the start of the name, which makes it a prefix
        // test.
        if (name.rfind("upload_", 0) != 0 && name.rfind(".part_", 0) != 0) continue;
        struct stat st {};
        // lstat: a symbolic link is not followed and not removed.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A file exactly at the maximum age stays, and so does one whose time lies in the future,
        // as the difference is then negative.
        if (now - st.st_mtime <= maxAgeSeconds) continue;
        if (::unlink(it->path().c_str()) == 0) {
            ++removed;
            base::Log().Debug(fmt::format("Removed stale upload: {}", it->path().string()));
        }
    }
    return removed;
}

void StartUploadSweep(std::string dir, int64_t maxAgeSeconds) {
    // The thread outlives this call, so it owns a copy of the directory name.
    std::thread([dir = std::move(dir), maxAgeSeconds] {
        for (;;) {
            // A negative age would make even a file written this second count as stale.
            const int64_t age = std::max<int64_t>(maxAgeSeconds, 0);
            RemoveStaleUploads(dir, age);
            // A maximum age of one day, 86400 s, gives 3600 and is capped to 600 s; 2400 s gives a
            // sweep every 100 s; an age under 24 s gives 0, raised to 1 so that the loop does not
            // spin.
            const int64_t every = std::clamp<int64_t>(age / 24, 1, 600);
            std::this_thread::sleep_for(std::chrono::seconds(every));
        }
    }).detach();
}

bool QueuedSourceReadable(const std::string& dir, const std::string& job) {
    try {
        const auto j = nlohmann::json::parse(job);
        const std::string id = j.value("file_id", std::string());
        if (id.empty()) return true;
        // Opening the file tests more than its existence: it must be readable by this process. The
        // descriptor is closed again at once.
        auto fd = OpenStoredFile(GetImportFilePath(dir, id));
        if (!fd.ok()) return false;
        ::close(*fd);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace sources
