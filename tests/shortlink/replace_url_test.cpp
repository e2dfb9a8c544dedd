// URL replacement in rendered messages.

#include "shortlink/replace_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_db.h"

namespace {

using testsupport::MustExec;
using testsupport::TestPool;

// Records every Generate call and answers "<L<n>@domain>".
struct RecordingGenerator final : shortlink::IShortLinkGenerator {
    // Owns its strings, because the views passed to Generate need not outlive the call and the
    // tests read them later.
    struct Call {
        std::string url, domain, desktop, mobile, preview;
    };
    std::vector<Call> calls;
    int fail_at = -1;  // the call (from 0) that fails

    base::Result<std::string> Generate(std::string_view url, bool, std::string_view domain,
                                       std::string_view desktop, std::string_view mobile,
                                       std::string_view preview, int64_t, int64_t, int64_t,
                                       std::string_view, bool) override {
        // Taken before the push, so the first call gets 0. The number in the returned text is thus
        // also the index into calls, and the default fail_at of -1 matches no call.
        const int n = static_cast<int>(calls.size());
        calls.push_back({std::string(url), std::string(domain), std::string(desktop),
                         std::string(mobile), std::string(preview)});
        // The failing call is already recorded here, so fail_at = 1 leaves two entries in calls.
        if (n == fail_at) return base::Error("link refused");
        return "<L" + std::to_string(n) + "@" + std::string(domain) + ">";
    }
};

// Runs ReplaceURL with fixed targets that look like no URL in the texts, so a test can tell
// whether the generator got the configured targets or the matched URL.
base::Result<std::string> Replace(RecordingGenerator& gen, std::string_view mode,
                                  std::string_view text,
                                  const std::vector<std::string>& domains = {"d.example"},
                                  base::Rng* rng_in = nullptr) {
    base::Rng local(0);
    base::Rng& rng = rng_in ? *rng_in : local;
    shortlink::LinkSettings links;
    links.type = std::string(mode);
    links.domains = domains;
    links.desktop = "DESK";
    links.mobile = "MOB";
    links.preview = "PRE";
    links.redirect_limit = 3;
    return shortlink::ReplaceURL(rng, links, gen, text, 1, 0);
}

TEST(ReplaceURL, CreatePutsOneLinkAtEveryMarker) {
    RecordingGenerator gen;
    auto out = Replace(gen, "create", "Visit [link] or [link] at https://acme.com");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "Visit <L0@d.example> or <L0@d.example> at https://acme.com");
    ASSERT_EQ(gen.calls.size(), 2u);  // one call per match; the second finds no marker left
    EXPECT_EQ(gen.calls[0].url, "[link]");
    EXPECT_EQ(gen.calls[0].desktop, "DESK");
    EXPECT_EQ(gen.calls[0].mobile, "MOB");
    EXPECT_EQ(gen.calls[0].preview, "PRE");
}

TEST(ReplaceURL, ParseLinksEachUrlToItself) {
    RecordingGenerator gen;
    auto out = Replace(gen, "parse",
                       "See https://acme.com/a and www.shop.io/b, again https://acme.com/a [link]");
    ASSERT_TRUE(out.ok());
    // Three matches make three calls, yet L2 never shows: the first link already replaced both
    // copies of the repeated URL. The marker stays, as parse looks for URLs alone.
    EXPECT_EQ(*out, "See <L0@d.example> and <L1@d.example>, again <L0@d.example> [link]");
    ASSERT_EQ(gen.calls.size(), 3u);
    EXPECT_EQ(gen.calls[0].url, "https://acme.com/a");
    EXPECT_EQ(gen.calls[0].desktop, "https://acme.com/a");
    EXPECT_EQ(gen.calls[1].url, "www.shop.io/b");
    EXPECT_EQ(gen.calls[1].mobile, "www.shop.io/b");
    EXPECT_EQ(gen.calls[1].preview, "www.shop.io/b");
}

// RecordingGenerator answers a new link per call, so one row for a repeated URL needs the real
// generator, whose cache returns the earlier code for a URL and domain it has seen.
TEST(ReplaceURL, ParseSameUrlTwiceCreatesOneLinkWithTheRealGenerator) {
    REQUIRE_TEST_DB();
    const int64_t campaign = MustExec("select nextval('tessal.campaign_id_seq')").Int(0, 0);
    // Both modes share this cache without mixing: parse stores its code under the URL, create
    // under the marker, two keys with the same domain.
    shortlink::SShortLinkGenerator gen(*TestPool());
    base::Rng rng(0);
    for (const char* mode : {"parse", "create"}) {
        const char* text = std::string_view(mode) == "parse"
                               ? "Go https://acme.com/x now, https://acme.com/x!"
                               : "Visit [link] or [link]";
        shortlink::LinkSettings links;
        links.type = mode;
        links.domains = {"acme.click"};
        links.protocol = true;
        links.desktop = "https://d.example";
        links.mobile = "https://m.example";
        links.preview = "https://p.example";
        links.redirect_limit = 3;
        auto out = shortlink::ReplaceURL(rng, links, gen, text, campaign, 125);
        ASSERT_TRUE(out.ok()) << out.error().text();
        auto rows = MustExec(
            "select code, desktop_url from tessal.shortlink_code where campaign_id = $1 "
            "order by shortlink_code_id desc limit 1",
            {db::P(campaign)});
        ASSERT_EQ(rows.size(), 1) << mode;
        // The 21 is the last argument of ReplaceURL in base 62: 125 = 2 * 62 + 1. The {domain}
        // part is literal text that the generator leaves in the link.
        const std::string link = "https://{domain}/" + rows.Text(0, 0) + "21";
        if (std::string_view(mode) == "parse") {
            EXPECT_EQ(*out, "Go " + link + " now, " + link + "!");
            EXPECT_EQ(rows.Text(0, 1), "https://acme.com/x");
        } else {
            EXPECT_EQ(*out, "Visit " + link + " or " + link);
            EXPECT_EQ(rows.Text(0, 1), "https://d.example");
        }
    }
    EXPECT_EQ(MustExec("select count(*) from tessal.shortlink_code where campaign_id = $1",
                       {db::P(campaign)})
                  .Int(0, 0),
              2);
}

