/*
 * Answers an upload with a preview of its rows or lines and, where possible, a guess at what each
 * column holds. The route opens the source, UploadAnswer builds the JSON from the reader's
 * preview, and then the reader is closed and the stored file kept or dropped. One row limit
 * governs how much is examined for the guess, another how much is shown. The country and region
 * sets are loaded apart from this and shared read-only between requests.
 */
#include "api/upload_routes.h"

#include <string_view>
#include <vector>

#include "base/log.h"
#include "phone/gender.h"
#include "sources/column_recognition.h"
#include "sources/csv_reader.h"

namespace api {
using Json = nlohmann::json;
namespace {

// Keeps empty pieces: "a;;b" split by ";" gives "a", "", "b", and a trailing separator adds a last
// "". Empty text gives one empty piece, so the result is never empty.
std::vector<std::string> SplitAll(std::string_view text, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator would be found at `start` each time without moving it, and the loop below
    // would not end.
    if (sep.empty()) {
        out.emplace_back(text);
        return out;
    }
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

Json RowsJson(const std::vector<sources::Row>& rows, size_t limit) {
    Json out = Json::array();
    for (size_t i = 0; i < rows.size() && i < limit; ++i) out.push_back(rows[i]);
    return out;
}

}  // namespace

// A set that fails to load is logged and left at its default, so the other set and the uploads
// themselves still work.
UploadSets LoadUploadSets(db::Pool& pool) {
    UploadSets sets;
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

Json UploadAnswer(sources::PreviewSource& reader, const sources::SourceInfo& info,
                  const UploadSets& sets, const std::string& namesDir, db::Pool* namesPool) {
    sources::Preview preview = reader.PreviewRows(kUploadGuessRows);

    // Without a file id, as with pasted text, the answer carries an empty id and the type "csv".
    std::string fileId;
    std::string fileType = "csv";
    if (!info.file_id.empty()) {
        fileId = info.file_id;
        fileType = info.file_type;
    }

    // Lists every key up front, so clients find them all whichever branch runs; the branches below
    // only overwrite values.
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

    // Ready-made rows are shown as they are: no mapping is guessed for them and "mapping" stays
    // {}.
    if (!preview.rows.empty()) {
        answer["data_rowset"] = RowsJson(preview.rows, kUploadAnswerRows);
    } else if (!preview.sheets.empty() || !preview.text.empty()) {
        std::vector<sources::Row> examined;
        if (fileType == "csv") {
            // For "a;b\nc;d" with ";" detected, `examined` becomes [["a","b"],["c","d"]]. All
            // lines are examined, but only the first kUploadAnswerRows go back as text.
            std::vector<std::string> lines = SplitAll(preview.text, "\n");
            const std::string delimiter = sources::DetectDelimiter(lines);
            for (const auto& line : lines) examined.push_back(SplitAll(line, delimiter));
            std::string shown;
            for (size_t i = 0; i < lines.size() && i < kUploadAnswerRows; ++i) {
                if (i > 0) shown += '\n';
                shown += lines[i];
            }
            answer["data_lines"] = shown;
            answer["delimiter"] = delimiter;
        } else {
            // Rows of all sheets are put together, so one mapping is guessed for the whole
            // workbook.
            for (const auto& [index, rows] : preview.sheets)
                examined.insert(examined.end(), rows.begin(), rows.end());
        }
        phone::GenderDetector().Init(namesDir, namesPool);
        // Holds pointers into `sets`, so it must not outlive this call.
        sources::SColumnGuessSets guessSets{.countries = &sets.countries, .regions = &sets.regions};
        Json mapping = Json::object();
        for (const auto& [role, column] : sources::GuessMapping(examined, guessSets))
            mapping[role] = column;
        answer["mapping"] = std::move(mapping);
    }

    if (fileType == "excel") {
        // Previews again with the answer's limit. JSON keys are strings, so sheet 0 appears under
        // "0".
        sources::Preview shown = reader.PreviewRows(kUploadAnswerRows);
        Json sheets = Json::object();
        for (const auto& [index, rows] : shown.sheets)
            sheets[std::to_string(index)] = RowsJson(rows, kUploadAnswerRows);
        answer["data_sheets"] = std::move(sheets);
        answer["sheets"] = shown.sheet_names;
    }
    return answer;
}

void RegisterUploadRoutes(http::Server& server, const SourcePlace& place,
                          const std::shared_ptr<const UploadSets>& sets,
                          const std::string& namesDir) {
    // The copied shared_ptr keeps the sets alive as long as the route. The pool inside `place` is
    // a plain pointer and has to outlive the server.
    http::Post(
        server, "/upload",
        [place, sets, namesDir](const http::Request&, http::Response& res, const http::Body& body) {
            auto source = SelectSource(body, place);
            if (!source.ok()) return http::ReplyError(res, source.error);
            http::Json answer =
                UploadAnswer(*source.reader, source.info, *sets, namesDir, place.pool);
            source.reader->Close();
            // A stored part stays for the import that names its file id; pasted text has no
            // id, and its file goes with the selection.
            if (!source.info.file_id.empty()) source.staged.Release();
            http::Reply(res, 200, answer);
        });
}

}  // namespace api
