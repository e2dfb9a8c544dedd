// Request bodies and texts from hostile or careless callers, in-process: nesting depth, text
// fields given arrays, size limits, streamed file parts, file id forms and log escaping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/server.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "support/service_process.h"
#include "uploads/uploads.h"

namespace {

namespace http = api::http;

// Builds `depth` openings, then `inner`, then `depth` closings, so Nested(2, "{\"a\":", "}", "1")
// gives {"a":{"a":1}} and Nested(2) gives [[]]. The text is well formed only when `open`, `inner`
// and `close` fit together.
std::string Nested(size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// Reads `body` as a request of content type `type`, fed in pieces of 7 bytes.
base::Error ReadBody(const std::string& type, const std::string& body,
                     const http::BodyLimits& limits, http::Body& out,
                     std::vector<httplib::MultipartFormData> parts = {}) {
    // The request has no Content-Length, so Body::Read can learn the size of a body only by
    // counting the bytes it is fed.
    httplib::Request req;
    req.method = "POST";
    req.headers.emplace("Content-Type", type);
    // Mimics a socket delivering a body in pieces: 10 bytes arrive as 7 and then 3. It stops at
    // the first piece the receiver refuses and reports false. An empty text never calls the
    // receiver and counts as read.
    auto feed = [](const std::string& s, const httplib::ContentReceiver& receiver) {
        for (size_t i = 0; i < s.size(); i += 7)
            if (!receiver(s.data() + i, std::min<size_t>(7, s.size() - i))) return false;
        return true;
    };
    // The first callback serves a plain body, the second a multipart one. The second hands over
    // `parts` already split, so `body` goes unused there and the boundary in the content type need
    // not match anything. Both capture by reference, which is enough because the reader ends with
    // this call.
    httplib::ContentReader reader(
        [&](httplib::ContentReceiver receiver) { return feed(body, receiver); },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
            // Each part is announced by its header before its content. A refusal of either one
            // ends the read, and later parts are not offered.
            for (const auto& p : parts)
                if (!header(p) || !feed(p.content, receiver)) return false;
            return true;
        });
    return http::Body::Read(req, reader, limits, out);
}

// The default limit is 64 levels, so each form is tried at 64 and at 65. In the row of surplus
// closings the count must stay at 0, since an unsigned count that wrapped around would look too
// deep; the 64 openings after it then just reach the limit.
TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        bool exceeds;
    } cases[] = {
        {Nested(64), false},
        {Nested(65), true},
        {Nested(64, "{\"a\":", "}", "1"), false},
        {Nested(65, "{\"a\":", "}", "1"), true},
        {"\"" + Nested(1000) + "\"", false},                   // brackets inside a string
        {"\"\\\"" + Nested(1000) + "\"", false},               // an escaped quote does not end it
        {"[" + std::string(100000, ']') + Nested(64), false},  // closings never go below 0
        {std::string(100000, '['), true},                      // unclosed documents count too
    };
    // Some inputs are 100000 characters and more, so a failure prints only the first 80.
    for (const auto& c : cases)
        EXPECT_EQ(base::JsonDepthExceeds(c.text), c.exceeds) << c.text.substr(0, 80);
}

