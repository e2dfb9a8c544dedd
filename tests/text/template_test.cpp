/*
 * Checks the filling of message templates: bracketed fields take values or defaults, and brace
 * tokens are replaced by random characters or by one of several options. Fixed seeds make the
 * random tests repeatable, and some of them rely on the number and order of draws as well as on
 * the texts. Two tests use RE2 patterns as the reference on thousands of random strings: one runs
 * a pattern-based replacement beside ReplaceRotate, the other compares the token scanners offset
 * by offset. Short checks of URL patterns and UTF-8 validity complete the set.
 */
#include "text/template.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "text/patterns.h"

namespace {

using text::FieldMap;

// A non-empty value wins; an empty or absent one falls back to the defaults, where an entry counts
// even if it is empty; with neither, the token stays as typed. A token starts at the last opening
// bracket before the closing one, so [a[b] fills in b and keeps the leading [a.
TEST(ReplaceTemplate, Placeholders) {
    const FieldMap values = {{"first_name", "Ann"}, {"empty", ""},
                             {"first name", "Bo"},  {"b", "B!"},
                             {"city", "[x] {y}"},   {"\xD0\xB8\xD0\xBC\xD1\x8F", "Ива"}};
    const FieldMap defaults = {{"empty", "friend"}, {"blank_default", ""}, {"missing", "dflt"}};
    struct Case {
        std::string tmpl;
        bool with_defaults;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"Hello [first_name]!", true, "Hello Ann!"},
        {"[empty]", true, "friend"},       // empty value, default used
        {"[blank_default]", true, ""},     // no value, empty default
        {"[nothing]", true, "[nothing]"},  // neither
        {"[empty]", false, "[empty]"},     // empty value, no defaults map
        {"[missing]", true, "dflt"},
        {"[first name]", true, "Bo"},            // blank is part of the name
        {"[First_Name]", true, "[First_Name]"},  // names are case-sensitive
        {"a]b", true, "a]b"},
        {"[a[b]", true, "[aB!"},
        {"x [abc", true, "x [abc"},
        {"[[b]]", true, "[B!]"},
        {"[]", true, "[]"},
        {"[city]", true, "[x] {y}"},  // values are not substituted again
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, [\xD0\xB8\xD0\xBC\xD1\x8F]!", true,
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, Ива!"},
        {"no fields at all", true, "no fields at all"},
        {"[b][b] [first_name", true, "B!B! [first_name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::ReplaceTemplate(c.tmpl, &values, c.with_defaults ? &defaults : nullptr),
                  c.want)
            << c.tmpl;
    }
    EXPECT_EQ(text::ReplaceTemplate("[first_name]", nullptr, nullptr), "[first_name]");
    EXPECT_EQ(text::ReplaceTemplate("[missing]", nullptr, &defaults), "dflt");
}

// True for an empty string under any alphabet, so in rows with an empty alphabet the length check
// is what rules out stray output.
bool AllIn(const std::string& s, std::string_view alphabet) {
    for (char c : s)
        if (alphabet.find(c) == std::string_view::npos) return false;
    return true;
}

TEST(ReplaceRotate, GeneratedTokens) {
    struct Case {
        std::string tmpl;
        size_t length;
        std::string_view alphabet;
    };
    // Leading zeros do not matter, so {d007} gives 7 digits. The largest signed 64-bit number
    // still parses and is then capped; the 20-digit one does not and gives nothing.
    const std::vector<Case> cases = {
        {"{a5}", 5, text::kLowerAlphabet},
        {"{A3}", 3, text::kUpperAlphabet},
        {"{d4}", 4, text::kDigitAlphabet},
        {"{w6}", 6, text::kLowerDigitAlphabet},
        {"{W6}", 6, text::kUpperDigitAlphabet},
        {"{a0}", 0, ""},
        {"{}", 0, ""},
        {"{d007}", 7, text::kDigitAlphabet},
        // capped length; a number too large for an integer gives the empty text
        {"{a5000}", static_cast<size_t>(text::kMaxGeneratedTokenLength), text::kLowerAlphabet},
        {"{a99999999999999999999}", 0, ""},
        {"{d9223372036854775807}", static_cast<size_t>(text::kMaxGeneratedTokenLength),
         text::kDigitAlphabet},
    };
    base::Rng rng(0);
    for (const auto& c : cases) {
        for (int i = 0; i < 20; ++i) {
            std::string got = text::ReplaceRotate(c.tmpl, rng);
            EXPECT_EQ(got.size(), c.length) << c.tmpl;
            EXPECT_TRUE(AllIn(got, c.alphabet)) << c.tmpl << " -> " << got;
        }
    }
    // Every character of the widest alphabet shows up eventually (uniform draws).
    std::set<char> seen;
    // 1000 draws over 36 characters give each about 28 chances, and the fixed seed makes the
    // outcome the same in every run.
    for (int i = 0; i < 50; ++i)
        for (char c : text::ReplaceRotate("{W20}", rng)) seen.insert(c);
    EXPECT_EQ(seen.size(), 36u);
}

