// The message renderer against the text steps it stands for: the same draws give the same text.

#include "render/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/rng.h"
#include "render/preview.h"
#include "text/template.h"
#include "text/thesaurus_text.h"

namespace {

// The wanted text is built from the inside out: fields first, then the thesaurus, then rotation,
// the last two sharing one generator. The renderer must draw in that same order, or equal seeds
// would give different text.
TEST(MessageRenderer, FieldsThenWordsMatchTheTextSteps) {
    const text::FieldMap fields = {{"name", "Ann"}, {"empty", ""}};
    const text::FieldMap defaults = {{"empty", "friend"}, {"city", "Oslo"}};
    const std::vector<std::string> templates = {
        "plain text",
        "Hi [name], [empty] from [city] and [missing]",
        "{Hi|Hello|Hey} [name] {a5}{d3} {{greeting}} {}",
        "[unclosed {x|y} ]",
        "",
    };
    // One renderer serves all templates, so text left over from the previous one would show up,
    // most plainly with the empty template at the end.
    render::MessageRenderer renderer;
    for (const auto& tmpl : templates) {
        base::Rng a(7), b(7);
        const std::string want = text::ReplaceRotate(
            text::ReplaceThesaurus(text::ReplaceTemplate(tmpl, &fields, &defaults), nullptr,
                                   nullptr, a),
            a);
        renderer.Fields(tmpl, &fields, &defaults);
        renderer.Words({}, b);
        EXPECT_EQ(renderer.text(), want) << tmpl;
        EXPECT_EQ(a.Intn(1000000), b.Intn(1000000)) << tmpl;  // the same number of draws
    }
}

TEST(MessageRenderer, PlaceholderLinksReplaceEveryMatchOnce) {
    struct Case {
        const char* text;
        // True replaces the [link] marker, false the URLs found in the text. Replacing acme.com
        // everywhere first would turn the last case into "<L> or <L>/deals".
        bool link_placeholder;
        const char* want;
    } cases[] = {
        {"Go [link] now [link]", true, "Go <L> now <L>"},
        {"No place here", true, "No place here"},
        // A URL that starts like an earlier one is replaced as a whole, in one pass.
        {"acme.com or acme.com/deals", false, "<L> or <L>"},
    };
    render::MessageRenderer renderer;
    for (const auto& c : cases) {
        renderer.Fields(c.text, nullptr, nullptr);
        renderer.PlaceholderLinks(c.link_placeholder, "<L>");
        EXPECT_EQ(renderer.text(), c.want) << c.text;
    }
}

// Cyrillic letters are not in the GSM 7-bit alphabet, so the second text has to fall back to
// UCS-2.
TEST(MessageRenderer, EncodeChoosesTheAlphabetAndCountsParts) {
    render::MessageRenderer renderer;
    renderer.Fields("Hello", nullptr, nullptr);
    auto gsm = renderer.Encode();
    ASSERT_NE(gsm.encoding, nullptr);
    EXPECT_EQ(gsm.encoding->Name(), text::Gsm7().Name());
    EXPECT_EQ(gsm.segments, 1);
    renderer.Fields("Привет", nullptr, nullptr);
    auto ucs = renderer.Encode();
    ASSERT_NE(ucs.encoding, nullptr);
    EXPECT_EQ(ucs.encoding->Name(), text::Ucs2().Name());
}

// The link brings its own space on either side. With a subdomain the X part moves in front of the
// domain and only the Y part stays in the path.
TEST(PreviewLink, ShapeFollowsTheSettings) {
    EXPECT_EQ(render::PreviewLink("d.example", false, false, false), " d.example/XXXXXXYYYY ");
    EXPECT_EQ(render::PreviewLink("d.example", true, true, true),
              " https://www.XXXXXX.d.example/YYYY ");
}

}  // namespace
