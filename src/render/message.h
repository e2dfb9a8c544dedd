#pragma once
// The message renderer: one SMS text made from a template, the way a campaign sends it. Used by
// the campaign's row workers, the follow-up reply and the campaign preview, so that all three
// render alike.
//
// The steps, always in this order (each works on the renderer's text):
//   Fields           [name] placeholders from the row's fields, else the defaults;
//                    (a caller that groups alike messages may reseed its generator here)
//   Words            {{group}} thesaurus words, then {a|b} rotations and generated tokens;
//   links            GenerateLinks ("parse" / "create"), BookLink ("shortlinks_book") or, for
//                    the preview, PlaceholderLinks;
//   Encode           the alphabet and the number of message parts.
//
//   render::MessageRenderer r;
//   r.Fields(tmpl, &fields, &defaults);
//   r.Words({groups, group_to_id}, rng);
//   if (auto err = r.GenerateLinks(rng, links, generator, campaign_id, url_extra)) ...
//   auto encoded = r.Encode();  // encoded.encoding == nullptr: no alphabet carries the text
//
// A renderer keeps its buffers between messages: one per thread, never shared.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rng.h"
#include "shortlink/book.h"
#include "shortlink/replace_url.h"
#include "shortlink/shortlink.h"
#include "text/sms_alphabet.h"
#include "text/template.h"
#include "text/thesaurus.h"

namespace render {

// One of a campaign's message templates as a request sends it (the campaign import and the
// campaign preview both take a list of them).
struct SMessageTemplate {
    int64_t Id = 0;        // "id"
    std::string Text;      // "text"
    bool Enabled = false;  // "enabled"
};

// The placeholder that "create" and "shortlinks_book" links replace.
inline constexpr std::string_view kLinkMarker = "[link]";

// The customer's thesaurus a message draws its words from; either map may be null.
struct Words {
    const text::GroupMap* groups = nullptr;
    const text::GroupIdMap* group_to_id = nullptr;
};

// The alphabet of a rendered text and its number of message parts.
struct Encoded {
    const text::IEncoding* encoding = nullptr;  // null: neither gsm7 nor ucs2 carries the text
    int segments = 0;
};

class MessageRenderer {
public:
    // The text as the steps so far left it.
    const std::string& text() const { return text_; }
    std::string& text() { return text_; }

    // Starts a message: `tmpl` with its [name] placeholders filled (text::ReplaceTemplate).
    void Fields(std::string_view tmpl, const text::FieldMap* values,
                const text::FieldMap* defaults);
    // Thesaurus words, then rotations and generated tokens, drawing from `rng` in that order.
    void Words(const render::Words& words, base::Rng& rng);

    // "parse" and "create" links from `generator` (shortlink::ReplaceURL). On an error the text
    // is left as it was.
    base::Error GenerateLinks(base::Rng& rng, const shortlink::LinkSettings& links,
                              shortlink::IShortLinkGenerator& generator, int64_t campaign_id,
                              int64_t url_extra);
    // The book's entry for `key` put at every [link]; the entry used (null for an empty book).
    const shortlink::SShortLink* BookLink(shortlink::SShortLinkRoundRobin& book, int64_t key);
    // The preview's links: every match of the link placeholder pattern (`link_placeholder`) or
    // of the URL pattern replaced by `link`, in one pass.
    void PlaceholderLinks(bool link_placeholder, std::string_view link);

    // The first of gsm7 and ucs2 that carries the text, and its message parts.
    Encoded Encode() const;

private:
    std::string text_;
    std::string scratch_;
};

}  // namespace render
