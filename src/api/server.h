#pragma once
// HTTP conventions shared by every endpoint: reading parameters from form, multipart or JSON
// bodies by declared keys with rules, JSON answers, path parameters and the server set-up
// (request log lines, a fault in a handler answers 500 and the process goes on).
//
//   http::Post(server, "/stop_list/import", [](const Request& req, Response& res, const Body& body)
//   {
//       SRouteImport r;
//       if (auto err = http::Binder(body, "SRouteImport")
//                          .Int("UserId", "user_id", r.UserId, {.required = true})
//                          .Finish();
//           !err.ok())
//           return http::ReplyError(res, err);  // 400: a binding failure is an invalid argument
//       ...
//   });

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_server.h"
#include "api/status.h"
#include "base/error.h"
#include "base/json_limits.h"

namespace uploads {
class PartFile;
}

namespace api::http {

using Json = nlohmann::json;
using httplib::Request;
using httplib::Response;
using httplib::Server;

// An uploaded file part. A part read from a request is streamed to a file of the upload folder
// (uploads::PartFile at `path`, removed with its Body unless TakeFile moved it); parts built in
// code carry their `content` instead.
struct FilePart {
    std::string filename;
    std::string content_type;
    std::string content;
    std::string path;

    // Moves the part's data to `dest` (a rename of the temporary file, or a write of `content`).
    base::Error TakeFile(const std::string& dest) const;
};

// Limits on reading one request body (0: no limit).
struct BodyLimits {
    int64_t maxBody = 0;    // every byte of the body, file parts included
    int64_t maxMemory = 0;  // bytes held in memory: JSON and form bodies, non-file parts
    std::string fileDir;    // where file parts are streamed (the upload folder)
};

// The parameters of one request body. A JSON body is held whole so that several parameter
// groups can be read from it one after another.
class Body {
public:
    // Reads a POST body through the server's content reader. JSON nested deeper than
    // base::kMaxJsonDepth is refused before it is decoded. Errors: kTooLarge for a body past a
    // limit, kInvalidArgument for anything unreadable, kIOError when a file part cannot be stored.
    static base::Error Read(const Request& req, const httplib::ContentReader& reader,
                            const BodyLimits& limits, Body& out);
    // Builds a body from ready data (tests, GET requests).
    static Body FromForm(std::multimap<std::string, std::string> fields,
                         std::multimap<std::string, FilePart> files = {});
    static Body FromJson(Json json);

    bool IsJson() const { return is_json_; }
    bool Has(const std::string& key) const;
    // Form: the first value. JSON: a text as it is, a number or bool printed, null absent;
    // an object or array gives nullopt (the binder refuses it as a type error).
    std::optional<std::string> Text(const std::string& key) const;
    // Form: every value given for the key. JSON: the elements of an array (or one scalar);
    // nested objects and arrays are left out (the binder refuses them).
    // `documents`: nested objects and arrays are kept as their JSON text (JsonTextList).
    std::vector<std::string> Texts(const std::string& key, bool documents = false) const;
    // JSON body: the kind of a value that cannot be read as text (object, or an array when
    // `list` is false; an array holding objects or arrays when `list` is true); empty otherwise.
    std::string NonTextKind(const std::string& key, bool list) const;
    // JSON body: the value itself. Form: the value's text parsed as JSON.
    base::Result<Json> JsonValue(const std::string& key) const;
    const FilePart* File(const std::string& key) const;
    const Json& json() const { return json_; }
    // Form: the fields that are not files.
    const std::multimap<std::string, std::string>& form() const { return fields_; }

private:
    bool is_json_ = false;
    Json json_;
    std::multimap<std::string, std::string> fields_;
    std::multimap<std::string, FilePart> files_;
    std::vector<std::shared_ptr<uploads::PartFile>> temps_;  // removes streamed parts with the body
};

struct Rules {
    bool required = false;           // present and not the zero value
    std::vector<std::string> oneof;  // text must be one of these words (when present)
    std::string required_without;    // required when this key is absent
    bool file_id = false;            // an issued upload id (uploads::IsIssuedFileId)
};

// Reads one parameter group; the first read failure or the list of broken rules is returned
// by Finish() as an invalid-argument error whose text the endpoints answer with.
class Binder {
public:
    Binder(const Body& body, std::string record) : body_(body), record_(std::move(record)) {}

