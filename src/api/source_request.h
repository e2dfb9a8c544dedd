#pragma once
// Source selection: the one place where request fields become a row source. A request names
// its rows with `source_type` plus the fields of that type. Selection runs in two steps so that
// a request can be checked whole before anything is written:
//
//   BindSource   reads `source_type` and the fields of that type (an invalid argument on a
//                binding failure, and for a stored file named by `file_id` when it is not
//                there); writes nothing
//   OpenSource   stages pasted text and uploaded file parts in the upload folder and opens the
//                source with what is known about it (sources::SourceInfo), or gives the error
//                to answer with (its kind chooses the status)
//
// A file that the request itself staged is owned by the selection's uploads::StagedUpload: it is
// deleted when the selection goes away, unless the caller handed it on with Release().
//
// Adding a source type: write a binder that fills SourceFields from the body and an opener that
// opens them, then add both to the table in SourceTypes() (source_request.cpp). A type listed in
// kSourceTypeNames without an entry is refused as "unknown source" (an invalid argument).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/error.h"
#include "db/pg.h"
#include "sources/csv_reader.h"
#include "sources/row_source.h"
#include "uploads/uploads.h"

namespace api {

inline constexpr const char* kSourceText = "source-text";
inline constexpr const char* kSourceFile = "source-file";
inline constexpr const char* kSourcePhoneBook = "source-phone-book";
inline constexpr const char* kSourceCampaign = "source-campaign";
inline constexpr const char* kSourceNumberLookup = "source-number-lookup";

// The words the `source_type` rule accepts, in this order.
inline constexpr std::array<const char*, 5> kSourceTypeNames = {
    kSourceText, kSourceFile, kSourcePhoneBook, kSourceCampaign, kSourceNumberLookup};

inline constexpr const char* kErrUnknownSource = "unknown source";

// True for the types whose rows come from a file of the upload folder (pasted text, files).
// Such a source never brings a column mapping of its own.
bool IsUploadSource(std::string_view type);

// The fields of a request's row source, as bound.
struct SourceFields {
    std::string type;  // one of kSourceTypeNames
    // source-text
    std::string text;
    // source-file: a part sent with the request, or the id of a stored upload. For a part the
    // id is the new id it will be stored under.
    const http::FilePart* part = nullptr;
    std::string file_id;
    // A stored file named by `file_id`, opened (once) when it was bound; the opener hands this
    // descriptor to the reader.
    std::shared_ptr<uploads::File> stored;
    std::string name;  // the original file name
    // Text files and pasted text: the delimiter; workbooks: the sheet.
    std::string delimiter;
    int64_t sheet = 0;
    // Database sources: the book, campaign or task id, the filter and the random sample size.
    int64_t id = 0;
    std::string filter;
    int64_t random = 0;
};

// Where the sources are read: the upload folder (IMPORT_UPLOAD_DIR) and the longest text line
// kept (IMPORT_MAX_LINE_BYTES through sources::LineCap) for uploads, the pool for the sources
// backed by the platform's tables.
struct SourcePlace {
    std::string upload_dir;
    size_t line_cap = sources::kDefaultMaxLineBytes;
    db::Pool* pool = nullptr;  // none: the database sources cannot be opened
};

// The outcome of binding: the fields, or an error.
struct BoundSource {
    SourceFields fields;
    base::Error error;

    bool ok() const { return error.ok(); }

    static BoundSource Fail(base::Error error) {
        BoundSource b;
        b.error = std::move(error);
        return b;
    }
};

// The outcome of opening: a source, or an error.
struct SourceSelection {
    std::shared_ptr<sources::PreviewSource> reader;
    sources::SourceInfo info;
    base::Error error;
    // The file this request itself created for the source (pasted text, a file part sent with
    // the request): nobody else can name it, so it goes away with a request that fails.
    uploads::StagedUpload staged;

    static SourceSelection Fail(base::Error error) {
        SourceSelection s;
        s.error = std::move(error);
        return s;
    }
    bool ok() const { return reader != nullptr; }
};

using SourceBinder = std::function<BoundSource(const http::Body&, const SourcePlace&)>;
using SourceOpener = std::function<SourceSelection(const SourceFields&, const SourcePlace&)>;

struct SourceType {
    const char* name;
    SourceBinder bind;  // empty: the type is accepted by the rule but cannot be opened here
    SourceOpener open;
};

// Every source type with its binder and opener.
const std::vector<SourceType>& SourceTypes();

// Reads `source_type` and the fields of that type from `body`. Writes nothing.
BoundSource BindSource(const http::Body& body, const SourcePlace& place);
// Opens bound fields: stages pasted text or a file part, then opens the reader.
SourceSelection OpenSource(const SourceFields& fields, const SourcePlace& place);
// BindSource, then OpenSource.
SourceSelection SelectSource(const http::Body& body, const SourcePlace& place);

// Both steps for one type (the fuzz targets and tests drive them directly).
SourceSelection SelectTextSource(const http::Body& body, const SourcePlace& place);
SourceSelection SelectFileSource(const http::Body& body, const SourcePlace& place);

}  // namespace api
