// Message rendering as the campaign builder does it: fields, thesaurus words, rotations and
// generated tokens, then the alphabet and the SMS segments; and the thesaurus check's search.
#include "text/template.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/rng.h"
#include "fuzz_support.h"
#include "text/sms_alphabet.h"
#include "text/thesaurus.h"
#include "text/thesaurus_text.h"

namespace {

const text::ThesaurusView& View() {
    // The view and the store behind it are built on the first call and kept for the whole process,
    // so later inputs pay nothing for them and see the same words.
    static const text::ThesaurusView view = [] {
        static text::Thesaurus store;
        text::GroupMap groups;
        auto add = [&](int64_t id, std::string name, std::vector<std::string> words) {
            auto g = std::make_shared<text::ThesaurusGroup>();
            g->Id = id;
            g->GroupName = std::move(name);
            // Word ids follow from the group id: group 1 gets 101 to 104 and group 2 gets 201 to
            // 204. They stay distinct while a group has fewer than 100 words.
            int64_t w = id * 100;
            for (auto& word : words) g->Words.push_back({++w, std::move(word)});
            g->WordsPreview = g->Words;
            groups[id] = g;
        };
        add(1, "hello", {"hi", "hello", "hey there", "Привет"});
        // Two of these words hold braces or brackets, so a substituted word can carry such
        // characters into the rotation step.
        add(2, "sale", {"discount", "offer", "{a3}", "[name]"});
        add(3, "empty", {});
        store.Update({{7, groups}});
        store.FillCaches(7);
        return store.Snapshot(7);
    }();
    return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t octets = fuzzsupport::TakeByte(data, size);
    const uint8_t flags = fuzzsupport::TakeByte(data, size);
    const std::string tmpl(reinterpret_cast<const char*>(data), size);

    static const text::FieldMap values = {{"name", "Ann"}, {"city", "Zürich"}, {"empty", ""}};
    static const text::FieldMap defaults = {{"empty", "friend"}, {"code", "{a5}"}};
    // The seed comes from the input, so replaying an input repeats its random choices.
    base::Rng rng(static_cast<int64_t>(flags));
    const auto& view = View();

    // Each step works on the output of the one before. Field values go in first, so a default such
    // as "{a5}" is still seen by the thesaurus and rotation steps.
    std::string text = text::ReplaceTemplate(tmpl, &values, &defaults);
    text = text::ReplaceThesaurus(text, view.groups.get(), view.group_to_id.get(), rng);
    text = text::ReplaceRotate(text, rng);

    const text::IEncoding& enc = text::MessageEncoding(text);
    const int segments = text::MessageSegments(enc, text);
    if (segments < 0) __builtin_trap();
    auto parts = text::SplitSegments(enc, text, flags & 1, octets, std::nullopt, flags & 2);
    if (parts.ok()) {
        size_t total = 0;
        for (auto p : *parts) total += p.size();
        if (total != text.size()) __builtin_trap();  // the parts are the whole text, in order
    }
    if (auto bytes = enc.Encode(text); bytes.ok()) (void)enc.Decode(*bytes);

    std::vector<text::ThesaurusMatch> matches;
    // The search runs on the template as given, not on the rendered text.
    text::MatchAllThesaurus(tmpl, view, matches);
    return 0;
}