TEST(ReplaceRotate, Rotations) {
    struct Case {
        std::string tmpl;
        // The complete set: each listed text has to turn up in 200 draws and nothing else may. {|}
        // has two empty options but one outcome.
        std::set<std::string> outcomes;
    };
    const std::vector<Case> cases = {
        {"{Hi|Hello|Hey}", {"Hi", "Hello", "Hey"}},
        {"{x||y}", {"x", "", "y"}},
        {"{hello}", {"hello"}},
        {"{Code A1|Code B2}", {"Code A1", "Code B2"}},
        {"{a5b}", {"a5b"}},
        {"{|}", {""}},
        {"{a|b} and {c}", {"a and c", "b and c"}},
        {"{{a|b}", {"{a", "b"}},  // a brace inside a token is part of its content
        {"x}{y", {"x}{y"}},
        {"{open", {"{open"}},
        {"{a\nb|c}", {"a\nb", "c"}},
        {"{\xD0\x94\xD0\xB0|\xD0\x9D\xD0\xB5\xD1\x82}",
         {"\xD0\x94\xD0\xB0", "\xD0\x9D\xD0\xB5\xD1\x82"}},
    };
    base::Rng rng(3);
    for (const auto& c : cases) {
        std::set<std::string> got;
        for (int i = 0; i < 200; ++i) got.insert(text::ReplaceRotate(c.tmpl, rng));
        EXPECT_EQ(got, c.outcomes) << c.tmpl;
    }
}

TEST(ReplaceRotate, EqualSeedsRenderEqualTexts) {
    const std::string tmpl = "{Hi|Hello|Hey} code {W8} {d4}, {a|b|c|d} {A3}{w2} {x||y}";
    base::Rng a(99), b(99), c(100);
    bool differs = false;
    for (int i = 0; i < 20; ++i) {
        std::string ra = text::ReplaceRotate(tmpl, a);
        EXPECT_EQ(ra, text::ReplaceRotate(tmpl, b));
        // The |= operator does not short-circuit, so c draws in each round and stays in step with
        // a and b.
        differs |= ra != text::ReplaceRotate(tmpl, c);
    }
    EXPECT_TRUE(differs);
    // Draws are made token by token: one token per text gives the same draws as one text.
    base::Rng whole(5), split(5);
    // Separate statements fix the order of the draws; the operands of a single + expression could
    // be evaluated in another order.
    std::string pieces = text::ReplaceRotate("{a3}", split);
    pieces += text::ReplaceRotate("{Hi|Ho}", split);
    pieces += text::ReplaceRotate("{d2}", split);
    EXPECT_EQ(text::ReplaceRotate("{a3}{Hi|Ho}{d2}", whole), pieces);
}

// Reference: the brace pattern with its groups and the anchored kind patterns.
std::string ReferenceRotate(const std::string& s, base::Rng& rng) {
    const RE2& re = text::BraceTokenRegex();
    std::string out;
    re2::StringPiece groups[7];
    size_t pos = 0;
    while (pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, groups, 7)) {
        // The match points into s, so the pointer difference is the token's offset in the whole
        // text, even though the search began at pos.
        size_t start = groups[0].data() - s.data();
        out.append(s, pos, start - pos);
        std::string content(groups[0].data() + 1, groups[0].size() - 2);
        int kind = -1;
        for (int k = 0; k < 5; ++k)
            if (RE2::FullMatch(content, *text::KindRegexes()[k])) kind = k;
        if (kind >= 0) {
            // Indexed by kind, so the order must follow that of KindRegexes.
            const std::string_view alphabets[5] = {text::kLowerAlphabet, text::kUpperAlphabet,
                                                   text::kDigitAlphabet, text::kLowerDigitAlphabet,
                                                   text::kUpperDigitAlphabet};
            int n = content.size() > 6 ? 0 : std::stoi(content.substr(1));
            for (int i = 0; i < n; ++i) out += alphabets[kind][rng.Below(alphabets[kind].size())];
        } else if (!content.empty()) {
            // Starts with one empty option and adds one per bar, so x||y yields x, an empty text
            // and y.
            std::vector<std::string> options(1);
            for (char c : content) {
                if (c == '|')
                    options.emplace_back();
                else
                    options.back() += c;
            }
            // A single option takes no draw. Drawing for {hello} too would move the generator on
            // and change the tokens after it, breaking the comparison with ReplaceRotate.
            out += options.size() == 1 ? options[0] : options[rng.Below(options.size())];
        }
        pos = start + groups[0].size();
    }
    out.append(s, pos);
    return out;
}

