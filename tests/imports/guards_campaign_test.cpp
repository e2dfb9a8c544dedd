// Campaign imports through the running service, on the paths that callers rely on: thesaurus
// tokens, rows rejected for an empty template or a link that cannot be made, the link domains
// and link settings of the job, boost groups with a short link book, a number-lookup task as
// the recipient list, and an unknown country for every kind that checks it.
//
// One row worker, so that rows are rendered in source order with one generator.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/rng.h"
#include "guards_util.h"

namespace {

using guards::Form;
using guards::json;
using testsupport::MustExec;

// One row of the message table. The optional ids keep NULL apart from a number, and Messages fills
// the fields by position, so its select list has to follow this order.
struct Message {
    std::string id, dst, text;
    std::optional<int64_t> shortlink, address;
    int64_t urlExtra = 0;
};

// Starts a new service process per test, so what one process has loaded, such as a thesaurus, does
// not carry over to the next test. The usual path is CampaignForm, then Run, then CampaignId and
// Messages to read back what the job stored.
class GuardCampaign : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_DB();
        // With one worker the generator's draws follow the source rows, which
        // LinkSettingsOfTheJobReachTheLinks needs to work out the domain of each row.
        svc_ = std::make_unique<testsupport::ServiceProcess>(
            std::map<std::string, std::string>{{"IMPORT_PARALLEL_WORKERS", "1"}});
        ASSERT_TRUE(svc_->Started()) << svc_->Output();
    }

    // A campaign in the United States from pasted CSV (phone number, first name).
    Form CampaignForm(const std::string& csv, const std::vector<std::string>& templates,
                      int64_t userId = 1) {
        // Process id and counter keep names apart in a database shared by tests and runs, as
        // CampaignId finds the campaign by name alone. A later call replaces name_, after which
        // CampaignId no longer finds the earlier campaign.
        static std::atomic<int> n{0};
        name_ = fmt::format("guard campaign {} {}", ::getpid(), n++);
        Form f = {{"source_type", "source-text"},
                  {"text", csv},
                  {"delimiter", ","},
                  {"mapping", R"({"phone_number": 0, "first_name": 1})"},
                  {"user_id", std::to_string(userId)},
                  {"country_id", "1"},
                  {"campaign_name", name_},
                  {"connection_id", "7"}};
        // Templates go in as repeated fields with ids from 1, while the row-to-template choice
        // counts positions in the list from 0.
        for (size_t i = 0; i < templates.size(); ++i)
            f.emplace("msg_templates",
                      json{{"id", i + 1}, {"text", templates[i]}, {"enabled", true}}.dump());
        return f;
    }
    // Posts the form and waits for the end of the job whatever its outcome; callers check the
    // status. importId is for tests that also read the error file.
    importtest::Record Run(const Form& form, int64_t* importId = nullptr) {
        const int64_t id = guards::PostImport(*svc_, "/campaign/import", form);
        if (importId) *importId = id;
        return guards::WaitJobEnd(*svc_, id);
    }
    // The campaign made by the last CampaignForm, 0 when there is none.
    int64_t CampaignId() {
        auto r =
            MustExec("select campaign_id from campaign where campaign_name = $1", {db::P(name_)});
        return r.size() == 1 ? r.Int(0, 0) : 0;
    }
    // Messages by destination number.
    std::map<std::string, Message> Messages(int64_t campaign) {
        auto r = MustExec(
            "select message_id, dst_address, message_text, shortlink_id, address_id, url_extra "
            "from message where campaign_id = $1",
            {db::P(campaign)});
        std::map<std::string, Message> out;
        for (int i = 0; i < r.size(); ++i) {
            Message m{r.Text(i, 0),   r.Text(i, 1),   r.Text(i, 2),
                      r.OptInt(i, 3), r.OptInt(i, 4), r.Int(i, 5)};
            out[m.dst] = m;
        }
        return out;
    }
    // No answer or another status gives an empty string, so a search for an error line then fails
    // as a normal expectation.
    std::string ErrorFile(int64_t importId) {
        auto res = svc_->Client()->Get(("/import/" + std::to_string(importId) + "/errors").c_str());
        return res && res->status == 200 ? res->body : "";
    }

    std::unique_ptr<testsupport::ServiceProcess> svc_;
    std::string name_;
};

