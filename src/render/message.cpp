/*
 * Renders one message by rewriting `text_` step by step, with `scratch_` as the second buffer for
 * steps that cannot work in place. Fields starts a new message, Words and one of the link steps
 * change it, and Encode only reads the result.
 */
#include "render/message.h"

#include "text/thesaurus_text.h"

namespace render {

void MessageRenderer::Fields(std::string_view tmpl, const text::FieldMap* values,
                             const text::FieldMap* defaults) {
    text_.clear();
    text::ReplaceTemplateTo(tmpl, values, defaults, text_);
}

// Rotations are expanded in the output of the thesaurus step, so they also see text that a
// thesaurus word brought in.
void MessageRenderer::Words(const render::Words& words, base::Rng& rng) {
    scratch_.clear();
    text::ReplaceThesaurusTo(text_, words.groups, words.group_to_id, rng, scratch_);
    text_.clear();
    text::ReplaceRotateTo(scratch_, rng, text_);
}

base::Error MessageRenderer::GenerateLinks(base::Rng& rng, const shortlink::LinkSettings& links,
                                           shortlink::IShortLinkGenerator& generator,
                                           int64_t campaign_id, int64_t url_extra) {
    auto replaced = shortlink::ReplaceURL(rng, links, generator, text_, campaign_id, url_extra);
    if (!replaced.ok()) return replaced.error();
    text_ = std::move(replaced).value();
    return {};
}

const shortlink::SShortLink* MessageRenderer::BookLink(shortlink::SShortLinkRoundRobin& book,
                                                       int64_t key) {
    const shortlink::SShortLink* link = book.Next(key);
    // With no entry the markers stay in the text.
    if (link != nullptr) shortlink::ReplaceAllText(text_, kLinkMarker, link->ShortLinkUrl);
    return link;
}

void MessageRenderer::PlaceholderLinks(bool link_placeholder, std::string_view link) {
    // The matches are views into `text_`, so it must stay unchanged until the loop ends. For a
    // match at offset 3 of length 6 in 13 bytes, bytes 0 to 2, the link and bytes 9 to 12 are
    // copied.
    const auto matches = shortlink::FindAllMatches(text_, link_placeholder);
    if (matches.empty()) return;
    scratch_.clear();
    scratch_.reserve(text_.size() + matches.size() * link.size());
    size_t last = 0;
    for (std::string_view m : matches) {
        const size_t start = static_cast<size_t>(m.data() - text_.data());
        scratch_.append(text_, last, start - last);
        scratch_.append(link);
        last = start + m.size();
    }
    scratch_.append(text_, last, std::string::npos);
    text_.swap(scratch_);
}

Encoded MessageRenderer::Encode() const {
    Encoded out;
    out.encoding = text::SelectEncoding(text_, {&text::Gsm7(), &text::Ucs2()});
    if (out.encoding != nullptr) out.segments = text::MessageSegments(*out.encoding, text_);
    return out;
}

}  // namespace render
