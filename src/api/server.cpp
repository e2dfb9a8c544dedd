#include "api/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>

#include "base/json_limits.h"
#include "base/log.h"
#include "metrics/hooks.h"
#include "uploads/uploads.h"

namespace api::http {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
        pos = amp + 1;
    }
}

bool Structured(const Json& v) { return v.is_array() || v.is_object(); }

// The text of a scalar (never called for arrays and objects, whose printing would recurse).
std::string ScalarText(const Json& v) {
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

// A JSON number as a whole number within [lo, hi]: an integer in range, or a float with no
// fraction in range (the range is checked before the conversion, which is undefined outside it).
bool JsonWholeNumber(const Json& v, int64_t lo, int64_t hi, int64_t& out) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) return false;
        out = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        out = v.get<int64_t>();
        if (out < lo || out > hi) return false;
    } else if (v.is_number_float()) {
        // -2^63 and 2^63 are exact doubles; every double in [-2^63, 2^63) converts exactly.
        constexpr double kTwo63 = 9223372036854775808.0;
        const double d = v.get<double>();
        if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) return false;
        out = static_cast<int64_t>(d);
        if (out < lo || out > hi) return false;
    } else {
        return false;
    }
    return true;
}

bool ParseBoolText(std::string_view s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        out = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        out = false;
        return true;
    }
    return false;
}

// The process's route table (RegisteredRoutes); never destroyed.
std::mutex& RoutesMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::vector<RouteInfo>& Routes() {
    static auto* r = new std::vector<RouteInfo>();
    return *r;
}
void RememberRoute(std::string method, std::string_view route) {
    std::lock_guard lk(RoutesMutex());
    Routes().push_back({std::move(method), std::string(route)});
}

// The body limits Configure gave each server, read when a route is registered (set-up only).
std::map<const Server*, BodyLimits>& ServerBodyLimits() {
    static auto* m = new std::map<const Server*, BodyLimits>();
    return *m;
}
BodyLimits BodyLimitsOf(const Server& server) {
    std::lock_guard lk(RoutesMutex());
    auto& all = ServerBodyLimits();
    if (auto it = all.find(&server); it != all.end()) return it->second;
    std::error_code ec;
    return BodyLimits{.fileDir = std::filesystem::temp_directory_path(ec).string()};
}

}  // namespace

std::vector<RouteInfo> RegisteredRoutes() {
    std::lock_guard lk(RoutesMutex());
    return Routes();
}

base::Error FilePart::TakeFile(const std::string& dest) const {
    if (!path.empty()) return uploads::MoveInto(path, dest);
    return uploads::WriteNew(dest, content);
}

base::Error Body::Read(const Request& req, const httplib::ContentReader& reader,
                       const BodyLimits& limits, Body& b) {
    using base::ErrorCode;
    b = Body();
    // A declared length past the limit is refused before anything is read.
    if (limits.maxBody > 0 && req.has_header("Content-Length")) {
        const std::string declared = req.get_header_value("Content-Length");
        int64_t len = 0;
        auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), len);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && len > limits.maxBody))
            return base::Error(ErrorCode::kTooLarge, TooLargeText(limits.maxBody));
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
        if (limits.maxBody > 0 && total > limits.maxBody)
            return fail(ErrorCode::kTooLarge, TooLargeText(limits.maxBody));
        if (memory) {
            inMemory += static_cast<int64_t>(len);
            if (limits.maxMemory > 0 && inMemory > limits.maxMemory)
                return fail(ErrorCode::kTooLarge, TooLargeText(limits.maxMemory));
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
                    auto f = uploads::PartFile::Create(limits.fileDir);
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
                "json: cannot unmarshal " + JsonTypeName(b.json_) + " into an object");
        return {};
    }
    ParseUrlEncoded(body, b.fields_);
    return {};
}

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
    for (const auto& e : *it)
        if (Structured(e)) return JsonTypeName(e);
    return "";
}

