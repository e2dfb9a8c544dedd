/*
 * Finds the places in a message that need a link and puts generated links there. ReplaceURL draws
 * a domain, collects the matches from the original text, gets one link per match and substitutes
 * it in a separate copy, so the match views stay valid while the copy changes.
 */
#include "shortlink/replace_url.h"

#include "text/patterns.h"

namespace shortlink {

std::vector<std::string_view> FindAllMatches(std::string_view text, bool link_placeholder) {
    const RE2& re = link_placeholder ? text::LinkRegex() : text::UrlRegex();
    std::vector<std::string_view> out;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece m;
    size_t pos = 0;
    while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        const size_t start = static_cast<size_t>(m.data() - text.data());
        const size_t end = start + m.size();
        // An empty match would leave pos where it is and loop forever, so the search steps one
        // byte on; at the end of the text this ends the loop.
        if (m.empty()) {
            pos = end + 1;
            continue;
        }
        out.emplace_back(text.substr(start, m.size()));
        pos = end;
    }
    return out;
}

void ReplaceAllText(std::string& text, std::string_view from, std::string_view to) {
    // An empty text is found at every position without moving last forward, so the loop below
    // would not end.
    if (from.empty()) return;
    size_t pos = text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    // The search goes on in the unchanged source behind the replaced piece, so a replacement that
    // itself contains the searched text is not replaced again.
    for (; pos != std::string::npos; pos = text.find(from, last)) {
        out.append(text, last, pos - last);
        out.append(to);
        last = pos + from.size();
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
}

base::Result<std::string> ReplaceURL(base::Rng& rng, const LinkSettings& links,
                                     IShortLinkGenerator& generator, std::string_view text,
                                     int64_t campaign_id, int64_t url_extra) {
    const std::vector<std::string>& domains = links.domains;
    const std::string* domain = nullptr;
    if (!domains.empty())
        domain = &domains[static_cast<size_t>(rng.Intn(static_cast<int64_t>(domains.size())))];

    const bool create = links.type == "create";
    const bool parse = links.type == "parse";
    const auto matches = FindAllMatches(text, create);
    if (matches.empty()) return std::string(text);
    if (domain == nullptr) return base::Error(kNoShortLinkDomain);

    std::string_view desktop = links.desktop, mobile = links.mobile, preview = links.preview;
    std::string out(text);
    // A URL that occurs twice is replaced in both places on its first turn; the second turn still
    // asks the generator for a link.
    for (std::string_view match : matches) {
        if (parse) desktop = mobile = preview = match;
        auto link = generator.Generate(match, links.protocol, *domain, desktop, mobile, preview,
                                       campaign_id, url_extra, links.redirect_limit, links.expire,
                                       links.use_subdomain);
        if (!link.ok()) return link.error();
        ReplaceAllText(out, match, *link);
    }
    return out;
}

}  // namespace shortlink
