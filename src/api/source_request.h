#pragma once
// Source selection: the one place where request fields become a row source. A request names
// its rows with `source_type` plus the fields of that type; getSourceReader reads them, opens
// the matching source (staging pasted text and uploaded file parts in IMPORT_UPLOAD_DIR) and
// hands it back with what is known about it (SourceInfo), or the HTTP status and error to
// answer with.
//
// Adding a source type: write an opener `SourceSelection SelectXxxSource(const http::Body&)` that
// binds the type's fields (400 on a binding failure) and opens the source, then add it to the
// table in SourceTypes() (source_select.cpp). A type listed in kSourceTypeNames without an
// opener answers 400 "unknown source".

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "sources/line_reader.h"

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

// The outcome of a selection: a source (status 0), or a status and an error.
struct SourceSelection {
    std::shared_ptr<sources::PreviewSource> reader;
    sources::SourceInfo info;
    int status = 0;
    base::Error error;
    // True when this request itself created the source's file (pasted text, a file part sent
    // with the request): nobody else can name that file, so a request that fails later may
    // delete it at once.
    bool staged = false;

    static SourceSelection Fail(int status, std::string text) {
        SourceSelection s;
        s.status = status;
        s.error = base::Error(std::move(text));
        return s;
    }
    bool ok() const { return reader != nullptr; }
};

using SourceOpener = std::function<SourceSelection(const api::http::Body&)>;

struct SourceType {
    const char* name;
    SourceOpener open;  // empty: the type is accepted by the rule but cannot be opened here
};

// Every source type with its opener.
const std::vector<SourceType>& SourceTypes();

// Reads `source_type` and the fields of that type from `body` and opens the source.
SourceSelection getSourceReader(const api::http::Body& body);

// The openers of the types read from the upload directory.
SourceSelection SelectTextSource(const api::http::Body& body);
SourceSelection SelectFileSource(const api::http::Body& body);

// The longest extension kept from an uploaded file's name.
inline constexpr size_t kMaxUploadExtension = 16;

// The extension of an uploaded file's name: the text after the last dot when that dot comes
// after the last slash; empty otherwise, and empty when the text holds anything other than
// ASCII letters and digits or is longer than kMaxUploadExtension (such a file is stored without
// an extension and read as text).
std::string UploadExtension(std::string_view filename);

}  // namespace api
