#pragma once
// Puts generated short links into a rendered message text.
//
// Modes (the campaign's shortlink_type):
//   "create"  every [link] placeholder; targets are the campaign's desktop/mobile/preview URLs;
//   "parse"   every literal URL; each URL is its own target (desktop, mobile and preview);
//   other     literal URLs as "parse", with the targets given as arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "shortlink/link_settings.h"
#include "shortlink/shortlink.h"

namespace shortlink {

// The error of a text that needs a link when there is no domain to put it on.
inline constexpr const char* kNoShortLinkDomain = "no short link domain";

// The non-overlapping matches, left to right (views into `text`), of the link placeholder
// pattern or, when `link_placeholder` is false, of the URL pattern.
std::vector<std::string_view> FindAllMatches(std::string_view text, bool link_placeholder);

// Replaces every occurrence of `from` in `text` by `to` (plain text, no pattern).
void ReplaceAllText(std::string& text, std::string_view from, std::string_view to);

// One domain is drawn uniformly from `links.domains` with `rng` (first, even when the text has
// no place for a link), then every place gets a link from `generator` for that domain; each
// link replaces every occurrence of its matched text. The mode is `links.type`. On a failed
// link: the empty text and the error. With no domain at all nothing is drawn; a text without a
// place for a link comes back unchanged, any other fails with kNoShortLinkDomain.
base::Result<std::string> ReplaceURL(base::Rng& rng, const LinkSettings& links,
                                     IShortLinkGenerator& generator, std::string_view text,
                                     int64_t campaign_id, int64_t url_extra);

}  // namespace shortlink
