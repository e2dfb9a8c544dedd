#include "api/source_request.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "api/db_source_request.h"
#include "sources/csv_reader.h"
#include "sources/file_source.h"
#include "uploads/uploads.h"

namespace api {
namespace {

// The file system's message as the answers show it: "open <path>: no such file or directory".
base::Error FsError(std::string_view op, const std::string& path, int err) {
    // Copied at once, since strerror may reuse its buffer. Only a leading ASCII capital is
    // lowered: "No such file" becomes "no such file".
    std::string reason = std::strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return base::Error(base::ErrorCode::kIOError, fmt::format("{} {}: {}", op, path, reason));
}

// Fields marked "form only" are not read from JSON bodies.
const http::Body& FormOnly(const http::Body& body) {
    // Static because a reference is returned. For a JSON body the binder then finds none of the
    // form fields, so a required one fails.
    static const http::Body empty = http::Body::FromForm({});
    return body.IsJson() ? empty : body;
}

// Binds SRouteSourceCsv.
base::Error BindDelimiter(const http::Body& body, std::string& delimiter) {
    return http::Binder(body, "SRouteSourceCsv").Text("Delimiter", "delimiter", delimiter).Finish();
}

// Binds SRouteSourceExcel.
base::Error BindSheet(const http::Body& body, int64_t& sheet) {
    return http::Binder(body, "SRouteSourceExcel").Int("SheetId", "sheet_id", sheet).Finish();
}

BoundSource BindTextFields(const http::Body& body, const SourcePlace&) {
    BoundSource out;
    if (auto err = http::Binder(FormOnly(body), "SRouteSourceText")
                       .Text("Text", "text", out.fields.text, {.required = true})
                       .Finish();
        !err.ok())
        return BoundSource::Fail(err);
    if (auto err = BindDelimiter(body, out.fields.delimiter); !err.ok())
        return BoundSource::Fail(err);
    return out;
}

SourceSelection OpenText(const SourceFields& f, const SourcePlace& place) {
    const std::string id = uploads::NewFileId("csv");
    const std::string& dir = place.upload_dir;
    const std::string path = uploads::FilePath(dir, id);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return SourceSelection::Fail(FsError("open", path, errno));
    uploads::StagedUpload staged(path);
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        int err = errno;
        ::close(fd);
        return SourceSelection::Fail(FsError("open", path, err));
    }
    if (std::fwrite(f.text.data(), 1, f.text.size(), file) != f.text.size() ||
        std::fflush(file) != 0) {
        int err = errno;
        std::fclose(file);
        return SourceSelection::Fail(FsError("write", path, err));
    }
    std::rewind(file);
    auto csv = std::make_unique<sources::CsvReader>(file, id, place.line_cap);
    csv->SetDelimiterFrom(f.delimiter);

    SourceSelection out;
    out.reader = std::move(csv);
    out.info.name = id;
    out.info.source_name = id;
    out.info.fs_file_id = id;
    out.info.upload_dir = dir;
    out.staged = std::move(staged);
    return out;
}

BoundSource BindFileFields(const http::Body& body, const SourcePlace& place) {
    BoundSource out;
    SourceFields& f = out.fields;
    if (auto err =
            http::Binder(FormOnly(body), "SRouteSourceFile")
                .File("File", "file", f.part, {.required_without = "file_id"})
                .Text("FileId", "file_id", f.file_id, {.required_without = "file", .file_id = true})
                .Text("OriginalFileName", "original_file_name", f.name)
                .Finish();
        !err.ok())
        return BoundSource::Fail(err);

    if (f.part != nullptr) {
        // The part takes a new id; it is stored under it only when the source is opened.
        f.name = f.part->filename;
        f.file_id = uploads::NewFileId(uploads::Extension(f.part->filename));
    } else {
        // The stored file must be there (a regular file, not reached through a symbolic link)
        // before any reader-specific field is read. It is opened here, once: the reader takes
        // this descriptor, so a file swapped in under the name later is never read.
        auto file = uploads::OpenStored(uploads::FilePath(place.upload_dir, f.file_id));
        if (!file.ok()) return BoundSource::Fail(file.error());
        f.stored = std::make_shared<uploads::File>(std::move(file).value());
    }

    if (sources::FileKindOf(f.file_id) == sources::FileKind::Text) {
        if (auto err = BindDelimiter(body, f.delimiter); !err.ok()) return BoundSource::Fail(err);
    } else {
        if (auto err = BindSheet(body, f.sheet); !err.ok()) return BoundSource::Fail(err);
    }
    return out;
}

SourceSelection OpenFile(const SourceFields& f, const SourcePlace& place) {
    const std::string& dir = place.upload_dir;
    const std::string path = uploads::FilePath(dir, f.file_id);
    uploads::StagedUpload staged;
    uploads::File file;
    if (f.part != nullptr) {
        // The part was streamed to a file of the upload folder: it is moved in place.
        if (auto err = f.part->TakeFile(path); !err.ok()) return SourceSelection::Fail(err);
        staged = uploads::StagedUpload(path);
    } else if (f.stored && f.stored->valid()) {
        file = uploads::File(f.stored->Release());  // the descriptor binding opened
    }
    if (!file.valid()) {
        auto opened = uploads::OpenStored(path);
        if (!opened.ok()) return SourceSelection::Fail(opened.error());
        file = std::move(opened).value();
    }

    const sources::FileKind kind = sources::FileKindOf(f.file_id);
    sources::OpenedFile opened =
        sources::OpenFileSource(std::move(file), path, kind, f.name, f.delimiter,
                                static_cast<int>(f.sheet), place.line_cap);
    if (!opened.reader) return SourceSelection::Fail(opened.error);

    SourceSelection out;
    out.reader = std::move(opened.reader);
    out.info = std::move(opened.info);
    out.info.file_id = f.file_id;
    out.info.fs_file_id = f.file_id;
    out.info.upload_dir = dir;
    out.staged = std::move(staged);
    return out;
}

}  // namespace

