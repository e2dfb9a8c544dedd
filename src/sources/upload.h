#pragma once
// The answer of POST "/upload" (api/upload_routes.h) for an opened row source: a preview of the
// data with the sheet names of a workbook, the detected delimiter of a text file and a guessed
// mapping of column roles; and the sweep of staged uploads that no import used.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "db/pg.h"
#include "phone/country.h"
#include "sources/line_reader.h"

namespace sources {

// The name sets the column guess uses, loaded once at start-up and read-only afterwards.
struct UploadSets {
    phone::NameSet countries;  // lower-cased country names and ISO codes
    phone::NameSet regions;    // lower-cased region codes and names
};

// Loads both sets; a failed load is logged and leaves that set empty.
UploadSets LoadUploadSets(db::Pool& pool);

// Rows kept in the answer, and rows examined for the guess.
inline constexpr int kUploadAnswerRows = 30;
inline constexpr int kUploadGuessRows = 300;

// The answer object for an opened source and what is known about it. A source without a file
// id is cleaned up at once (a pasted text's file is deleted). `namesDir` and `namesPool` feed
// the first-name dictionary (the pool may be null).
nlohmann::json UploadAnswer(PreviewSource& reader, const SourceInfo& info, const UploadSets& sets,
                            const std::string& namesDir, db::Pool* namesPool);

// Removes from `dir` the staged uploads ("upload_*") and unfinished file parts (".part_*") whose
// last change is older than `maxAgeSeconds`; symbolic links and other entries are left alone.
// Returns the number of files removed.
int RemoveStaleUploads(const std::string& dir, int64_t maxAgeSeconds);

// Runs RemoveStaleUploads over `dir` (IMPORT_UPLOAD_DIR) with IMPORT_UPLOAD_MAX_AGE for the life of
// the process: at start and then every max age / 24 (at least every second, at most every 10
// minutes). An upload that an import has opened stays readable by it after removal.
void StartUploadSweep(std::string dir, int64_t maxAgeSeconds);

// Whether the source of an import kept by the database queue (its job text, whose "file_id"
// names a file of `dir` for an upload source) can still be read: the file is there (a source
// without a file id always counts as readable). An unreadable job text counts as unreadable.
bool QueuedSourceReadable(const std::string& dir, const std::string& job);

}  // namespace sources
