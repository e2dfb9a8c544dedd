#pragma once
// Binding one parameter group of a request body: each field is read by key with its type and
// rules, and Finish() gives the first read failure or the broken rules as one error.
//
//     if (auto err = http::Binder(body, "SRouteImport")
//                        .Int("UserId", "user_id", userId, {.required = true})
//                        .Finish();
//         !err.ok())
//         return http::ReplyError(res, err);  // an invalid argument: 400

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/body.h"
#include "base/error.h"
#include "base/json_limits.h"

namespace api::http {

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

}  // namespace api::http