    Binder& Int(std::string_view field, const std::string& key, int64_t& out, const Rules& r = {});
    Binder& Int(std::string_view field, const std::string& key, int& out, const Rules& r = {});
    Binder& OptInt(std::string_view field, const std::string& key, std::optional<int64_t>& out,
                   const Rules& r = {});
    Binder& Float(std::string_view field, const std::string& key, double& out, const Rules& r = {});
    Binder& Bool(std::string_view field, const std::string& key, bool& out, const Rules& r = {});
    Binder& Text(std::string_view field, const std::string& key, std::string& out,
                 const Rules& r = {});
    Binder& TextList(std::string_view field, const std::string& key, std::vector<std::string>& out,
                     const Rules& r = {});
    // A list of JSON documents: in JSON bodies the elements themselves (objects and arrays as
    // their JSON text, texts as they are), in forms every value given for the key.
    Binder& JsonTextList(std::string_view field, const std::string& key,
                         std::vector<std::string>& out, const Rules& r = {});
    Binder& IntList(std::string_view field, const std::string& key, std::vector<int64_t>& out,
                    const Rules& r = {});
    // A structured field: JSON in JSON bodies, JSON text in forms. Absent stays null.
    Binder& JsonField(std::string_view field, const std::string& key, Json& out,
                      const Rules& r = {});
    // A map of name to integer (column mappings): absent stays nullopt.
    Binder& IntMap(std::string_view field, const std::string& key,
                   std::optional<std::map<std::string, int64_t>>& out, const Rules& r = {});
    Binder& File(std::string_view field, const std::string& key, const FilePart*& out,
                 const Rules& r = {});

    base::Error Finish() const;

private:
    bool Absent(const std::string& key) const;
    void Check(std::string_view field, const std::string& key, bool zero, const std::string& text,
               const Rules& r);
    void Fail(std::string_view field, std::string_view tag);
    // An integer field of the range [lo, hi]; `type` names it in the binding error.
    Binder& WholeNumber(std::string_view field, const std::string& key, int64_t& out, int64_t lo,
                        int64_t hi, std::string_view type, const Rules& r);

    const Body& body_;
    std::string record_;
    std::string read_error_;
    std::vector<std::string> failures_;
};

// The kind of a JSON value as binding errors name it: null, bool, string, array, object, number.
using base::JsonTypeName;

// Integer parsing with the parser's own error text ("parsing \"abc\": invalid syntax").
base::Result<int64_t> ParseInt(std::string_view s);

// True when `id` can only name a file directly inside one directory.
bool IsPlainFileName(std::string_view id);

// Decodes JSON text taken from a request (a form field holding JSON); documents nested deeper
// than base::kMaxJsonDepth are refused before decoding.
base::Result<Json> ParseJsonText(std::string_view text);

void Reply(Response& res, int status, const Json& body);
// A route's answer worked out apart from the handler (so tests can call it without a server).
struct Answer {
    int status = 200;
    Json body;
};
void ReplyError(Response& res, int status, std::string_view text);
// {"error": text} with the status of the error's kind (api/status.h).
void ReplyError(Response& res, const base::Error& err);

// Turns "/phone_book/:id/import" into a pattern whose groups are the path parameters.
std::string PathPattern(std::string_view route);
// The path parameter with index i (counted from 0, in route order).
std::string PathParam(const Request& req, size_t i);

using BodyHandler = std::function<void(const Request&, Response&, const Body&)>;
// Registers a POST route whose body is read (any of the three encodings, within the body limits
// Configure gave this server) before the handler runs; a body that cannot be read is answered
// with its error. On a server Configure never saw, bodies have no limits and file parts are
// streamed to the system's temporary folder.
void Post(Server& server, std::string_view route, BodyHandler handler);
void Get(Server& server, std::string_view route, Server::Handler handler);

// Every route registered through Post and Get in this process, in registration order.
struct RouteInfo {
    std::string method;
    std::string route;  // as registered: "/import/:id/cancel"
};
std::vector<RouteInfo> RegisteredRoutes();

// How a server serves requests (HTTP_THREADS, HTTP_READ_TIMEOUT, HTTP_WRITE_TIMEOUT,
// HTTP_KEEP_ALIVE_TIMEOUT in seconds; the body limits from HTTP_MAX_BODY_BYTES,
// HTTP_MAX_FORM_BYTES and IMPORT_UPLOAD_DIR).
struct ServerSettings {
    int threads = 1;
    int readTimeout = 30;
    int writeTimeout = 30;
    int keepAliveTimeout = 5;
    BodyLimits body;
};

// Request log lines, fault recovery (500), a pool of at most `settings.threads` serving threads
// (started as needed), the timeouts and the body limits that routes registered afterwards read
// bodies with; the backlog, the header deadline and the bound on busy threads are the
// ServiceServer's (api/http_server.h). On a ServiceServer a connection holds a thread only while
// a request of it is served; on a plain httplib::Server every open connection holds one until it
// closes, and past `threads` new connections wait in turn. Call it before routes are registered.
void Configure(Server& server, const ServerSettings& settings);

}  // namespace api::http