// Numbers(1, 2) gives "12015550001,Ann" and "12015550002,Ann", one per line. The four-digit
// padding keeps the numbers at 11 digits as long as from + count stays within 10000.
std::string Numbers(int from, int count, const std::string& name = "Ann") {
    std::string csv;
    for (int i = 0; i < count; ++i) csv += fmt::format("1201555{:04d},{}\n", from + i, name);
    return csv;
}

TEST_F(GuardCampaign, ThesaurusTokensTakeTheImportingCustomersWords) {
    // Two customers with a group of the same name; each loaded on its first campaign.
    struct Customer {
        importtest::Customer ids;
        std::string word, want;
    } customers[] = {{importtest::NewCustomer(), "hola", "Hola Ann"},
                     {importtest::NewCustomer(), "ciao", "Ciao Ann"}};
    for (auto& c : customers) {
        auto g = MustExec(
            "insert into thesaurus_group (\"group\", customer_id) values ('greeting', $1) "
            "returning group_id",
            {db::P(c.ids.customerId)});
        // With a single word in the group, the word a message gets is certain.
        MustExec("insert into thesaurus_word (word, group_id) values ($1, $2)",
                 {db::P(c.word), db::P(g.Int(0, 0))});
    }
    // Counts the load messages of this customer in the service's output. The comma after the id is
    // part of the search, so customer 1 does not match customer 12.
    auto loads = [&](const Customer& c) {
        const std::string line =
            fmt::format("Updated thesaurus: customer_id={},", c.ids.customerId);
        const std::string out = svc_->Output();
        size_t n = 0;
        for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++n;
        return n;
    };

    for (const auto& c : customers) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(loads(c), 0u);
        // The capital in {{Greeting}} carries over to the word: "hola" is stored, "Hola Ann" is
        // expected. The lower-case token further down gives "hola!".
        Form f = CampaignForm(Numbers(1, 2), {"{{Greeting}} [first_name]"}, c.ids.webUserId);
        // Post and wait are separate here, unlike in Run, so that the output can be looked at
        // between them.
        const int64_t id = guards::PostImport(*svc_, "/campaign/import", f);
        // Loaded inside the request, before the answer.
        EXPECT_GE(loads(c), 1u);
        auto rec = guards::WaitJobEnd(*svc_, id);
        // Taken after the job has ended, so loads made by the job itself are in the baseline and
        // only one caused by the later campaign would change it.
        const size_t loaded = loads(c);
        ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
        auto ms = Messages(CampaignId());
        ASSERT_EQ(ms.size(), 2u);
        for (const auto& [dst, m] : ms) EXPECT_EQ(m.text, c.want) << dst;

        // A later campaign of the customer finds the thesaurus loaded.
        auto again = Run(CampaignForm(Numbers(3, 1), {"{{greeting}}!"}, c.ids.webUserId));
        ASSERT_EQ(again.status, 2);
        EXPECT_EQ(Messages(CampaignId()).begin()->second.text, c.word + "!");
        EXPECT_EQ(loads(c), loaded);
    }
}