TEST(HostileBody, RefusedWithAClearAnswerBeforeAnyDecoding) {
    // The oversized rows hold 1100 KiB of text, above the 1 MiB for memory but below the 4 MiB for
    // the whole body, so it is the memory limit that answers 413. The deep rows stay under both
    // (50000 objects take about 450 KB) and can fail only on their depth.
    const http::BodyLimits limits{
        .max_body = 4 << 20, .max_memory = 1 << 20, .file_dir = "/nonexistent"};
    struct Case {
        std::string name, type, body;
        int status;
        std::string error;
    } cases[] = {
        {"array 100000 deep in a text field", "application/json",
         "{\"template_text\": " + Nested(100000) + "}", 400, base::JsonTooDeepText()},
        {"object 50000 deep", "application/json", Nested(50000, "{\"$not\":", "}", "{}"), 400,
         base::JsonTooDeepText()},
        {"65 levels", "application/json", "{\"a\":" + Nested(64) + "}", 400,
         base::JsonTooDeepText()},
        {"not an object", "application/json", "[1]", 400,
         "json: cannot unmarshal array into an object"},
        {"past the memory limit", "application/json",
         "{\"text\": \"" + std::string(1100 << 10, 'x') + "\"}", 413, "request body too large"},
        {"form past the memory limit", "application/x-www-form-urlencoded",
         "text=" + std::string(1100 << 10, 'x'), 413, "request body too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Body body;
        auto err = ReadBody(c.type, c.body, limits, body);
        ASSERT_FALSE(err.ok());
        EXPECT_EQ(http::HttpStatus(err), c.status);
        // The expected text may be just a part of the message, while the status must match
        // exactly.
        EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    }
    // The outer object counts as a level: 1 + 63 is the 64 still accepted, whereas the "65 levels"
    // row above has 1 + 64.
    http::Body ok;
    EXPECT_TRUE(ReadBody("application/json", "{\"a\":" + Nested(63) + "}", limits, ok).ok());
}

TEST(HostileBody, FilePartsAreStreamedToDiskAndRemovedWithTheBody) {
    testsupport::TempDir dir;
    // The file is 200 KiB against 1 KiB of memory, so the read succeeds only if file content is
    // not charged to max_memory.
    const http::BodyLimits limits{.max_body = 1 << 20, .max_memory = 1024, .file_dir = dir.path()};
    const std::string content(200 << 10, 'z');  // far above the memory limit
    // Declared outside the block so that the path can still be checked after the body that owned
    // the file is gone.
    std::string path;
    {
        http::Body body;
        auto err =
            ReadBody("multipart/form-data; boundary=x", "", limits, body,
                     {{"source_type", "", "", ""}, {"file", content, "big.csv", "text/csv"}});
        ASSERT_TRUE(err.ok()) << err.text();
        const http::FilePart* part = body.File("file");
        ASSERT_NE(part, nullptr);
        EXPECT_TRUE(part->content.empty());
        // Copied because `part` points into `body` and must not be used after the block.
        path = part->path;
        EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
        EXPECT_EQ(std::filesystem::file_size(path), content.size());
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // The whole body limit covers file parts; nothing is left behind.
    const http::BodyLimits small{.max_body = 100 << 10, .max_memory = 1024, .file_dir = dir.path()};
    // 200 KiB against a max_body of 100 KiB: the read breaks off partway through the file part.
    http::Body body;
    auto err = ReadBody("multipart/form-data; boundary=x", "", small, body,
                        {{"file", content, "big.csv", "text/csv"}});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(http::HttpStatus(err), 413);
    // Replacing the body drops whatever the failed read left in it. Without this it would live
    // until the end of the test, past the check of the folder.
    body = http::Body();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HostileBody, ArraysAndObjectsForTextFieldsAreBindingErrors) {
    // In nlohmann's brace notation a list made up only of pairs that start with a string becomes
    // an object, and any other list an array. Thus `comment` is an object, while `rowset` stays an
    // array because {"c"} is not a pair; giving that row a second element would change its type.
    const auto body = http::Body::FromJson({{"template_text", {{1}, {2}}},
                                            {"comment", {{"a", 1}}},
                                            {"fields", {"x", {"y"}}},
                                            {"ids", {1, {2}}},
                                            {"rowset", {{"a", "b"}, {"c"}}},
                                            {"name", 5}});
    // Each binding is deferred in a function so that it runs under its own trace. The lambdas
    // refer to `body`, which has to outlive the loop.
    struct Case {
        std::string name;
        std::function<base::Error()> bind;
        std::string error;
    } cases[] = {
        {"array for a text",
         [&] {
             std::string t;
             return http::Binder(body, "SRouteThesaurus")
                 .Text("TemplateText", "template_text", t)
                 .Finish();
         },
         "json: cannot unmarshal array into field SRouteThesaurus.template_text of type string"},
        {"object for a text",
         [&] {
             std::string t;
             return http::Binder(body, "SRouteStopList").Text("Comment", "comment", t).Finish();
         },
         "json: cannot unmarshal object into field SRouteStopList.comment of type string"},
        {"nested array in a text list",
         [&] {
             // The first element, "x", is a valid text; the nested ["y"] causes the error, which
             // names the list and its type, not the position.
             std::vector<std::string> t;
             return http::Binder(body, "SRoute").TextList("Fields", "fields", t).Finish();
         },
         "json: cannot unmarshal array into field SRoute.fields of type []string"},
        {"nested array in an integer list",
         [&] {
             std::vector<int64_t> t;
             return http::Binder(body, "SRoute").IntList("Ids", "ids", t).Finish();
         },
         "json: cannot unmarshal array into field SRoute.ids of type []int64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared in full, unlike the messages of the body limits: the route name and the JSON
        // key are both part of the answer. The first name given to the binder, such as
        // TemplateText, does not appear in it.
        EXPECT_EQ(c.bind().text(), c.error);
    }
    // A number is still read as its text, and a list of documents keeps its rows.
    std::string name;
    std::vector<std::string> rows;
    EXPECT_TRUE(http::Binder(body, "R")
                    .Text("Name", "name", name)
                    .JsonTextList("RowSet", "rowset", rows)
                    .Finish()
                    .ok());
    EXPECT_EQ(name, "5");
    // Every row comes back as compact JSON text, without spaces.
    EXPECT_EQ(rows, (std::vector<std::string>{R"(["a","b"])", R"(["c"])"}));
}

// Letter case matters in the UUID but not in the extension, hence .XLSX passes. The extension of
// 17 letters is one past kMaxExtension. The last row gives its length, 49, explicitly: 47
// characters of a valid id, a NUL and an x. Without the length the string would end at the NUL and
// be a valid id.
TEST(FileId, OnlyTheHandedOutFormPasses) {
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv", true},
        {"upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.XLSX", true},
        {"upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.", true},  // a name without extension
        {"notes", false},
        {"import_1.errors", false},
        {"../x", false},
        {"..", false},
        {"upload_x.csv", false},
        {"upload_0B7C4F9E-1D2A-4C3B-9E8F-5A6B7C8D9E0F.csv", false},
        {"upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv/../../etc", false},
        {"upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.c sv", false},
        {"upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f", false},
        {"upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.abcdefghijklmnopq", false},
        {".part_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f", false},
        {std::string("upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv\0x", 49), false},
    };
    for (const auto& c : cases) EXPECT_EQ(uploads::IsIssuedFileId(c.id), c.ok) << c.id;
}

TEST(LogText, ControlCharactersCannotStartALine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\nerror forged", "a\\nerror forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0esc\x1b[2J", 11), "nul\\x00esc\\x1b[2J"},
        {"del\x7f", "del\\x7f"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9nel\xc2\x85", "ls\\u2028ps\\u2029nel\\u0085"},
        {"Привет €", "Привет €"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::EscapeLogText(c.in), c.out);
}

}  // namespace
