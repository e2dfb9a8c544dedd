#include "shortlink/link_settings.h"

#include <cmath>
#include <limits>
#include <optional>

namespace shortlink {

using Json = nlohmann::json;

namespace {

constexpr int64_t kDefaultRedirectLimit = 3;
constexpr int64_t kNoBook = -1;

// The value of `key` in `params`, or nullptr when absent or null.
const Json* Member(const Json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string Text(const Json& params, const char* key) {
    const Json* v = Member(params, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Flag(const Json& params, const char* key) {
    const Json* v = Member(params, key);
    return v && v->is_boolean() && v->get<bool>();
}

int64_t Whole(const Json& params, const char* key, int64_t fallback) {
    const Json* v = Member(params, key);
    return v ? WholeNumber(*v).value_or(fallback) : fallback;
}

std::vector<std::string> TextList(const Json& params, const char* key) {
    std::vector<std::string> out;
    const Json* v = Member(params, key);
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace

std::optional<int64_t> WholeNumber(const Json& v) {
    // Unsigned first: the JSON library counts an unsigned number as an integer too.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (std::isnan(d)) return std::nullopt;
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

LinkSettings LinkSettingsFromParams(const Json& params) {
    LinkSettings s;
    s.type = Text(params, "shortlink_type");
    s.domains = TextList(params, "shortlink_domains");
    s.protocol = Flag(params, "shortlink_protocol");
    s.desktop = Text(params, "shortlink_desktop");
    s.mobile = Text(params, "shortlink_mobile");
    s.preview = Text(params, "shortlink_preview");
    s.redirect_limit = Whole(params, "shortlink_redirect_limit", kDefaultRedirectLimit);
    s.expire = Text(params, "shortlink_expire_ts");
    s.book_id = Whole(params, "shortlink_book_id", kNoBook);
    s.use_subdomain = Flag(params, "shortlink_use_subdomain");
    return s;
}

}  // namespace shortlink
