#pragma once
// A request body as the endpoints read it: form, multipart (file parts streamed to the upload
// folder) or JSON, within the limits of its server, with the parameters looked up by key.
//
//     http::Body body;
//     if (auto err = http::Body::Read(req, reader, limits, body); !err.ok()) ...
//     std::optional<std::string> text = body.Text("template_text");

#include <httplib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    int64_t max_body = 0;    // every byte of the body, file parts included
    int64_t max_memory = 0;  // bytes held in memory: JSON and form bodies, non-file parts
    std::string file_dir;    // where file parts are streamed (the upload folder)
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

// Decodes JSON text taken from a request (a form field holding JSON); documents nested deeper
// than base::kMaxJsonDepth are refused before decoding.
base::Result<Json> ParseJsonText(std::string_view text);

}  // namespace api::http
