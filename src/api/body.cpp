#include "api/body.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/json_limits.h"
#include "uploads/uploads.h"

namespace api::http {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes are kept as text instead of failing: "a%20b+c%zz" becomes "a b c%zz", and a
// "%4" cut off at the end stays "%4".
std::string UrlDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
                   HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Pairs are split before decoding, so an escaped %26 or %3D stays inside its value. "a=1&&b&c=x=y"
// gives a="1", b="" and c="x=y": empty pairs are skipped and the first '=' divides.
void ParseUrlEncoded(std::string_view body, std::multimap<std::string, std::string>& out) {
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string_view::npos) amp = body.size();
        std::string_view pair = body.substr(pos, amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos)
                out.emplace(UrlDecode(pair), "");
            else
                out.emplace(UrlDecode(pair.substr(0, eq)), UrlDecode(pair.substr(eq + 1)));
        }
        // After the last pair amp equals body.size(), so this moves pos one past it and ends the
        // loop.
        pos = amp + 1;
    }
}

bool Structured(const Json& v) { return v.is_array() || v.is_object(); }

// The text of a scalar (never called for arrays and objects, whose printing would recurse).
std::string ScalarText(const Json& v) {
    // Strings are returned as they are, because dump() would add quotes and escapes.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_null() || Structured(v)) return "";
    return v.dump();
}

std::string TooLargeText(int64_t limit) {
    return fmt::format("request body too large (limit {} bytes)", limit);
}

}  // namespace

// A non-empty path marks a streamed part, even one of zero bytes; without a path the data is in
// `content`.
base::Error FilePart::TakeFile(const std::string& dest) const {
    if (!path.empty()) return uploads::MoveInto(path, dest);
    return uploads::WriteNew(dest, content);
}

base::Error Body::Read(const Request& req, const httplib::ContentReader& reader,
                       const BodyLimits& limits, Body& b) {
    using base::ErrorCode;
    b = Body();
    // A declared length past the limit is refused before anything is read.
    if (limits.max_body > 0 && req.has_header("Content-Length")) {
        const std::string declared = req.get_header_value("Content-Length");
        int64_t len = 0;
        auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), len);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && len > limits.max_body))
            return base::Error(ErrorCode::kTooLarge, TooLargeText(limits.max_body));
    }
    for (const auto& [k, v] : req.params) b.fields_.emplace(k, v);
    int64_t total = 0;
    int64_t inMemory = 0;
    base::Error failure;
    auto fail = [&](ErrorCode code, std::string text) {
        if (failure.ok()) failure = base::Error(code, std::move(text));
        return false;
    };
    // Counts `len` more bytes; false (with the failure set) past a limit.
    auto count = [&](size_t len, bool memory) {
        total += static_cast<int64_t>(len);
        if (limits.max_body > 0 && total > limits.max_body)
            return fail(ErrorCode::kTooLarge, TooLargeText(limits.max_body));
        if (memory) {
            inMemory += static_cast<int64_t>(len);
            if (limits.max_memory > 0 && inMemory > limits.max_memory)
                return fail(ErrorCode::kTooLarge, TooLargeText(limits.max_memory));
        }
        return true;
    };

    if (req.is_multipart_form_data()) {
        struct Part {
            std::string name, filename, content_type, content;
            std::shared_ptr<uploads::PartFile> file;
        };
        std::vector<Part> parts;
        bool ok = reader(
            [&](const httplib::MultipartFormData& header) {
                if (!failure.ok()) return false;
                Part p{header.name, header.filename, header.content_type, {}, nullptr};
                if (!p.filename.empty()) {
                    auto f = uploads::PartFile::Create(limits.file_dir);
                    if (!f.ok()) return fail(ErrorCode::kIOError, f.error().text());
                    p.file = std::make_shared<uploads::PartFile>(std::move(f).value());
                    b.temps_.push_back(p.file);
                }
                parts.push_back(std::move(p));
                return true;
            },
            [&](const char* data, size_t len) {
                if (!failure.ok() || parts.empty()) return false;
                Part& p = parts.back();
                if (!count(len, p.file == nullptr)) return false;
                if (p.file) {
                    if (!p.file->Write(data, len))
                        return fail(ErrorCode::kIOError, fmt::format("write {}: {}", p.file->path(),
                                                                     std::strerror(errno)));
                } else {
                    p.content.append(data, len);
                }
                return true;
            });
        if (!failure.ok()) return failure;
        if (!ok) return base::Error(ErrorCode::kInvalidArgument, "cannot read multipart body");
        for (auto& p : parts) {
            if (!p.file) {
                b.fields_.emplace(p.name, std::move(p.content));
                continue;
            }
            if (!p.file->Close())
                return base::Error(ErrorCode::kIOError, fmt::format("write {}: {}", p.file->path(),
                                                                    std::strerror(errno)));
            b.files_.emplace(p.name, FilePart{p.filename, p.content_type, {}, p.file->path()});
        }
        return {};
    }
    std::string body;
    if (!reader([&](const char* data, size_t len) {
            if (!count(len, true)) return false;
            body.append(data, len);
            return true;
        })) {
        if (!failure.ok()) return failure;
        return base::Error(ErrorCode::kInvalidArgument, "cannot read request body");
    }
    std::string ct = req.get_header_value("Content-Type");
    if (ct.find("json") != std::string::npos) {
        b.is_json_ = true;
        if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
            b.json_ = Json::object();
            return {};
        }
        auto parsed = ParseJsonText(body);
        if (!parsed.ok()) return parsed.error();
        b.json_ = std::move(parsed).value();
        if (!b.json_.is_object())
            return base::Error(
                ErrorCode::kInvalidArgument,
                "json: cannot unmarshal " + base::JsonTypeName(b.json_) + " into an object");
        return {};
    }
    ParseUrlEncoded(body, b.fields_);
    return {};
}

