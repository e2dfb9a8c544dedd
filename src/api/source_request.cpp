#include "api/source_request.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/db_source_request.h"
#include "sources/csv_reader.h"
#include "sources/file_source.h"

namespace api {
using namespace sources;
namespace http = api::http;
namespace {

// The file system's message as the answers show it: "open <path>: no such file or directory".
std::string FsError(std::string_view op, const std::string& path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return fmt::format("{} {}: {}", op, path, reason);
}

// Fields marked "form only" are not read from JSON bodies.
const http::Body& FormOnly(const http::Body& body) {
    static const http::Body empty = http::Body::FromForm({});
    return body.IsJson() ? empty : body;
}

// Binds SRouteSourceCsv.
base::Result<std::string> BindDelimiter(const http::Body& body) {
    std::string delimiter;
    if (auto err = http::Binder(body, "SRouteSourceCsv")
                       .Text("Delimiter", "delimiter", delimiter)
                       .Finish())
        return err;
    return delimiter;
}

// Binds SRouteSourceExcel.
base::Result<int64_t> BindSheet(const http::Body& body) {
    int64_t sheet = 0;
    if (auto err =
            http::Binder(body, "SRouteSourceExcel").Int("SheetId", "sheet_id", sheet).Finish())
        return err;
    return sheet;
}

}  // namespace

std::string UploadExtension(std::string_view filename) {
    size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos) return "";
    size_t slash = filename.find_last_of("/\\");
    if (slash != std::string_view::npos && slash > dot) return "";
    std::string_view ext = filename.substr(dot + 1);
    if (ext.size() > kMaxUploadExtension) return "";
    for (char c : ext) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) return "";
    }
    return std::string(ext);
}

SourceSelection SelectTextSource(const http::Body& body) {
    std::string text;
    if (auto err = http::Binder(FormOnly(body), "SRouteSourceText")
                       .Text("Text", "text", text, {.required = true})
                       .Finish())
        return SourceSelection::Fail(400, err.text());

    const std::string id = GenerateImportFileId("csv");
    const std::string path = GetImportFilePath(id);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return SourceSelection::Fail(500, FsError("open", path, errno));
    std::FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        return SourceSelection::Fail(500, FsError("open", path, err));
    }
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
        int err = errno;
        std::fclose(f);
        return SourceSelection::Fail(500, FsError("write", path, err));
    }
    std::rewind(f);
    auto csv = std::make_unique<CsvReader>(f, id);

    auto delimiter = BindDelimiter(body);
    if (!delimiter.ok()) {
        ::unlink(path.c_str());
        return SourceSelection::Fail(400, delimiter.error().text());
    }
    csv->SetDelimiterFrom(*delimiter);

    SourceSelection out;
    out.reader = std::move(csv);
    out.info.name = id;
    out.info.source_name = id;
    out.info.fs_file_id = id;
    out.staged = true;
    return out;
}

SourceSelection SelectFileSource(const http::Body& body) {
    const http::FilePart* part = nullptr;
    std::string fileId;
    std::string name;
    if (auto err =
            http::Binder(FormOnly(body), "SRouteSourceFile")
                .File("File", "file", part, {.required_without = "file_id"})
                .Text("FileId", "file_id", fileId, {.required_without = "file", .file_id = true})
                .Text("OriginalFileName", "original_file_name", name)
                .Finish())
        return SourceSelection::Fail(400, err.text());

    bool staged = false;
    if (part != nullptr) {
        name = part->filename;
        fileId = GenerateImportFileId(UploadExtension(part->filename));
        // The part was streamed to a temporary file of the upload folder: it is moved in place.
        if (auto err = part->TakeFile(GetImportFilePath(fileId)))
            return SourceSelection::Fail(500, err.text());
        staged = true;
    }

    const std::string path = GetImportFilePath(fileId);
    // A file part saved by this request is deleted again when the selection fails.
    auto fail = [&](int status, std::string text) {
        if (staged) ::unlink(path.c_str());
        return SourceSelection::Fail(status, std::move(text));
    };
    // The stored file must be there (a regular file, not reached through a symbolic link)
    // before any reader-specific field is read.
    auto fd = OpenStoredFile(path);
    if (!fd.ok()) return fail(400, fd.error().text());
    ::close(*fd);

    const FileKind kind = FileKindOf(fileId);
    std::string delimiter;
    int64_t sheet = 0;
    if (kind == FileKind::Text) {
        auto d = BindDelimiter(body);
        if (!d.ok()) return fail(400, d.error().text());
        delimiter = *d;
    } else {
        auto sh = BindSheet(body);
        if (!sh.ok()) return fail(400, sh.error().text());
        sheet = *sh;
    }
    OpenedFile opened =
        sources::OpenFileSource(path, kind, name, delimiter, static_cast<int>(sheet));
    if (!opened.reader) return fail(opened.status, opened.error.text());
    SourceSelection out;
    out.reader = std::move(opened.reader);
    out.info = std::move(opened.info);
    out.info.file_id = fileId;
    out.info.fs_file_id = fileId;
    out.staged = staged;
    return out;
}

const std::vector<SourceType>& SourceTypes() {
    static const std::vector<SourceType> types = {
        {kSourceText, SelectTextSource},
        {kSourceFile, SelectFileSource},
        {kSourcePhoneBook, SelectPhoneBookSource},
        {kSourceCampaign, SelectCampaignSource},
        {kSourceNumberLookup, SelectNumberLookupSource},
    };
    return types;
}

SourceSelection getSourceReader(const http::Body& body) {
    std::string type;
    http::Rules rule{.required = true};
    rule.oneof.assign(kSourceTypeNames.begin(), kSourceTypeNames.end());
    if (auto err = http::Binder(body, "SRouteSourceType")
                       .Text("SourceType", "source_type", type, rule)
                       .Finish())
        return SourceSelection::Fail(400, err.text());
    for (const auto& t : SourceTypes()) {
        if (type == t.name && t.open) return t.open(body);
    }
    return SourceSelection::Fail(400, kErrUnknownSource);
}

}  // namespace api