base::Result<Json> Body::JsonValue(const std::string& key) const {
    if (is_json_) {
        auto it = json_.find(key);
        if (it == json_.end()) return Json();
        return *it;
    }
    auto t = Text(key);
    if (!t || t->empty()) return Json();
    return ParseJsonText(*t);
}

const FilePart* Body::File(const std::string& key) const {
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : &it->second;
}

bool Binder::Absent(const std::string& key) const { return !body_.Has(key); }

void Binder::Fail(std::string_view field, std::string_view tag) {
    failures_.push_back(
        fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", record_,
                    field, field, tag));
}

void Binder::Check(std::string_view field, const std::string& key, bool zero,
                   const std::string& text, const Rules& r) {
    if (r.required && zero) return Fail(field, "required");
    if (!r.required_without.empty() && zero && Absent(r.required_without))
        return Fail(field, "required_without");
    if (!r.oneof.empty() && !text.empty()) {
        bool found = false;
        for (const auto& w : r.oneof) found = found || w == text;
        if (!found) return Fail(field, "oneof");
    }
    if (r.file_id && !text.empty() && !uploads::IsIssuedFileId(text))
        return Fail(field, "isFileId");
}

Binder& Binder::Int(std::string_view field, const std::string& key, int64_t& out, const Rules& r) {
    return WholeNumber(field, key, out, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(), "int64", r);
}

Binder& Binder::Int(std::string_view field, const std::string& key, int& out, const Rules& r) {
    int64_t v = 0;
    WholeNumber(field, key, v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                "int", r);
    out = static_cast<int>(v);
    return *this;
}

Binder& Binder::WholeNumber(std::string_view field, const std::string& key, int64_t& out,
                            int64_t lo, int64_t hi, std::string_view type, const Rules& r) {
    if (!read_error_.empty()) return *this;
    out = 0;
    if (body_.IsJson()) {
        auto it = body_.json().find(key);
        if (it != body_.json().end() && !it->is_null() && !JsonWholeNumber(*it, lo, hi, out)) {
            out = 0;
            read_error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                      JsonTypeName(*it), record_, key, type);
            return *this;
        }
    } else if (auto t = body_.Text(key); t && !t->empty()) {
        auto v = ParseInt(*t);
        if (v.ok() && (*v < lo || *v > hi))
            v = base::Error(
                base::ErrorCode::kInvalidArgument,
                fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", *t));
        if (!v.ok()) {
            read_error_ = v.error().text();
            return *this;
        }
        out = *v;
    }
    Check(field, key, out == 0, "", r);
    return *this;
}

Binder& Binder::OptInt(std::string_view field, const std::string& key, std::optional<int64_t>& out,
                       const Rules& r) {
    out.reset();
    if (!read_error_.empty()) return *this;
    if (Absent(key)) {
        Check(field, key, true, "", r);
        return *this;
    }
    int64_t v = 0;
    Int(field, key, v, r);
    if (read_error_.empty()) out = v;
    return *this;
}

Binder& Binder::Float(std::string_view field, const std::string& key, double& out, const Rules& r) {
    if (!read_error_.empty()) return *this;
    out = 0;
    if (body_.IsJson()) {
        auto it = body_.json().find(key);
        if (it != body_.json().end() && !it->is_null()) {
            if (!it->is_number()) {
                read_error_ =
                    fmt::format("json: cannot unmarshal {} into field {}.{} of type float64",
                                JsonTypeName(*it), record_, key);
                return *this;
            }
            out = it->get<double>();
        }
    } else if (auto t = body_.Text(key); t && !t->empty()) {
        char* end = nullptr;
        out = std::strtod(t->c_str(), &end);
        if (end == t->c_str() || *end != '\0') {
            read_error_ = fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", *t);
            return *this;
        }
    }
    Check(field, key, out == 0, "", r);
    return *this;
}