TEST(ReplaceRotate, AgreesWithThePatternOnRandomTexts) {
    const std::string_view pieces[] = {"{", "}", "|", "a", "A",  "d",  "w", "W",
                                       "1", "0", "x", " ", "{{", "}}", "5", "b"};
    // gen builds the texts and is separate from r1 and r2, which share a seed and are not reset
    // between texts. One extra draw on either side would therefore put all later texts out of
    // step, so the check stops at the first mismatch.
    base::Rng gen(1), r1(7), r2(7);
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        int n = static_cast<int>(gen.Below(14));
        for (int k = 0; k < n; ++k) s += pieces[gen.Below(std::size(pieces))];
        ASSERT_EQ(text::ReplaceRotate(s, r1), ReferenceRotate(s, r2)) << s;
    }
}

}  // namespace

namespace {

TEST(Patterns, UrlAndLinkPlaceholders) {
    struct Case {
        std::string text;
        std::string url;  // first URL match, empty for none
    };
    // The scheme is optional, and square brackets in a query belong to the match.
    const std::vector<Case> cases = {
        {"visit https://www.example.com/path?x=1&y=[2] now",
         "https://www.example.com/path?x=1&y=[2]"},
        {"go to example.org.", "example.org."},  // the tail class takes the full stop
        {"http://shop.example.co.uk/a_b", "http://shop.example.co.uk/a_b"},
        {"no link here", ""},
        {"Example.COM", ""},  // the top-level domain is lower case
        {"mail a@b.io", "a@b.io"},
    };
    for (const auto& c : cases) {
        re2::StringPiece m;
        const bool found = text::UrlRegex().Match(c.text, 0, c.text.size(), RE2::UNANCHORED, &m, 1);
        EXPECT_EQ(found ? std::string(m) : std::string(), c.url) << c.text;
    }
    std::string s = "a [link] b [Link] [link]";
    // GlobalReplace edits s in place and returns the count: 2 of the 3, as the capital L does not
    // match.
    EXPECT_EQ(RE2::GlobalReplace(&s, text::LinkRegex(), "L"), 2);
    EXPECT_EQ(s, "a L b [Link] L");
}

}  // namespace

// The brace scanners find exactly the tokens the brace patterns match, on texts made of the
// characters that matter (braces, bars, digits, letters, a line break, a two-byte letter).
TEST(BraceScan, FindsWhatThePatternsMatch) {
    const std::string pieces[] = {"{", "}", "{{", "}}", "|", "a", "1", "A", "x", "\n", "\xC3\xA9"};
    base::Rng rng(11);
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        const uint64_t n = rng.Below(14);
        for (uint64_t i = 0; i < n; ++i) s += pieces[rng.Below(std::size(pieces))];
        for (bool dbl : {false, true}) {
            const RE2& re = dbl ? text::DoubleBraceTokenRegex() : text::BraceTokenRegex();
            // Each start offset is tried, including the inside of a two-byte letter and the end of
            // the text, where both sides must report no token.
            for (size_t pos = 0; pos <= s.size(); ++pos) {
                re2::StringPiece m;
                const bool want =
                    pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1);
                // Read only after a successful scan. Both are offsets in the whole text, not from
                // pos, and end lies one past the last brace.
                size_t start = 0, end = 0;
                const bool got = dbl ? text::FindDoubleBraceToken(s, pos, start, end)
                                     : text::FindBraceToken(s, pos, start, end);
                ASSERT_EQ(got, want) << (dbl ? "double " : "single ") << s << " @" << pos;
                if (!got) continue;
                ASSERT_EQ(start, static_cast<size_t>(m.data() - s.data())) << s << " @" << pos;
                ASSERT_EQ(end - start, m.size()) << s << " @" << pos;
            }
        }
    }
}

TEST(Utf8, ValidUtf8) {
    EXPECT_TRUE(base::ValidUtf8(""));
    EXPECT_TRUE(base::ValidUtf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
    // A lead byte with nothing after it fails, and so does a continuation byte with no lead before
    // it.
    EXPECT_FALSE(base::ValidUtf8("\xC3"));
    EXPECT_FALSE(base::ValidUtf8("a\x80"));
    EXPECT_FALSE(base::ValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(base::ValidUtf8("\xC0\xAF"));      // an over-long form
}
