// Request bodies: JSON, form and multipart bodies read under small limits, then bound into
// the parameter groups the endpoints use (source selection for text and files included).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/server.h"
#include "api/source_request.h"
#include "fuzz_support.h"
#include "uploads/uploads.h"

namespace http = api::http;

namespace {

// Feeds `text` to a receiver in pieces of `chunk` bytes.
bool Feed(std::string_view text, size_t chunk, const httplib::ContentReceiver& receiver) {
    // An empty text makes no call and counts as success. The chunk must be at least 1 or the loop
    // would not advance; five bytes with a chunk of 2 arrive as 2, 2 and 1.
    while (!text.empty()) {
        const size_t n = std::min(chunk, text.size());
        if (!receiver(text.data(), n)) return false;
        text.remove_prefix(n);
    }
    return true;
}

// The results of both Finish calls are dropped: a refused body is a normal outcome here, and the
// second group is bound whatever the first one reported.
void BindAll(const http::Body& body) {
    int64_t user = 0, skip = 0, sheet = 0;
    std::optional<std::map<std::string, int64_t>> mapping;
    std::optional<int64_t> optional;
    std::string text, fileId, type;
    std::vector<std::string> list, docs;
    std::vector<int64_t> ints;
    http::Json json;
    double number = 0;
    bool flag = false;
    const http::FilePart* part = nullptr;
    http::Rules oneof{.required = true};
    oneof.oneof = {"source-text", "source-file"};
    (void)http::Binder(body, "SRouteImport")
        .Int("UserId", "user_id", user, {.required = true})
        .IntMap("Mapping", "mapping", mapping)
        .Int("Skip", "skip", skip)
        .Finish();
    (void)http::Binder(body, "SRouteAny")
        .Text("SourceType", "source_type", type, oneof)
        .File("File", "file", part, {.required_without = "file_id"})
        .Text("FileId", "file_id", fileId, {.required_without = "file", .file_id = true})
        .OptInt("Random", "random", optional)
        .Int("SheetId", "sheet_id", sheet)
        .Float("Max", "max", number)
        .Bool("Boost", "boost_mode", flag)
        .TextList("Fields", "fields", list)
        .JsonTextList("RowSet", "rowset", docs)
        .IntList("Ids", "ids", ints)
        .JsonField("Defaults", "defaults", json)
        .Text("Template", "template_text", text)
        .Finish();
    // The same folder that Body::Read gets as file_dir below, so the two must change together.
    const api::SourcePlace place{.upload_dir = fuzzsupport::ScratchDir() + "/uploads"};
    for (auto open : {api::SelectTextSource, api::SelectFileSource}) {
        auto s = open(body, place);
        if (!s.ok()) continue;
        sources::Row row;
        // The cap bounds the time one input can spend on a source with many rows.
        for (int i = 0; i < 1000 && s.reader->Next(row); ++i) {
        }
        // Done for each opened source, so staged files don't pile up over many runs in one
        // process.
        uploads::StagedUpload(sources::StagedFilePath(s.info)).Remove();
    }
}

}  // namespace

// Two control bytes come off the front, mode and then chunk; the rest is the body. Empty input
// therefore means mode 0 and chunk 1: a JSON request with an empty body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::UseScratchSettings();
    const uint8_t mode = fuzzsupport::TakeByte(data, size);
    // The byte is widened to int before the addition, so 255 gives 256 instead of wrapping to 0,
    // which would keep Feed looping.
    const size_t chunk = 1 + fuzzsupport::TakeByte(data, size);
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    httplib::Request req;
    req.method = "POST";
    switch (mode % 3) {
        case 0:
            req.headers.emplace("Content-Type", "application/json");
            break;
        case 1:
            req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
            break;
        default:
            req.headers.emplace("Content-Type", "multipart/form-data; boundary=x");
            break;
    }
    httplib::ContentReader reader(
        [&](httplib::ContentReceiver receiver) { return Feed(input, chunk, receiver); },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
            // Parts are separated by "\n--\n"; a part's first line is "name" or "name;filename".
            size_t start = 0;
            // With <=, empty input still yields one part with an empty name, and a trailing
            // separator yields a last empty part. For example "a\n1\n--\nb;f\n2" gives field "a"
            // holding "1", then "b" with filename "f" holding "2".
            while (start <= input.size()) {
                size_t end = input.find("\n--\n", start);
                if (end == std::string_view::npos) end = input.size();
                std::string_view part = input.substr(start, end - start);
                const size_t nl = part.find('\n');
                std::string_view head = part.substr(0, nl);
                std::string_view content = nl == std::string_view::npos ? "" : part.substr(nl + 1);
                httplib::MultipartFormData h;
                const size_t semi = head.find(';');
                h.name = std::string(head.substr(0, semi));
                if (semi != std::string_view::npos) h.filename = std::string(head.substr(semi + 1));
                if (!header(h) || !Feed(content, chunk, receiver)) return false;
                // Skips the four separator bytes; after the last part this lands beyond the input
                // and ends the loop.
                start = end + 4;
            }
            return true;
        });
    // The limits come from bits of the byte that also picks the content type: mode 0x30 is 48, and
    // 48 % 3 is 0, so JSON is read with 4096 bytes of body and 512 of memory.
    http::BodyLimits limits{.max_body = (mode & 0x10) ? 4096 : 1 << 20,
                            .max_memory = (mode & 0x20) ? 512 : 1 << 20,
                            .file_dir = fuzzsupport::ScratchDir() + "/uploads"};
    http::Body body;
    if (auto err = http::Body::Read(req, reader, limits, body); !err.ok()) {
        const int status = http::HttpStatus(err);
        // A refused body may map only to these statuses; another one traps, which the fuzzer
        // reports as a crash.
        if (status != 400 && status != 413 && status != 500) __builtin_trap();
        return 0;
    }
    BindAll(body);
    return 0;
}
