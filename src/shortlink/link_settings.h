#pragma once
// The link settings of a campaign, as the campaign keeps them in its params JSON (the keys
// "shortlink_type", "shortlink_domains", ...). The campaign job and the reply endpoint both read
// them from there with one reader, so the two never disagree on a key or a default.
//
//     const shortlink::LinkSettings links = shortlink::LinkSettingsFromParams(campaign.Params);
//     if (links.Generates()) ...

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace shortlink {

struct LinkSettings {
    std::string type;                  // "parse", "create", "shortlinks_book" or anything else
    std::vector<std::string> domains;  // the domains a generated link may go on
    bool protocol = false;             // links start with "https://"
    std::string desktop;               // targets of "create" links (and of other modes)
    std::string mobile;
    std::string preview;
    int64_t redirect_limit = 0;
    std::string expire;
    bool use_subdomain = false;
    int64_t book_id = 0;  // the short link book of "shortlinks_book"

    // True for the modes whose links `ReplaceURL` generates ("parse" and "create").
    bool Generates() const { return type == "parse" || type == "create"; }
};

// A JSON number as a whole number: fractions cut off, values past the 64-bit range give its
// bound; nothing for other values (the settings' numbers are read so, and so is a reply chain's
// count).
std::optional<int64_t> WholeNumber(const nlohmann::json& v);

// The settings under these keys of `params`, each with its value when the key is absent, null
// or of another JSON type:
//   shortlink_type, shortlink_desktop, shortlink_mobile, shortlink_preview,
//   shortlink_expire_ts            text (empty)
//   shortlink_domains              list of texts (none; entries that are not texts are skipped)
//   shortlink_protocol,
//   shortlink_use_subdomain        true or false (false)
//   shortlink_redirect_limit       whole number (3)
//   shortlink_book_id              whole number (-1)
// Numbers are read with WholeNumber. Params that are not an object give every default.
LinkSettings LinkSettingsFromParams(const nlohmann::json& params);

}  // namespace shortlink