bool IsUploadSource(std::string_view type) { return type == kSourceText || type == kSourceFile; }

const std::vector<SourceType>& SourceTypes() {
    static const std::vector<SourceType> types = {
        {kSourceText, BindTextFields, OpenText},
        {kSourceFile, BindFileFields, OpenFile},
        {kSourcePhoneBook, BindPhoneBookFields, OpenPhoneBookSource},
        {kSourceCampaign, BindCampaignFields, OpenCampaignSource},
        {kSourceNumberLookup, BindNumberLookupFields, OpenNumberLookupSource},
    };
    return types;
}

BoundSource BindSource(const http::Body& body, const SourcePlace& place) {
    std::string type;
    http::Rules rule{.required = true};
    // A word outside the list fails this rule, so the error at the end is left for listed types
    // whose table entry is missing or incomplete.
    rule.oneof.assign(kSourceTypeNames.begin(), kSourceTypeNames.end());
    if (auto err = http::Binder(body, "SRouteSourceType")
                       .Text("SourceType", "source_type", type, rule)
                       .Finish();
        !err.ok())
        return BoundSource::Fail(err);
    for (const auto& t : SourceTypes()) {
        if (type != t.name || !t.bind || !t.open) continue;
        BoundSource out = t.bind(body, place);
        // Set after the binder ran, because the binder returns fresh fields without a type.
        // OpenSource cannot find the opener without it.
        out.fields.type = type;
        return out;
    }
    return BoundSource::Fail(base::Error(base::ErrorCode::kInvalidArgument, kErrUnknownSource));
}

SourceSelection OpenSource(const SourceFields& fields, const SourcePlace& place) {
    for (const auto& t : SourceTypes()) {
        if (fields.type == t.name && t.open) return t.open(fields, place);
    }
    return SourceSelection::Fail(base::Error(base::ErrorCode::kInvalidArgument, kErrUnknownSource));
}

SourceSelection SelectSource(const http::Body& body, const SourcePlace& place) {
    BoundSource bound = BindSource(body, place);
    if (!bound.ok()) return SourceSelection::Fail(bound.error);
    return OpenSource(bound.fields, place);
}

// Calls the opener directly: BindTextFields leaves the type empty, and OpenSource would refuse
// that as an unknown source.
SourceSelection SelectTextSource(const http::Body& body, const SourcePlace& place) {
    BoundSource bound = BindTextFields(body, place);
    if (!bound.ok()) return SourceSelection::Fail(bound.error);
    return OpenText(bound.fields, place);
}

SourceSelection SelectFileSource(const http::Body& body, const SourcePlace& place) {
    BoundSource bound = BindFileFields(body, place);
    if (!bound.ok()) return SourceSelection::Fail(bound.error);
    return OpenFile(bound.fields, place);
}

}  // namespace api
