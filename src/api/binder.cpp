/*
 * Reads typed fields from a request body and gathers what is wrong with them into one error. A
 * field method takes its value from the JSON document or the form text, converts it, and tells
 * Check whether the result is the zero value. A value that cannot be converted sets read_error_,
 * after which later fields in the chain are not read; a broken rule only adds to failures_ and the
 * chain goes on. Finish has to come last, and the bound variables are meaningful only when it
 * returns no error.
 */
#include "api/binder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "uploads/uploads.h"

namespace api::http {
namespace {

// A JSON number as a whole number within [lo, hi]: an integer in range, or a float with no
// fraction in range (the range is checked before the conversion, which is undefined outside it).
bool JsonWholeNumber(const Json& v, int64_t lo, int64_t hi, int64_t& out) {
    // Unsigned has to be tested first, because the JSON library also reports unsigned numbers as
    // integers, and one above the int64_t maximum would turn negative in the conversion. The lower
    // bound is not tested here, so lo must not be above zero, nor hi below it.
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) return false;
        out = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        // The value is stored before the range test, so after a false return it must not be used;
        // WholeNumber sets it back to 0.
        out = v.get<int64_t>();
        if (out < lo || out > hi) return false;
    } else if (v.is_number_float()) {
        // -2^63 and 2^63 are exact doubles; every double in [-2^63, 2^63) converts exactly.
        constexpr double kTwo63 = 9223372036854775808.0;
        const double d = v.get<double>();
        // The negated form also refuses NaN, for which both comparisons are false. 3.0 passes as
        // 3, 3.5 fails on its fraction and 1e19 on the range.
        if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) return false;
        out = static_cast<int64_t>(d);
        if (out < lo || out > hi) return false;
    } else {
        return false;
    }
    return true;
}

// Only these spellings count: "yes" or "tRUE" gives false and leaves the output untouched.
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

}  // namespace

bool Binder::Absent(const std::string& key) const { return !body_.Has(key); }

void Binder::Fail(std::string_view field, std::string_view tag) {
    failures_.push_back(
        fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", record_,
                    field, field, tag));
}

// Rules are tried in order and the first broken one returns, so one call records at most one
// failure. The caller decides what zero means for its type. Only Text passes a real text, so oneof
// and file_id have no effect on other kinds of field.
void Binder::Check(std::string_view field, const std::string& key, bool zero,
                   const std::string& text, const Rules& r) {
    // Presence alone is not enough: a number sent as 0 or a bool sent as false breaks this rule as
    // well.
    if (r.required && zero) return Fail(field, "required");
    if (!r.required_without.empty() && zero && Absent(r.required_without))
        return Fail(field, "required_without");
    // An empty text passes, which lets an optional field be left out; required is what refuses it.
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
    // The bounds make the cast below lossless. After an earlier read failure v stays 0, so this
    // overload still sets its output to 0, while the int64_t one leaves it alone.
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
        // An absent key and a JSON null both leave 0 and go on to the rules. A number written as a
        // JSON string is refused.
        if (it != body_.json().end() && !it->is_null() && !JsonWholeNumber(*it, lo, hi, out)) {
            out = 0;
            read_error_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                      JsonTypeName(*it), record_, key, type);
            return *this;
        }
    } else if (auto t = body_.Text(key); t && !t->empty()) {
        auto v = ParseInt(*t);
        // ParseInt covers the whole int64_t range, so narrower bounds are applied here with the
        // same wording: 3000000000 parses, but is out of range for an int.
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
    // The reset comes before the error test, so a value the caller had is cleared even when the
    // field is not read.
    out.reset();
    if (!read_error_.empty()) return *this;
    if (Absent(key)) {
        Check(field, key, true, "", r);
        return *this;
    }
    int64_t v = 0;
    Int(field, key, v, r);
    // Only a read failure leaves the field empty. A present 0 is stored as 0, which keeps it apart
    // from an absent key, and a value that broke a rule is stored too.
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
        // The first test catches text with no number at all, the second one with something after
        // it, such as "1.5x".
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
    // False is the zero value, so a required bool accepts nothing but true.
    Check(field, key, !out, "", r);
    return *this;
}

Binder& Binder::Text(std::string_view field, const std::string& key, std::string& out,
                     const Rules& r) {
    if (!read_error_.empty()) return *this;
    out.clear();
    // The kind is checked before the text is fetched, so a value of the wrong JSON type gives an
    // error instead of passing as an empty text.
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
    // No kind check comes first, unlike in TextList, because objects and arrays are accepted as
    // elements here.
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
        // An empty entry counts as 0 and keeps its place, so "4", "", "6" becomes 4, 0, 6.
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
    // Reached only when the value was read, so a failure leaves the caller's document as it was.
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
        // Entries are collected in a local map and moved out only when all are good, so a bad
        // entry leaves the output at nullopt and not half filled.
        std::map<std::string, int64_t> m;
        for (auto it = v->begin(); it != v->end(); ++it) {
            int64_t n = 0;
            // The integer test comes first because JsonWholeNumber would also accept 3.0, which
            // this map refuses.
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
    // An empty object still has a value, so it satisfies required; null does not.
    Check(field, key, !out.has_value(), "", r);
    return *this;
}

Binder& Binder::File(std::string_view field, const std::string& key, const FilePart*& out,
                     const Rules& r) {
    if (!read_error_.empty()) return *this;
    out = body_.File(key);
    // A null pointer is the zero value here. With required_without set to "file_id", the rule
    // breaks when there is no file and that key is absent too.
    Check(field, key, out == nullptr, "", r);
    return *this;
}

base::Error Binder::Finish() const {
    // A read failure hides any rule failures gathered before it. Otherwise all of them are joined,
    // one to a line, in the order the fields were bound.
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
    // std::from_chars does not take a leading plus, so it is removed here; the error texts still
    // quote the input as given.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The whole text must be consumed, so "12a" and " 5" are refused. Syntax is judged before
    // range: twenty nines followed by a letter are invalid syntax, and without the letter they are
    // out of range.
    if (digits.empty() || r.ec == std::errc::invalid_argument ||
        r.ptr != digits.data() + digits.size())
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
    if (r.ec == std::errc::result_out_of_range)
        return base::Error(base::ErrorCode::kInvalidArgument,
                           fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s));
    return v;
}

}  // namespace api::http