TEST_F(GuardCampaign, EmptyTemplateAndLinkFailureRejectTheirRows) {
    // Row N takes template N mod 3: row 1 the link template (no link domain: the link cannot
    // be made), row 2 the plain one, row 3 the empty one.
    Form f = CampaignForm(Numbers(1, 6), {"", "Go [link]", "Hi [first_name]"});
    f.emplace("shortlink_type", "create");
    int64_t id = 0;
    auto rec = Run(f, &id);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    EXPECT_EQ(rec.total, 6);
    // Rows 2 and 5 go in; rows 1 and 4 fail on the link, 3 and 6 on the empty text. Rejected rows
    // do not fail the job, which still ends in status 2.
    EXPECT_EQ(rec.inserted, 2);
    EXPECT_EQ(rec.errors, 4);
    EXPECT_EQ(rec.duplicated, 0);
    const std::string file = ErrorFile(id);
    // A link failure names the number of its row, while a row with an empty template is reported
    // with an empty value.
    for (const char* line :
         {"1,12015550001,cannot replace url\n", "4,12015550004,cannot replace url\n",
          "3,,message text is required\n", "6,,message text is required\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line << file;
    EXPECT_EQ(rec.lastErrors.size(), 4u);
    auto ms = Messages(CampaignId());
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms["12015550002"].text, "Hi Ann");
    EXPECT_EQ(ms["12015550005"].text, "Hi Ann");
}

// The short link made for each message: code, domain and targets, from shortlink_code.
struct Link {
    std::string code, domain, desktop, mobile, preview, expire;
    int64_t redirectLimit = 0;
};

// The struct has expire before redirectLimit, so column 6 is read ahead of column 5 when a link is
// filled by position. An expiry of NULL comes back as an empty string.
std::vector<Link> Links(int64_t campaign) {
    auto r = MustExec(
        "select code, domain_name, desktop_url, mobile_url, preview_url, redirect_limit, "
        "coalesce(to_char(expire_ts at time zone 'UTC', 'YYYY-MM-DD HH24:MI'), '') from "
        "shortlink_code where campaign_id = $1",
        {db::P(campaign)});
    std::vector<Link> out;
    for (int i = 0; i < r.size(); ++i)
        out.push_back({r.Text(i, 0), r.Text(i, 1), r.Text(i, 2), r.Text(i, 3), r.Text(i, 4),
                       r.Text(i, 6), r.Int(i, 5)});
    return out;
}

TEST_F(GuardCampaign, LinkSettingsOfTheJobReachTheLinks) {
    // Customer 1's hashtags: promo (acme.click, promo.acme.link) and spring (promo.acme.link).
    const int rows = 16;
    Form f = CampaignForm(Numbers(1, rows), {"Sale [link]"});
    // acme.click comes from the host and from promo, promo.acme.link from both hashtags. A domain
    // named twice must count once, which leaves two to draw from.
    f.insert({{"shortlink_type", "create"},
              {"shortlink_hosts", "acme.click"},
              {"shortlink_hashtags", "promo"},
              {"shortlink_hashtags", "spring"},
              {"shortlink_desktop", "https://acme.example/d"},
              {"shortlink_mobile", "https://acme.example/m"},
              {"shortlink_preview", "https://acme.example/p"},
              {"shortlink_redirect_limit", "3"},
              {"shortlink_expire_ts", "12/31/2030 18:30"},
              {"shortlink_protocol", "true"}});
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    const int64_t campaign = CampaignId();
    // One link per domain serves the whole job: emplace reports false when a domain turns up a
    // second time.
    std::map<std::string, std::string> codeOf;  // domain -> code
    for (const auto& l : Links(campaign)) {
        EXPECT_EQ(l.desktop, "https://acme.example/d");
        EXPECT_EQ(l.mobile, "https://acme.example/m");
        EXPECT_EQ(l.preview, "https://acme.example/p");
        EXPECT_EQ(l.redirectLimit, 3);
        EXPECT_EQ(l.expire, "2030-12-31 18:30");
        EXPECT_TRUE(codeOf.emplace(l.domain, l.code).second) << "two links for " << l.domain;
    }
    // The hosts, then the hashtags' domains not already listed: each row draws one of two.
    const std::vector<std::string> domains = {"acme.click", "promo.acme.link"};
    // Repeats the draws expected of the service: one Intn(2) per row, from seed 0. Row r takes the
    // r-th draw, so another draw in between or a different row order would shift the domains.
    base::Rng rng(0);
    auto ms = Messages(campaign);
    ASSERT_EQ(ms.size(), static_cast<size_t>(rows));
    std::set<std::string> used;
    for (int r = 1; r <= rows; ++r) {
        const std::string& domain = domains[static_cast<size_t>(rng.Intn(2))];
        used.insert(domain);
        // "{domain}" stays in the stored text as written; the code after it is filled in, and the
        // real domain is found on the link row.
        const std::string prefix = "Sale https://{domain}/" + codeOf[domain];
        const std::string& text = ms[fmt::format("1201555{:04d}", r)].text;
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << "row " << r << " on " << domain << ": " << text;
    }
    EXPECT_EQ(used.size(), codeOf.size());

    // The subdomain form without protocol, and links made from the URLs of the text.
    struct Case {
        std::string name, type, tmpl, target;
        std::multimap<std::string, std::string> more;
        std::string text;  // a pattern the whole message must match
    } cases[] = {
        {"subdomain",
         "create",
         "Sale [link]",
         "https://acme.example/d",
         {{"shortlink_desktop", "https://acme.example/d"}, {"shortlink_use_subdomain", "true"}},
         R"(Sale [0-9a-z]+\.\{domain\}/[0-9A-Za-z]+)"},
        {"parse",
         "parse",
         "See https://shop.acme.com/x?a=1 now",
         "https://shop.acme.com/x?a=1",
         {{"shortlink_desktop", "https://not.used.example/"}, {"shortlink_protocol", "true"}},
         R"(See https://\{domain\}/[0-9A-Za-z]+ now)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Form g = CampaignForm(Numbers(1, 2), {c.tmpl});
        g.insert({{"shortlink_type", c.type}, {"shortlink_hosts", "acme.click"}});
        g.insert(c.more.begin(), c.more.end());
        ASSERT_EQ(Run(g).status, 2);
        auto links = Links(CampaignId());
        // Both rows share one link, as they have the same target and domain.
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0].desktop, c.target);
        // With "create" the unset mobile and preview targets are stored empty. With "parse" the
        // URL found in the text is used for the three targets and the given desktop URL is not.
        EXPECT_EQ(links[0].mobile, c.type == "parse" ? c.target : "");
        EXPECT_EQ(links[0].preview, c.type == "parse" ? c.target : "");
        for (const auto& [dst, m] : Messages(CampaignId())) {
            EXPECT_TRUE(RE2::FullMatch(m.text, c.text)) << m.text;
            // In the subdomain form the code must not follow a slash; in the parse form it must.
            const bool codeInPath = m.text.find("/" + links[0].code) != std::string::npos;
            EXPECT_EQ(codeInPath, c.type == "parse") << m.text;
        }
    }
}

