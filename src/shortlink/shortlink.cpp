#include "shortlink/shortlink.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/utf8.h"

namespace shortlink {

namespace {

// Byte value -> position in kAlphabet62, -1 for every other byte.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    // The position is the digit value: '0' is 0, 'a' is 10, 'A' is 36 and 'Z' is 61. The cast to
    // uint8_t keeps the index from going negative where char is signed.
    for (size_t i = 0; i < kAlphabet62.size(); ++i)
        t[static_cast<uint8_t>(kAlphabet62[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// Rejects signs, blanks and the empty text, which Digits relies on since it checks nothing itself.
bool AllDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Has no overflow check; the expiry parser passes at most four digits.
int Digits(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

std::string ShortLinkEncodeCommon(int64_t number, int base, std::string_view alphabet) {
    if (number <= 0 || base < 2 || static_cast<size_t>(base) > alphabet.size()) return {};
    // Large enough for the longest result: a positive int64_t has at most 63 digits in base 2.
    char buf[64];
    size_t pos = sizeof(buf);
    auto n = static_cast<uint64_t>(number);
    const auto b = static_cast<uint64_t>(base);
    while (n > 0) {
        // Digits come out least significant first, so the buffer fills from its end. 125 in base
        // 62 gives 1, then 2, and reads "21".
        buf[--pos] = alphabet[n % b];
        n /= b;
    }
    return std::string(buf + pos, sizeof(buf) - pos);
}

base::Result<int64_t> ShortLinkDecodeCommon(std::string_view text, int base) {
    // Unsigned, because overflow then wraps, while signed overflow would be undefined. "21" in
    // base 62 is 2 * 62 + 1 = 125.
    uint64_t v = 0;
    // The step is in the body, since the error path lets DecodeRune move i past the bad character
    // to measure it.
    for (size_t i = 0; i < text.size();) {
        int8_t d = kDecodeTable[static_cast<uint8_t>(text[i])];
        if (d < 0) {
            // Name the whole character (a multi-byte one included).
            size_t start = i;
            base::DecodeRune(text, i);
            return base::Error(fmt::format("unknown char: {}", text.substr(start, i - start)));
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        ++i;
    }
    return static_cast<int64_t>(v);
}

std::optional<std::string> ParseShortLinkExpire(std::string_view s) {
    // MM/DD/YYYY H:MM or MM/DD/YYYY HH:MM
    if (s.size() != 15 && s.size() != 16) return std::nullopt;
    if (s[2] != '/' || s[5] != '/' || s[10] != ' ') return std::nullopt;
    std::string_view mon = s.substr(0, 2), day = s.substr(3, 2), year = s.substr(6, 4);
    std::string_view rest = s.substr(11);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hour = rest.substr(0, colon), min = rest.substr(colon + 1);
    if (!AllDigits(mon) || !AllDigits(day) || !AllDigits(year) || !AllDigits(hour) ||
        !AllDigits(min) || hour.size() > 2 || min.size() != 2)
        return std::nullopt;
    const int h = Digits(hour), m = Digits(min);
    if (h > 23 || m > 59) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(Digits(year)),
                                          std::chrono::month(static_cast<unsigned>(Digits(mon))),
                                          std::chrono::day(static_cast<unsigned>(Digits(day)))};
    // Catches days the month does not have: 02/30/2024 is refused, 02/29/2024 passes.
    if (!ymd.ok()) return std::nullopt;
    // The date parts are copied with their zeros, while the hour is padded: "12/31/2024 9:05"
    // becomes "2024-12-31 09:05:00+00".
    return fmt::format("{}-{}-{} {:02}:{}:00+00", year, mon, day, h, min);
}

base::Result<std::string> CreateShortLink(db::Pool& pool, std::string_view domain,
                                          std::string_view desktop, std::string_view mobile,
                                          std::string_view preview, int64_t campaign_id,
                                          int64_t redirect_limit, std::string_view expire) {
    db::Param expire_ts;
    // An expiry that does not parse is no error here: the parameter keeps its default value and
    // the link is still requested.
    if (auto ts = ParseShortLinkExpire(expire)) expire_ts = std::move(*ts);
    auto rows = pool.QueryRow("SELECT get_shortlink($1, $2, $3, $4, $5, $6, $7)",
                              {db::P(domain), db::P(desktop), db::P(mobile), db::P(preview),
                               db::P(campaign_id), db::P(redirect_limit), expire_ts});
    if (!rows.ok()) return rows.error();
    return rows->Text(0, 0);
}

namespace {

// A PostgreSQL array literal whose every element is a quoted text.
std::string TextArrayLiteral(const std::vector<std::string>& items) {
    // Quoting keeps commas, braces and the word NULL as plain text. An empty list gives {}, for
    // which ANY matches no row.
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : items[i]) {
            // Inside a quoted element only the quote and the backslash are special, so these two
            // get a backslash in front.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

}  // namespace

base::Result<std::vector<std::string>> GetDomains(db::Pool& pool,
                                                  const std::vector<std::string>& hashtags) {
    auto rows = pool.Exec(
        "select distinct sd.domain_name from tessal.shortlink_hashtag_domain shd left join "
        "tessal.shortlink_domain sd on shd.domain_id = sd.domain_id left join "
        "tessal.shortlink_hashtag sh on sh.hashtag_id = shd.hashtag_id where sh.hashtag = "
        "ANY($1::varchar[])",
        {db::P(TextArrayLiteral(hashtags))});
    if (!rows.ok()) return rows.error();
    std::vector<std::string> out;
    out.reserve(rows->size());
    // The left join yields a null name where a hashtag points to a domain id without a domain row.
    for (int r = 0; r < rows->size(); ++r)
        if (!rows->IsNull(r, 0)) out.push_back(rows->Text(r, 0));
    return out;
}

base::Error UpdateShortlinkDomainsLastUse(db::Pool& pool, int64_t customer_id,
                                          const std::vector<std::string>& domains) {
    // Each domain has its own statement, and nothing here undoes the earlier ones after a failure.
    // A domain that matches no row is not an error.
    for (const auto& d : domains) {
        auto rows = pool.Exec(
            "update shortlink_domain set last_use_ts = now() where customer_id = $1 and "
            "domain_name = $2",
            {db::P(customer_id), db::P(d)});
        if (!rows.ok()) return rows.error();
    }
    return {};
}

void AppendLinkText(std::string& out, std::string_view code, bool protocol, int64_t url_extra,
                    bool use_subdomain) {
    // Code "21" (125) with url extra 5 gives "{domain}/215" without a subdomain. With one, 125 XOR
    // 5 = 120 is "3c" in base 36, so the text is "3c.{domain}/5"; XOR with the suffix value leads
    // back to 125.
    if (protocol) out += "https://";
    if (use_subdomain) {
        auto decoded = ShortLinkDecodeCommon(code, 62);
        const int64_t value = decoded.ok() ? *decoded : 0;
        out += ShortLinkEncodeCommon(url_extra ^ value, 36, kAlphabet36);
        out += '.';
    }
    out += "{domain}/";
    if (!use_subdomain) out += code;
    if (url_extra != 0) out += ShortLinkEncodeCommon(url_extra, 62, kAlphabet62);
}

SShortLinkGenerator::SShortLinkGenerator(db::Pool& pool)
    : SShortLinkGenerator([&pool](std::string_view domain, std::string_view desktop,
                                  std::string_view mobile, std::string_view preview,
                                  int64_t campaign_id, int64_t redirect_limit,
                                  std::string_view expire) {
          return CreateShortLink(pool, domain, desktop, mobile, preview, campaign_id,
                                 redirect_limit, expire);
      }) {}

SShortLinkGenerator::SShortLinkGenerator(LinkCreator creator)
    : create_(std::move(creator)), keys_(kRingSize) {}

base::Result<std::string> SShortLinkGenerator::Generate(
    std::string_view url, bool protocol, std::string_view domain, std::string_view desktop,
    std::string_view mobile, std::string_view preview, int64_t campaign_id, int64_t url_extra,
    int64_t redirect_limit, std::string_view expire, bool use_subdomain) {
    std::string key;
    key.reserve(url.size() + domain.size());
    key.append(url).append(domain);

    std::string code;
    {
        std::lock_guard lock(mtx_);
        if (auto it = cache_.find(key); it != cache_.end()) {
            code = it->second;
        } else {
            if (current_index_ >= kRingSize) current_index_ = 0;
            auto& slot = keys_[current_index_];
            if (slot) cache_.erase(*slot);
            auto created =
                create_(domain, desktop, mobile, preview, campaign_id, redirect_limit, expire);
            if (!created.ok()) return created.error();
            code = std::move(created).value();
            slot = key;
            cache_.emplace(std::move(key), code);
            ++current_index_;
        }
    }

    std::string out;
    out.reserve(code.size() + 40);
    AppendLinkText(out, code, protocol, url_extra, use_subdomain);
    return out;
}

size_t SShortLinkGenerator::CurrentIndex() const {
    std::lock_guard lock(mtx_);
    return current_index_;
}

size_t SShortLinkGenerator::CacheSize() const {
    std::lock_guard lock(mtx_);
    return cache_.size();
}

}  // namespace shortlink
