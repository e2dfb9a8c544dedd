#pragma once
// Short link generation for the modes "parse" and "create": the database makes a short code
// for a target and a domain (get_shortlink), a generator caches the codes of its last 1000
// distinct (url, domain) keys and writes the link text that goes into a message. The link
// text keeps the literal placeholder {domain}; the sending side fills it in.
//
//     shortlink::SShortLinkGenerator gen(pool);
//     auto link = gen.Generate("[link]", true, "acme.click", desktop, mobile, preview,
//                              campaign_id, url_extra, 3, "12/31/2024 18:30", false);
//     // *link == "https://{domain}/aB3x9Z21"
//
// Also here: the base-62 / base-36 number codes of the link text, the domains of hashtags and
// the marking of a customer's domains as used.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/pg.h"

namespace shortlink {

// Digits, then lower-case, then upper-case letters.
inline constexpr std::string_view kAlphabet62 =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The first 36 letters of kAlphabet62.
inline constexpr std::string_view kAlphabet36 = kAlphabet62.substr(0, 36);

// The digits of `number` in `base`, most significant first, digit d written as alphabet[d].
// 0 or below gives the empty text (so does a base outside 2..alphabet size).
std::string ShortLinkEncodeCommon(int64_t number, int base, std::string_view alphabet);

// `text` read as a number in `base`, most significant letter first, each letter's value taken
// from the 62-letter decoding table (64-bit wrapping arithmetic). Fails with
// "unknown char: <c>" on a character outside kAlphabet62.
base::Result<int64_t> ShortLinkDecodeCommon(std::string_view text, int base);

// The expiry text "MM/DD/YYYY H:MM" (hour 0-23 with one or two digits) as the timestamptz text
// sent to the database ("2024-12-31 18:30:00+00"); nothing when empty or of any other form.
std::optional<std::string> ParseShortLinkExpire(std::string_view expire);

// "SELECT get_shortlink($1, ..., $7)": creates a link entry and returns its short code.
base::Result<std::string> CreateShortLink(db::Pool& pool, std::string_view domain,
                                          std::string_view desktop, std::string_view mobile,
                                          std::string_view preview, int64_t campaign_id,
                                          int64_t redirect_limit, std::string_view expire);

// The domains linked to any of the hashtags, each once, in the database's order. The
// hashtags are bound as one text array (each element quoted), so commas or braces inside a
// hashtag stay part of it. Domain rows that no longer exist are skipped.
base::Result<std::vector<std::string>> GetDomains(db::Pool& pool,
                                                  const std::vector<std::string>& hashtags);

// Sets last_use_ts = now() for each of the customer's domains, in order; stops at the first
// failure and returns it.
base::Error UpdateShortlinkDomainsLastUse(db::Pool& pool, int64_t customer_id,
                                          const std::vector<std::string>& domains);

// What makes one link.
class IShortLinkGenerator {
public:
    virtual ~IShortLinkGenerator() = default;

    // The link text for `url` (the text the link replaces) on `domain`; see SShortLinkGenerator.
    virtual base::Result<std::string> Generate(std::string_view url, bool protocol,
                                               std::string_view domain, std::string_view desktop,
                                               std::string_view mobile, std::string_view preview,
                                               int64_t campaign_id, int64_t url_extra,
                                               int64_t redirect_limit, std::string_view expire,
                                               bool use_subdomain) = 0;
};

// Appends the link text of a short code:
//   ["https://"] [base36(url_extra XOR base62(code)) "."] "{domain}/" [code] [base62(url_extra)]
// the subdomain part and the code are exclusive (use_subdomain), the suffix only for a url
// extra other than 0. A code that is not base 62 counts as 0 in the subdomain.
void AppendLinkText(std::string& out, std::string_view code, bool protocol, int64_t url_extra,
                    bool use_subdomain);

// The generator shared by all row workers of a campaign job (or all replies of a campaign).
// The cache key is url followed by domain; the cache holds the last 1000 distinct keys, a new
// key taking the ring slot of the oldest. A cache miss asks the database while the lock is
// held, so one generator creates one link at a time and a key never gets two codes.
class SShortLinkGenerator final : public IShortLinkGenerator {
public:
    static constexpr size_t kRingSize = 1000;

    // How a code is made: CreateShortLink's arguments after the pool.
    using LinkCreator = std::function<base::Result<std::string>(
        std::string_view domain, std::string_view desktop, std::string_view mobile,
        std::string_view preview, int64_t campaign_id, int64_t redirect_limit,
        std::string_view expire)>;

    // Codes from CreateShortLink on `pool` (which must outlive the generator).
    explicit SShortLinkGenerator(db::Pool& pool);
    explicit SShortLinkGenerator(LinkCreator creator);

    base::Result<std::string> Generate(std::string_view url, bool protocol, std::string_view domain,
                                       std::string_view desktop, std::string_view mobile,
                                       std::string_view preview, int64_t campaign_id,
                                       int64_t url_extra, int64_t redirect_limit,
                                       std::string_view expire, bool use_subdomain) override;

    // Inspection (tests, logs).
    size_t CurrentIndex() const;
    size_t CacheSize() const;

private:
    LinkCreator create_;
    mutable std::mutex mtx_;
    size_t current_index_ = 0;
    std::vector<std::optional<std::string>> keys_;  // the ring; nullopt = never filled
    std::unordered_map<std::string, std::string> cache_;
};

}  // namespace shortlink