TEST_F(GuardCampaign, BoostGroupSharesOneBookEntryCountedPerMessage) {
    const int64_t book = guards::NewLinkBook();
    // The call returns the first id of the range made for the book; the three entries stored below
    // take first to first + 2.
    const int64_t first =
        MustExec("select o_min_contact_id from create_shortlink_partitions($1, 3)", {db::P(book)})
            .Int(0, 0);
    for (int i = 0; i < 3; ++i)
        MustExec(
            "insert into shortlink (shortlink_id, shortlink_book_id, shortlink_url) values ($1, "
            "$2, $3)",
            {db::P(first + i), db::P(book), db::P(fmt::format("https://b.example/{}", i))});
    // Four rows of equal content in groups of two.
    Form f = CampaignForm(Numbers(1, 4), {"Go [link] {a6}"});
    // Groups of two over four rows: rows 1 and 2 form one, 3 and 4 the other. With three entries
    // in the book, one is left unused.
    f.insert({{"boost_mode", "true"},
              {"boost_group_size", "2"},
              {"shortlink_type", "shortlinks_book"},
              {"shortlink_book_id", std::to_string(book)}});
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto ms = Messages(CampaignId());
    ASSERT_EQ(ms.size(), 4u);
    std::map<int64_t, std::string> url;
    auto entries = MustExec(
        "select shortlink_id, shortlink_url, campaign_count from shortlink where "
        "shortlink_book_id = $1",
        {db::P(book)});
    std::map<int64_t, int64_t> count;
    for (int i = 0; i < entries.size(); ++i) {
        url[entries.Int(i, 0)] = entries.Text(i, 1);
        count[entries.Int(i, 0)] = entries.Int(i, 2);
    }
    // Messages counted per entry. An unused entry has no key, and carried[id] below then gives 0,
    // so the expected counts are 2, 2 and 0.
    std::map<int64_t, int64_t> carried;
    for (const auto& [dst, m] : ms) {
        ASSERT_TRUE(m.shortlink) << dst;
        ++carried[*m.shortlink];
        EXPECT_NE(m.text.find(url[*m.shortlink]), std::string::npos) << m.text;
    }
    const Message& a = ms["12015550001"];
    const Message& b = ms["12015550002"];
    const Message& c = ms["12015550003"];
    const Message& d = ms["12015550004"];
    EXPECT_EQ(a.shortlink, b.shortlink);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(c.shortlink, d.shortlink);
    EXPECT_EQ(c.text, d.text);
    EXPECT_NE(a.shortlink, c.shortlink);
    // Each entry's count grew by the messages that carry it.
    for (const auto& [id, n] : count) EXPECT_EQ(n, carried[id]) << id;
}