Binder& Binder::Bool(std::string_view field, const std::string& key, bool& out, const Rules& r) {
    if (!read_error_.empty()) return *this;
    out = false;
    if (body_.IsJson()) {
        auto it = body_.json().find(key);
        if (it != body_.json().end() && !it->is_null()) {
            if (!it->is_boolean()) {
                read_error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type bool",
                                          JsonTypeName(*it), record_, key);
                return *this;
            }
            out = it->get<bool>();
        }
    } else if (auto t = body_.Text(key); t && !t->empty()) {
        if (!ParseBoolText(*t, out)) {
            read_error_ = fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", *t);
            return *this;
        }
    }
    Check(field, key, !out, "", r);
    return *this;
}

Binder& Binder::Text(std::string_view field, const std::string& key, std::string& out,
                     const Rules& r) {
    if (!read_error_.empty()) return *this;
    out.clear();
    if (auto kind = body_.NonTextKind(key, false); !kind.empty()) {
        read_error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type string", kind,
                                  record_, key);
        return *this;
    }
    out = body_.Text(key).value_or("");
    Check(field, key, out.empty(), out, r);
    return *this;
}

Binder& Binder::TextList(std::string_view field, const std::string& key,
                         std::vector<std::string>& out, const Rules& r) {
    if (!read_error_.empty()) return *this;
    out.clear();
    if (auto kind = body_.NonTextKind(key, true); !kind.empty()) {
        read_error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type []string",
                                  kind, record_, key);
        return *this;
    }
    out = body_.Texts(key);
    Check(field, key, out.empty(), "", r);
    return *this;
}

Binder& Binder::JsonTextList(std::string_view field, const std::string& key,
                             std::vector<std::string>& out, const Rules& r) {
    if (!read_error_.empty()) return *this;
    out = body_.Texts(key, true);
    Check(field, key, out.empty(), "", r);
    return *this;
}

Binder& Binder::IntList(std::string_view field, const std::string& key, std::vector<int64_t>& out,
                        const Rules& r) {
    if (!read_error_.empty()) return *this;
    out.clear();
    if (auto kind = body_.NonTextKind(key, true); !kind.empty()) {
        read_error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type []int64",
                                  kind, record_, key);
        return *this;
    }
    for (const auto& t : body_.Texts(key)) {
        if (t.empty()) {
            out.push_back(0);
            continue;
        }
        auto v = ParseInt(t);
        if (!v.ok()) {
            read_error_ = v.error().text();
            return *this;
        }
        out.push_back(*v);
    }
    Check(field, key, out.empty(), "", r);
    return *this;
}

Binder& Binder::JsonField(std::string_view field, const std::string& key, Json& out,
                          const Rules& r) {
    if (!read_error_.empty()) return *this;
    auto v = body_.JsonValue(key);
    if (!v.ok()) {
        read_error_ = v.error().text();
        return *this;
    }
    out = std::move(v).value();
    Check(field, key, out.is_null(), "", r);
    return *this;
}

Binder& Binder::IntMap(std::string_view field, const std::string& key,
                       std::optional<std::map<std::string, int64_t>>& out, const Rules& r) {
    if (!read_error_.empty()) return *this;
    out.reset();
    auto v = body_.JsonValue(key);
    if (!v.ok()) {
        read_error_ = v.error().text();
        return *this;
    }
    if (!v->is_null()) {
        if (!v->is_object()) {
            read_error_ =
                fmt::format("json: cannot unmarshal {} into field {}.{} of type map[string]int",
                            JsonTypeName(*v), record_, key);
            return *this;
        }
        std::map<std::string, int64_t> m;
        for (auto it = v->begin(); it != v->end(); ++it) {
            int64_t n = 0;
            if ((!it->is_number_integer() && !it->is_number_unsigned()) ||
                !JsonWholeNumber(*it, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(), n)) {
                read_error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type int",
                                          JsonTypeName(*it), record_, key);
                return *this;
            }
            m[it.key()] = n;
        }
        out = std::move(m);
    }
    Check(field, key, !out.has_value(), "", r);
    return *this;
}

Binder& Binder::File(std::string_view field, const std::string& key, const FilePart*& out,
                     const Rules& r) {
    if (!read_error_.empty()) return *this;
    out = body_.File(key);
    Check(field, key, out == nullptr, "", r);
    return *this;
}