// Parser exceptions become error values, so callers need no try block. Empty text is a parse error
// too.
base::Result<Json> ParseJsonText(std::string_view text) {
    if (base::JsonDepthExceeds(text))
        return base::Error(base::ErrorCode::kInvalidArgument, base::JsonTooDeepText());
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        return base::Error(base::ErrorCode::kInvalidArgument, e.what());
    }
}

Body Body::FromForm(std::multimap<std::string, std::string> fields,
                    std::multimap<std::string, FilePart> files) {
    Body b;
    b.fields_ = std::move(fields);
    b.files_ = std::move(files);
    return b;
}

Body Body::FromJson(Json json) {
    Body b;
    b.is_json_ = true;
    b.json_ = std::move(json);
    return b;
}

bool Body::Has(const std::string& key) const {
    // contains() has to come first: operator[] on a const object requires the key to exist. An
    // explicit null counts as not sent, while an empty form value counts as sent.
    if (is_json_) return json_.contains(key) && !json_[key].is_null();
    return fields_.count(key) > 0 || files_.count(key) > 0;
}

std::optional<std::string> Body::Text(const std::string& key) const {
    if (is_json_) {
        auto it = json_.find(key);
        if (it == json_.end() || it->is_null() || Structured(*it)) return std::nullopt;
        return ScalarText(*it);
    }
    auto it = fields_.find(key);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Body::Texts(const std::string& key, bool documents) const {
    std::vector<std::string> out;
    if (is_json_) {
        auto it = json_.find(key);
        if (it == json_.end() || it->is_null()) return out;
        if (it->is_array()) {
            // A null element becomes "", so [1, null, "a"] gives "1", "", "a". Nested values left
            // out shift the later positions.
            for (const auto& e : *it) {
                // The body's depth was checked when it was read, so printing is bounded.
                if (Structured(e) && documents)
                    out.push_back(e.dump(-1, ' ', false, Json::error_handler_t::replace));
                else if (!Structured(e))
                    out.push_back(ScalarText(e));
            }
        } else if (!it->is_object()) {
            out.push_back(ScalarText(*it));
        }
        return out;
    }
    auto [lo, hi] = fields_.equal_range(key);
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
    return out;
}

std::string Body::NonTextKind(const std::string& key, bool list) const {
    if (!is_json_) return "";
    auto it = json_.find(key);
    if (it == json_.end()) return "";
    if (it->is_object()) return "object";
    if (!it->is_array()) return "";
    if (!list) return "array";
    // The first nested element names the kind; scalars and nulls pass.
    for (const auto& e : *it)
        if (Structured(e)) return base::JsonTypeName(e);
    return "";
}

base::Result<Json> Body::JsonValue(const std::string& key) const {
    if (is_json_) {
        auto it = json_.find(key);
        // A missing key gives a JSON null, the same answer as an explicit null.
        if (it == json_.end()) return Json();
        return *it;
    }
    auto t = Text(key);
    // Empty text would be a parse error, so an empty form field is treated like an absent one.
    if (!t || t->empty()) return Json();
    return ParseJsonText(*t);
}

// The pointer refers into files_, so it is valid no longer than this Body; nullptr means there is
// no such file.
const FilePart* Body::File(const std::string& key) const {
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : &it->second;
}

}  // namespace api::http