TEST_F(GuardCampaign, NumberLookupTaskRecipientsMarkTheirContacts) {
    // Task 1 (product VidoVavo, phone book 1): contacts 1000000000..1000000002 with their
    // numbers and first names. The caller's mapping counts columns after the contact id.
    Form f = CampaignForm("", {"Hi [first_name]"});
    // Form can hold a key more than once, so source_type must be erased before the new one is
    // inserted. Text and delimiter belong to the pasted source.
    f.erase("text");
    f.erase("delimiter");
    f.erase("source_type");
    f.insert({{"source_type", "source-number-lookup"}, {"number_lookup_task_id", "1"}});
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    EXPECT_EQ(rec.inserted, 3);
    const int64_t campaign = CampaignId();
    auto row = MustExec(
        "select address_book_id, params->>'campaign_source_type' from campaign where "
        "campaign_id = $1",
        {db::P(campaign)});
    // The campaign takes over the phone book of the task as its address book.
    EXPECT_EQ(row.Int(0, 0), 1);
    EXPECT_EQ(row.Text(0, 1), "source-number-lookup");
    auto ms = Messages(campaign);
    const std::map<std::string, std::pair<int64_t, std::string>> want = {
        {"12015550101", {1000000000, "Hi John"}},
        {"12125550102", {1000000001, "Hi Mary"}},
        {"13105550103", {1000000002, "Hi Carlos"}}};
    ASSERT_EQ(ms.size(), want.size());
    for (const auto& [dst, w] : want) {
        EXPECT_EQ(ms[dst].address, w.first) << dst;
        EXPECT_EQ(ms[dst].text, w.second) << dst;
    }
    // Sorted so that the two ends can be checked; with three distinct ids the middle one can only
    // be 1000000001.
    auto marked = MustExec("select contact_id from contact where last_campaign_id = $1 order by 1",
                           {db::P(campaign)});
    ASSERT_EQ(marked.size(), 3);
    EXPECT_EQ(marked.Int(0, 0), 1000000000);
    EXPECT_EQ(marked.Int(2, 0), 1000000002);
    EXPECT_EQ(MustExec("select count(*) from contact_history where campaign_id = $1 and "
                       "action_name = 'campaign' and contact_id between 1000000000 and 1000000002",
                       {db::P(campaign)})
                  .Int(0, 0),
              3);
}

TEST_F(GuardCampaign, UnknownCountryFailsEveryKindThatChecksIt) {
    // A new customer starts without a stop list, so the empty list at the end shows that the
    // failed job wrote nothing.
    auto customer = importtest::NewCustomer();
    struct Case {
        std::string path;
        Form form;
        std::string staging;
    } cases[] = {
        {"/stop_list/import",
         {{"source_type", "source-text"},
          {"text", "12015550101\n"},
          {"mapping", R"({"phone_number": 0})"},
          {"country_id", "999"},
          {"user_id", std::to_string(customer.webUserId)}},
         "tmp_stop_list_"},
        {"/campaign/import", CampaignForm(Numbers(1, 1), {"Hi"}), "tmp_campaign_"},
    };
    // Replaces the country 1 set by CampaignForm; emplacing alone would leave both values.
    cases[1].form.erase("country_id");
    cases[1].form.emplace("country_id", "999");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int64_t id = guards::PostImport(*svc_, c.path, c.form);
        auto rec = guards::WaitJobEnd(*svc_, id);
        EXPECT_EQ(rec.status, 3);
        EXPECT_EQ(rec.error.value_or(""), "unknown country");
        // The job must stop on the country before it has counted a row.
        EXPECT_EQ(rec.total, 0);
        // Staging tables are named after the import, such as tmp_campaign_42 for import 42. None
        // may remain after the failure.
        EXPECT_FALSE(importtest::TableExists(c.staging + std::to_string(id)));
    }
    EXPECT_TRUE(importtest::StopList(customer.customerId).empty());
    // name_ still holds the name from the campaign case, so 0 means that campaign was not created.
    EXPECT_EQ(CampaignId(), 0);
}

}  // namespace