base::Error Binder::Finish() const {
    if (!read_error_.empty()) return base::Error(base::ErrorCode::kInvalidArgument, read_error_);
    if (failures_.empty()) return {};
    std::string s;
    for (const auto& f : failures_) {
        if (!s.empty()) s += '\n';
        s += f;
    }
    return base::Error(base::ErrorCode::kInvalidArgument, s);
}

base::Result<int64_t> ParseInt(std::string_view s) {
    int64_t v = 0;
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || r.ec == std::errc::invalid_argument ||
        r.ptr != digits.data() + digits.size())
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
    if (r.ec == std::errc::result_out_of_range)
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s));
    return v;
}

bool IsPlainFileName(std::string_view id) {
    if (id.empty()) return true;
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos)
        return false;
    if (id.find('\0') != std::string_view::npos) return false;
    return id.find_first_not_of('.') != std::string_view::npos;
}

void Reply(Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void ReplyError(Response& res, int status, std::string_view text) {
    Reply(res, status, Json{{"error", std::string(text)}});
}

void ReplyError(Response& res, const base::Error& err) {
    ReplyError(res, HttpStatus(err), err.text());
}

std::string PathPattern(std::string_view route) {
    std::string out;
    size_t i = 0;
    while (i < route.size()) {
        if (route[i] == ':') {
            size_t j = route.find('/', i);
            if (j == std::string_view::npos) j = route.size();
            out += "([^/]+)";
            i = j;
        } else {
            char c = route[i++];
            if (std::string_view(".+*?()[]{}|^$\\").find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    return out;
}

// The router matches the path the HTTP library already decoded (%xx, and '+' kept as it is), so
// the segment is used as matched: decoding it again would turn "%252B" into "+" and "+" into " ".
std::string PathParam(const Request& req, size_t i) {
    if (i + 1 >= req.matches.size()) return "";
    return req.matches[i + 1].str();
}

void Post(Server& server, std::string_view route, BodyHandler handler) {
    RememberRoute("POST", route);
    server.Post(
        PathPattern(route),
        [handler = std::move(handler), route = std::string(route), limits = BodyLimitsOf(server)](
            const Request& req, Response& res, const httplib::ContentReader& reader) {
            metrics::HttpRoute(route);
            Body body;
            if (auto err = Body::Read(req, reader, limits, body); !err.ok())
                return ReplyError(res, err);
            handler(req, res, body);
        });
}

void Get(Server& server, std::string_view route, Server::Handler handler) {
    RememberRoute("GET", route);
    server.Get(PathPattern(route), [handler = std::move(handler), route = std::string(route)](
                                       const Request& req, Response& res) {
        metrics::HttpRoute(route);
        handler(req, res);
    });
}

void Configure(Server& server, const ServerSettings& settings) {
    const int threads = std::max(1, settings.threads);
    {
        std::lock_guard lk(RoutesMutex());
        ServerBodyLimits()[&server] = settings.body;
    }
    if (auto* own = dynamic_cast<ServiceServer*>(&server))
        own->SetMaxThreads(static_cast<size_t>(threads));
    else
        server.new_task_queue = [threads] { return new ServingPool(static_cast<size_t>(threads)); };
    server.set_logger([](const Request& req, const Response& res) {
        metrics::HttpEnd(req.method, res.status);
        base::Log()
            .With("status", res.status)
            .With("method", req.method)
            .With("path", req.path)
            .With("ip", req.remote_addr)
            .Info("Request");
    });
    server.set_exception_handler([](const Request&, Response& res, const std::exception_ptr& ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        base::Log().Error("PANIC: " + what);
        ReplyError(res, 500, what);
    });
    server.set_read_timeout(std::max(1, settings.readTimeout));
    server.set_write_timeout(std::max(1, settings.writeTimeout));
    server.set_keep_alive_timeout(std::max(1, settings.keepAliveTimeout));
    if (settings.body.maxBody > 0)
        server.set_payload_max_length(static_cast<size_t>(settings.body.maxBody));
}

}  // namespace api::http