TEST(ReplaceURL, NoPlaceStillDrawsTheDomain) {
    RecordingGenerator gen;
    base::Rng rng(7);
    auto out = Replace(gen, "parse", "Hello there, no links", {"a.example", "b.example"}, &rng);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "Hello there, no links");
    EXPECT_TRUE(gen.calls.empty());
    // A second generator with the same seed makes the one expected draw; equal next values show
    // that ReplaceURL consumed just that, though no link was needed. Skipping the draw would shift
    // what later users of the rng get.
    base::Rng expect(7);
    expect.Intn(2);
    EXPECT_EQ(rng.Uint64(), expect.Uint64());
}

TEST(ReplaceURL, DomainIsOneUniformDrawForTheWholeText) {
    const std::vector<std::string> domains{"a.example", "b.example", "c.example"};
    std::vector<int> seen(3);
    for (int64_t seed = 0; seed < 60; ++seed) {
        RecordingGenerator gen;
        base::Rng rng(seed);
        auto out = Replace(gen, "create", "[link] and https://x.org/[link]", domains, &rng);
        ASSERT_TRUE(out.ok());
        base::Rng expect(seed);
        const auto& want = domains[expect.Intn(3)];
        ASSERT_EQ(gen.calls.size(), 2u);
        for (const auto& c : gen.calls) EXPECT_EQ(c.domain, want);
        // Gives the index of the drawn domain, which works because want is a reference into
        // domains; with a copy the subtraction would be meaningless.
        ++seen[&want - domains.data()];
    }
    for (int n : seen) EXPECT_GT(n, 0);
}

TEST(ReplaceURL, HostFoundFirstAlsoReplacesTheStartOfALaterUrl) {
    RecordingGenerator gen;
    // The bare host is replaced throughout the text, so the longer URL turns into the first link
    // followed by /deals, and the search for the full second URL finds nothing.
    auto out = Replace(gen, "parse", "acme.com or acme.com/deals");
    ASSERT_TRUE(out.ok());
    // The second URL's link is created but has nowhere to go.
    EXPECT_EQ(*out, "<L0@d.example> or <L0@d.example>/deals");
    ASSERT_EQ(gen.calls.size(), 2u);
    EXPECT_EQ(gen.calls[1].url, "acme.com/deals");
}

TEST(ReplaceURL, OtherModesSearchUrlsWithTheGivenTargets) {
    // Modes are compared exactly, so upper-case CREATE is not create. These modes find URLs as
    // parse does but keep the configured targets and leave the marker alone.
    for (const char* mode : {"", "shortlinks_book", "CREATE"}) {
        RecordingGenerator gen;
        auto out = Replace(gen, mode, "[link] https://acme.com/a");
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, "[link] <L0@d.example>") << mode;
        ASSERT_EQ(gen.calls.size(), 1u);
        EXPECT_EQ(gen.calls[0].url, "https://acme.com/a");
        EXPECT_EQ(gen.calls[0].desktop, "DESK") << mode;
        EXPECT_EQ(gen.calls[0].preview, "PRE") << mode;
    }
}

TEST(ReplaceURL, FailedLinkStopsWithTheError) {
    RecordingGenerator gen;
    gen.fail_at = 1;
    // The second call fails and the third URL is not tried, so the caller gets an error and no
    // partly replaced text.
    auto out = Replace(gen, "parse", "https://ab.com/1 https://ab.com/2 https://ab.com/3");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "link refused");
    EXPECT_EQ(gen.calls.size(), 2u);
}

TEST(ReplaceURL, NoDomainAtAll) {
    RecordingGenerator gen;
    auto with_link = Replace(gen, "create", "Visit [link]", {});
    // A missing domain matters once a link is needed: the marker gives an error, the plain text
    // passes unchanged. The empty call list at the end covers both runs, so the error comes before
    // the generator is asked.
    ASSERT_FALSE(with_link.ok());
    EXPECT_EQ(with_link.error().text(), shortlink::kNoShortLinkDomain);
    auto plain = Replace(gen, "parse", "No link here", {});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, "No link here");
    EXPECT_TRUE(gen.calls.empty());
}

}  // namespace
