// POST /campaign/reply in-process over HTTP against the real test database. Every test makes
// its own campaigns (ids 970001 and up, message partition message_000970) and short link book
// (9701), and clears what an earlier run left there.

#include "reply/reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/reply_routes.h"
#include "api/server.h"
#include "base/rng.h"
#include "service/config.h"
#include "shortlink/holders.h"
#include "shortlink/shortlink.h"
#include "support/local_server.h"
#include "support/service_process.h"
#include "support/test_db.h"
#include "text/template.h"
#include "text/thesaurus.h"

namespace {

using nlohmann::json;
using testsupport::MustExec;
using testsupport::TestPool;

constexpr int64_t kCustomer = 1;  // seeded, with a thesaurus (group "greeting": hi, hey, greeting)
constexpr int64_t kBook = 9701;

// A stored message as the tests look at it.
struct Stored {
    std::string id;
    int64_t customer = 0;
    std::optional<std::string> src;
    std::string dst;
    std::string text;
    std::string encoding;
    int64_t segments = 0;
    json placeholders;
    std::optional<int64_t> urlExtra;
    bool ignoreStopList = false;
};

// Returns the stored messages of one campaign in message id order. Tests that send several replies
// index into this vector and take a higher index for a later reply, so the "order by" is part of
// what they check. A campaign without messages gives an empty vector.
std::vector<Stored> Messages(int64_t campaign) {
    // The columns are read back by position, so the select list and the indexes 0 to 9 in the loop
    // have to change together. The placeholders are cast to text because json::parse needs the
    // JSON as a string.
    auto rows = MustExec(
        "select message_id, customer_id, src_address, dst_address, message_text, encoding, "
        "total_segments, placeholders::text, url_extra, ignore_stop_list from tessal.message "
        "where campaign_id = $1 order by message_id",
        {db::P(campaign)});
    std::vector<Stored> out;
    for (int r = 0; r < rows.size(); ++r) {
        Stored s;
        s.id = rows.Text(r, 0);
        s.customer = rows.Int(r, 1);
        s.src = rows.OptText(r, 2);
        s.dst = rows.Text(r, 3);
        s.text = rows.Text(r, 4);
        s.encoding = rows.Text(r, 5);
        s.segments = rows.Int(r, 6);
        // An SQL null becomes a JSON null, which differs from an empty object, so a comparison
        // with the expected object fails if no placeholders were stored.
        s.placeholders = rows.IsNull(r, 7) ? json() : json::parse(rows.Text(r, 7));
        s.urlExtra = rows.OptInt(r, 8);
        s.ignoreStopList = rows.Bool(r, 9);
        out.push_back(std::move(s));
    }
    return out;
}

// Removes a campaign, its messages and links of an earlier run.
void ClearCampaign(int64_t id) {
    // This works on the database only. What holders_ keeps in memory for a campaign outlives the
    // call, which matters to a test that clears a campaign between two replies. Short link books
    // are not touched either; the book test clears its own.
    MustExec("delete from tessal.message where campaign_id = $1", {db::P(id)});
    MustExec("delete from tessal.campaign where campaign_id = $1", {db::P(id)});
    MustExec("delete from tessal.shortlink_code where campaign_id = $1", {db::P(id)});
}

// Clearing first lets a run reuse the fixed id after an earlier run left its rows behind. The
// params are stored as given, so a key left out here is really absent when the route reads the
// campaign.
void CreateCampaign(int64_t id, const json& params) {
    ClearCampaign(id);
    MustExec(
        "insert into tessal.campaign (campaign_id, campaign_uuid, customer_id, campaign_name, "
        "attachment_id, country_id, params, connection_id, reply_connection_id) "
        "values ($1, gen_random_uuid(), $2, 'Reply test', '', 1, $3, 1, 1)",
        {db::P(id), db::P(kCustomer), db::P(params.dump())});
}

// Stores a message through the database function, as the platform does; returns its id.
std::string AddMessage(int64_t campaign, const json& placeholders, const std::string& dst,
                       const std::string& src, std::optional<std::string> sim = std::nullopt) {
    // This helper takes dst before src, while the database function takes the source before the
    // destination, so the bound values change places here. Both are strings, and the compiler
    // would not notice a swap.
    auto rows = MustExec(
        "select insert_campaign_message($1, $2, $3, $4, 'gsm7', false, 'Hello', $5, 1, 1)",
        {db::P(kCustomer), db::P(campaign), db::P(src), db::P(dst), db::P(placeholders.dump())});
    std::string id = rows.Text(0, 0);
    // The insert call has no argument for the SIM number, so it is written in a second statement.
    // Without `sim` the column stays as the insert left it.
    if (sim)
        MustExec("update tessal.message set sim_phone_number = $1 where message_id = $2",
                 {db::P(*sim), db::P(id)});
    return id;
}

class ReplyHttp : public ::testing::Test {
protected:
    void SetUp() override {
        if (TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        savedConfig_ = service::Cfg();
        service::SetConfig(service::DefaultConfig());
        holders_ = std::make_unique<shortlink::ShortLinkHolders>(*TestPool());
        StartServer(service::Cfg().MAX_REPLIES_COUNT);
    }
    void TearDown() override {
        StopServer();
        if (savedConfig_) service::SetConfig(*savedConfig_);
    }
    // Serves the route with the reply limit `maxReplies` on a fresh server.
    void StartServer(double maxReplies) {
        served_.emplace([this, maxReplies](api::http::Server& s) {
            api::RegisterReplyRoutes(s, *TestPool(), thesaurus_, cache_, generator_,
                                     generatorMutex_, *holders_, maxReplies);
        });
        port_ = served_->port();
        ASSERT_GT(port_, 0);
    }
    void StopServer() { served_.reset(); }

    struct Answer {
        // Stays 0 when no HTTP response arrived at all, so a comparison with 200 or 400 fails in
        // that case too.
        int status = 0;
        std::string body;
        std::string log;  // what the service logged while answering
    };

    // Sends the form and collects what the process printed meanwhile. The server runs in the same
    // process, so its log lines land in the captured output. GoogleTest allows one stdout capture
    // at a time, so this must not run on two threads at once; tests with overlapping requests use
    // a client of their own.
    Answer Reply(const httplib::Params& form) {
        httplib::Client cli("127.0.0.1", port_);
        testing::internal::CaptureStdout();
        auto res = cli.Post("/campaign/reply", form);
        Answer a;
        a.log = testing::internal::GetCapturedStdout();
        if (res) {
            a.status = res->status;
            a.body = res->body;
        }
        return a;
    }

    // Shorthand for the usual four form fields. Tests that leave a field out or send an unreadable
    // value use the overload that takes the whole form.
    Answer Reply(const std::string& messageId, const std::string& tmpl, int64_t campaign,
                 int64_t related) {
        return Reply({{"message_id", messageId},
                      {"template_text", tmpl},
                      {"campaign_id", std::to_string(campaign)},
                      {"related_campaign_id", std::to_string(related)}});
    }

    std::optional<service::Config> savedConfig_;
    text::Thesaurus thesaurus_;
    text::ThesaurusCache cache_;
    base::Rng generator_{0};
    std::mutex generatorMutex_;
    std::unique_ptr<shortlink::ShortLinkHolders> holders_;
    std::optional<testsupport::LocalServer<>> served_;
    int port_ = 0;
};

// The function turns a message id into the name of the table to look in. For
// M000970001-000000000001 the six characters after the letter are 000970, which gives
// message_000970; the last three digits of the campaign number play no part, so campaigns 970000
// to 970999 share a partition. A table name cannot be bound as a query parameter, so an id with
// anything but digits there gets no name at all.
TEST(CampaignMessagePartition, SixDigitsAfterTheLeadingLetterOnly) {
    struct Case {
        std::string id;
        std::optional<std::string> table;
    } cases[] = {
        {"M000000123-000000000005", "message_000000"},
        {"M000970001-000000000001", "message_000970"},
        {"M123456", "message_123456"},
        {"", std::nullopt},
        {"M12345", std::nullopt},  // shorter than seven characters
        {"M00000a-1", std::nullopt},
        {"M00000;drop table campaign", std::nullopt},
        {"M\"x\" --", std::nullopt},
        {"M../../etc", std::nullopt},
        {"M 00000-1", std::nullopt},
        {"M٠٠٠٠٠٠", std::nullopt},  // Arabic-Indic digits are not decimal digits here
    };
    for (const auto& c : cases) EXPECT_EQ(reply::CampaignMessagePartition(c.id), c.table) << c.id;
}

// Answers a message that is not itself a reply. The related campaign is only cleared, never
// created: the reply is stored under its id, while params and defaults come from `campaign`.
TEST_F(ReplyHttp, FirstReplyTakesTheAnsweredMessagesFieldsAndSender) {
    const int64_t campaign = 970001, related = 970002;
    CreateCampaign(campaign, {{"subst_defaults", {{"last_name", "friend"}}}});
    ClearCampaign(related);
    struct Case {
        std::optional<std::string> sim;
        std::string src;
        std::optional<std::string> wantSrc;
    } cases[] = {
        {"12025550177", "12025550100", "12025550177"},  // the SIM number wins
        {std::nullopt, "12025550100", "12025550100"},   // else the source address
        {std::nullopt, "", std::nullopt},               // else none
    };
    for (const auto& c : cases) {
        // The same related id serves all three cases, so it is emptied each time to keep the count
        // at exactly one message.
        ClearCampaign(related);
        // The age is a JSON number on purpose. It has to survive in the stored placeholders, yet
        // [age] stays unreplaced in the text.
        const json ph = {{"first_name", "John"}, {"phone_number", "12015550101"}, {"age", 42}};
        std::string answered = AddMessage(campaign, ph, "12015550101", c.src, c.sim);

        auto a = Reply(answered, "Thanks [first_name] [last_name] [age]!", campaign, related);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, "");

        auto stored = Messages(related);
        ASSERT_EQ(stored.size(), 1u);
        const Stored& m = stored[0];
        // Only text placeholders are fields; the campaign's defaults fill the rest.
        EXPECT_EQ(m.text, "Thanks John friend [age]!");
        // The reply keeps every placeholder of the answered message, numbers included, and gains
        // two keys: the id of the message that started the chain and the count, which begins at 1.
        json want = ph;
        want["initial_message_id"] = answered;
        want["reply_number"] = 1;
        EXPECT_EQ(m.placeholders, want);
        EXPECT_EQ(m.dst, "12015550101");
        EXPECT_EQ(m.src, c.wantSrc);
        EXPECT_EQ(m.customer, kCustomer);
        EXPECT_EQ(m.encoding, "gsm7");
        EXPECT_EQ(m.segments, 1);
        EXPECT_EQ(m.urlExtra, std::nullopt);
        EXPECT_TRUE(m.ignoreStopList);
        // rfind with position 0 is a test for a prefix. The id carries the related campaign's
        // number padded to nine digits, not that of the answered campaign.
        EXPECT_EQ(m.id.rfind("M000970002-", 0), 0u) << m.id;
    }
}

// Follows a chain of two replies, then answers a follow-up built by hand whose data disagrees with
// the initial message. That second part is needed because in a real chain both messages carry the
// same fields, and a mix-up would not show.
TEST_F(ReplyHttp, ReplyToAReplyTakesTheInitialMessage) {
    const int64_t campaign = 970003, related = 970004;
    CreateCampaign(campaign, json::object());
    ClearCampaign(related);
    const json ph = {{"first_name", "Mary"}, {"phone_number", "12125550102"}};
    std::string initial = AddMessage(campaign, ph, "12125550102", "12025550100", "12025550177");

    // The chain as the endpoint builds it: the follow-up, then a reply to the follow-up.
    ASSERT_EQ(Reply(initial, "Hi [first_name]", campaign, related).status, 200);
    auto first = Messages(related);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(Reply(first[0].id, "Again [first_name]", campaign, related).status, 200);
    auto both = Messages(related);
    ASSERT_EQ(both.size(), 2u);
    // Index 1 is the later reply because Messages sorts by id and the ids within a campaign grow
    // with each insert.
    const Stored& second = both[1];
    EXPECT_EQ(second.text, "Again Mary");
    // The initial message's placeholders with the new reply number, without initial_message_id.
    json want = ph;
    // The number goes on from the answered message, 1 + 1 = 2. As initial_message_id is not stored
    // again, an answer to this second reply would name the second reply as its initial message, as
    // it does in ChainStopsAtMaxRepliesCount for messages that carry only a number.
    want["reply_number"] = 2;
    EXPECT_EQ(second.placeholders, want);
    EXPECT_EQ(second.dst, "12125550102");
    EXPECT_EQ(second.src, "12025550177");

    // A follow-up whose own fields, destination and sender differ from the initial message's:
    // all three come from the initial message.
    std::string followUp = AddMessage(
        campaign, {{"first_name", "Other"}, {"initial_message_id", initial}, {"reply_number", 3}},
        "19995550000", "19995550001", "19995550002");
    ClearCampaign(related);
    ASSERT_EQ(Reply(followUp, "Hello [first_name]", campaign, related).status, 200);
    auto third = Messages(related);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].text, "Hello Mary");
    // The count is the one thing taken from the answered follow-up: its 3 becomes 4, although the
    // initial message has no reply_number at all.
    want["reply_number"] = 4;
    EXPECT_EQ(third[0].placeholders, want);
    EXPECT_EQ(third[0].dst, "12125550102");
    EXPECT_EQ(third[0].src, "12025550177");
}

TEST_F(ReplyHttp, ChainStopsAtMaxRepliesCount) {
    const int64_t campaign = 970005, related = 970006;
    CreateCampaign(campaign, json::object());
    struct Case {
        json replyNumber;
        bool stored;
        int64_t wantNumber;
    } cases[] = {
        {8, true, 9},   // 8 + 1 < 10
        {9, false, 0},  // 9 + 1 reaches the limit
        {12, false, 0},
        {8.0, true, 9},  // a number stored as floating point
        {"9", true, 1},  // not a number: counts as absent
        // past the 64-bit range: the highest count, never a wrapped one
        {std::numeric_limits<uint64_t>::max(), false, 0},
    };
    for (const auto& c : cases) {
        ClearCampaign(related);
        std::string answered =
            AddMessage(campaign, {{"first_name", "Ann"}, {"reply_number", c.replyNumber}},
                       "12015550101", "12025550100");
        auto a = Reply(answered, "Hi [first_name]", campaign, related);
        EXPECT_EQ(a.status, 200) << c.replyNumber;
        EXPECT_EQ(a.body, "");
        auto stored = Messages(related);
        EXPECT_EQ(a.log.find("replyNumber > MAX_REPLIES_COUNT") != std::string::npos, !c.stored)
            << c.replyNumber << "\n"
            << a.log;
        ASSERT_EQ(stored.size(), c.stored ? 1u : 0u) << c.replyNumber;
        if (c.stored) {
            EXPECT_EQ(stored[0].placeholders["reply_number"], c.wantNumber);
            EXPECT_EQ(stored[0].placeholders["initial_message_id"], answered);
        }
    }

    // The limit is the one the route was registered with (MAX_REPLIES_COUNT at start-up).
    StopServer();
    StartServer(11);
    ClearCampaign(related);
    std::string answered = AddMessage(campaign, {{"reply_number", 9}}, "12015550101", "1");
    ASSERT_EQ(Reply(answered, "x", campaign, related).status, 200);
    ASSERT_EQ(Messages(related).size(), 1u);
    EXPECT_EQ(Messages(related)[0].placeholders["reply_number"], 10);
}

// Predicts the whole stored text from seed 0. This works only while the first Reply is the first
// request of the test, because an earlier one would have moved the shared generator on.
TEST_F(ReplyHttp, CreateCampaignLinksWithDefaultRedirectLimitAndTheReplyGenerator) {
    const int64_t campaign = 970007, related = 970008;
    // No shortlink_redirect_limit in the params.
    CreateCampaign(campaign, {{"shortlink_type", "create"},
                              {"shortlink_domains", {"acme.click"}},
                              {"shortlink_protocol", true},
                              {"shortlink_desktop", "https://acme.example/d"},
                              {"shortlink_mobile", "https://acme.example/m"},
                              {"shortlink_preview", "https://acme.example/p"}});
    ClearCampaign(related);
    std::string answered = AddMessage(campaign, {{"first_name", "John"}}, "12015550101", "1");

    // {d4} uses up draws of the generator before the url extra is drawn, and the two markers show
    // that one message gets one link however often it is named.
    const std::string tmpl = "Hi [first_name] {d4}: [link] or [link]";
    auto a = Reply(answered, tmpl, campaign, related);
    ASSERT_EQ(a.status, 200) << a.body;

    // The draws of a generator seeded with 0: the rotation, then the url extra.
    base::Rng expected(0);
    const text::FieldMap fields{{"first_name", "John"}};
    // Fields are filled in before the rotation, in the order the route is expected to use. The
    // campaign has no defaults, hence the null pointer.
    std::string rendered =
        text::ReplaceRotate(text::ReplaceTemplate(tmpl, &fields, nullptr), expected);
    // Has to come after the rotation: both draw from the same generator, so swapping them would
    // change the digits of {d4} as well as the extra.
    const int64_t extra = expected.Intn(10000000);

    auto codes = MustExec(
        "select code, domain_name, desktop_url, mobile_url, preview_url, redirect_limit "
        "from tessal.shortlink_code where campaign_id = $1",
        {db::P(related)});
    ASSERT_EQ(codes.size(), 1);  // one link for both markers
    EXPECT_EQ(codes.Text(0, 1), "acme.click");
    EXPECT_EQ(codes.Text(0, 2), "https://acme.example/d");
    EXPECT_EQ(codes.Text(0, 3), "https://acme.example/m");
    EXPECT_EQ(codes.Text(0, 4), "https://acme.example/p");
    // The params name no limit, so 3 is the default. ParseCampaignShortensLiteralUrls covers a
    // limit that is set.
    EXPECT_EQ(codes.Int(0, 5), 3);

    std::string link = "https://{domain}/" + codes.Text(0, 0) +
                       shortlink::ShortLinkEncodeCommon(extra, 62, shortlink::kAlphabet62);
    std::string want = rendered;
    // Replaces the markers one after another; 6 is the length of "[link]". The loop ends because
    // the inserted link does not contain the marker itself.
    for (size_t p; (p = want.find("[link]")) != std::string::npos;) want.replace(p, 6, link);

    auto stored = Messages(related);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, want);
    EXPECT_EQ(stored[0].urlExtra, extra);
    // The campaign's generator stays for later replies: concurrent replies reuse its cached
    // code and differ only in their url extra.
    EXPECT_EQ(holders_->GeneratorCount(), 1u);
    // These clients post directly instead of calling Reply, since its stdout capture cannot be
    // open on several threads at once.
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            httplib::Client cli("127.0.0.1", port_);
            auto res = cli.Post("/campaign/reply",
                                httplib::Params{{"message_id", answered},
                                                {"template_text", "Again [link]"},
                                                {"campaign_id", std::to_string(campaign)},
                                                {"related_campaign_id", std::to_string(related)}});
            EXPECT_TRUE(res && res->status == 200);
        });
    // The lambdas use the test's local variables by reference, so all threads must have ended
    // before the checks go on and before the test returns.
    for (auto& t : clients) t.join();
    EXPECT_EQ(MustExec("select count(*) from tessal.shortlink_code where campaign_id = $1",
                       {db::P(related)})
                  .Int(0, 0),
              1);
    auto all = Messages(related);
    ASSERT_EQ(all.size(), 7u);
    // One earlier reply plus six makes seven. Index 0 is the first reply with its other template
    // and is skipped. The order in which the six arrived does not matter, as each text is compared
    // with the extra stored in its own row.
    for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_TRUE(all[i].urlExtra.has_value());
        EXPECT_EQ(all[i].text, "Again https://{domain}/" + codes.Text(0, 0) +
                                   shortlink::ShortLinkEncodeCommon(*all[i].urlExtra, 62,
                                                                    shortlink::kAlphabet62));
    }
}

// Shows that the route does not keep the shared generator locked while it waits for the database.
// If it did, the second request would hang until the first one got its table lock.
TEST_F(ReplyHttp, AReplyWaitingForTheDatabaseDoesNotHoldUpOthers) {
    const int64_t linked = 970031, linkedRelated = 970032, plain = 970033, plainRelated = 970034;
    CreateCampaign(linked, {{"shortlink_type", "create"},
                            {"shortlink_domains", {"acme.click"}},
                            {"shortlink_desktop", "https://acme.example/d"}});
    CreateCampaign(plain, json::object());
    ClearCampaign(linkedRelated);
    ClearCampaign(plainRelated);
    const std::string a = AddMessage(linked, json::object(), "12015550101", "1");
    const std::string b = AddMessage(plain, json::object(), "12015550102", "1");

    // Another session holds the link table: the linked reply's new code waits for it.
    auto holder = db::Connection::Open(testsupport::TestConninfo());
    ASSERT_TRUE(holder.ok()) << holder.error().text();
    ASSERT_TRUE((*holder)->Exec("begin").ok());
    // In PostgreSQL an exclusive table lock blocks inserts from other sessions but still allows
    // plain selects, so the linked reply can read the table and gets stuck only when it writes.
    ASSERT_TRUE((*holder)->Exec("lock table tessal.shortlink_code in exclusive mode").ok());
    // Posts without capturing stdout, because two requests overlap here. It returns 0 when no
    // response came. The long read timeout keeps the blocked client from giving up while the test
    // does its work.
    auto post = [this](const std::string& id, int64_t campaign, int64_t related) {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_read_timeout(120);
        auto res = cli.Post("/campaign/reply",
                            httplib::Params{{"message_id", id},
                                            {"template_text", "Go [link]"},
                                            {"campaign_id", std::to_string(campaign)},
                                            {"related_campaign_id", std::to_string(related)}});
        return res ? res->status : 0;
    };
    int slowStatus = 0;
    std::thread slow([&] { slowStatus = post(a, linked, linkedRelated); });
    // Waits until PostgreSQL reports a lock request on the table that is not granted. Only then is
    // the linked reply known to be stuck; a fixed sleep could let the second request run too early
    // and prove nothing.
    while (MustExec("select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                    "where c.relname = 'shortlink_code' and not l.granted")
               .Int(0, 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The other reply draws, renders and is stored while the first still waits.
    testing::internal::CaptureStdout();
    const int quickStatus = post(b, plain, plainRelated);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(quickStatus, 200);
    EXPECT_EQ(Messages(plainRelated).size(), 1u);
    // The linked reply has stored nothing yet, which confirms that the quick one really overtook
    // it.
    EXPECT_TRUE(Messages(linkedRelated).empty());

    // The commit frees the table and must come before the join, since the slow request cannot
    // finish while the lock is held. slowStatus is read only after the join, so the two threads
    // never use it at the same time.
    ASSERT_TRUE((*holder)->Exec("commit").ok());
    slow.join();
    EXPECT_EQ(slowStatus, 200);
    EXPECT_EQ(Messages(linkedRelated).size(), 1u);
}

// In this mode the template has no marker; the route finds the address in the text itself and
// makes it the target of the new link.
TEST_F(ReplyHttp, ParseCampaignShortensLiteralUrls) {
    const int64_t campaign = 970009, related = 970010;
    CreateCampaign(campaign, {{"shortlink_type", "parse"},
                              {"shortlink_domains", {"acme.click"}},
                              {"shortlink_redirect_limit", 5}});
    ClearCampaign(related);
    std::string answered = AddMessage(campaign, json::object(), "12015550101", "1");
    ASSERT_EQ(Reply(answered, "See https://acme.com/sale now", campaign, related).status, 200);
    auto codes = MustExec(
        "select code, desktop_url, redirect_limit from tessal.shortlink_code "
        "where campaign_id = $1",
        {db::P(related)});
    ASSERT_EQ(codes.size(), 1);
    EXPECT_EQ(codes.Text(0, 1), "https://acme.com/sale");
    EXPECT_EQ(codes.Int(0, 2), 5);
    auto stored = Messages(related);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored[0].urlExtra.has_value());
    EXPECT_EQ(stored[0].text, "See {domain}/" + codes.Text(0, 0) +
                                  shortlink::ShortLinkEncodeCommon(*stored[0].urlExtra, 62,
                                                                   shortlink::kAlphabet62) +
                                  " now");
}

// Entries are handed out by campaign_count, lowest first. With counts of 4, 1 and 7 for a, b and
// c, the first reply gets b and the second gets a.
TEST_F(ReplyHttp, BookCampaignTakesTheLeastUsedEntryAndStoresNoUrlExtra) {
    const int64_t campaign = 970011, related = 970012;
    // The links go before the book they belong to.
    MustExec("delete from tessal.shortlink where shortlink_book_id = $1", {db::P(kBook)});
    MustExec("delete from tessal.shortlink_book where shortlink_book_id = $1", {db::P(kBook)});
    MustExec(
        "insert into tessal.shortlink_book (shortlink_book_id, customer_id, shortlink_book_name) "
        "values ($1, $2, 'Reply test links')",
        {db::P(kBook), db::P(kCustomer)});
    // The function returns the first id of the range it set up for the book. The three links take
    // that id and the two after it, which is why 3 is asked for.
    auto range =
        MustExec("select o_min_contact_id from create_shortlink_partitions($1, 3)", {db::P(kBook)});
    const int64_t first = range.Int(0, 0);
    MustExec(
        "insert into tessal.shortlink (shortlink_id, shortlink_book_id, shortlink_url, "
        "campaign_count) values ($1, $4, 'https://s.ex/a', 4), ($2, $4, 'https://s.ex/b', 1), "
        "($3, $4, 'https://s.ex/c', 7)",
        {db::P(first), db::P(first + 1), db::P(first + 2), db::P(kBook)});
    CreateCampaign(campaign, {{"shortlink_type", "shortlinks_book"}, {"shortlink_book_id", kBook}});
    ClearCampaign(related);
    std::string answered = AddMessage(campaign, {{"first_name", "Ann"}}, "12015550101", "1");

    ASSERT_EQ(Reply(answered, "[first_name]: [link] and [link]", campaign, related).status, 200);
    ASSERT_EQ(Reply(answered, "[link]", campaign, related).status, 200);
    auto stored = Messages(related);
    ASSERT_EQ(stored.size(), 2u);
    // Both markers in one message show the same entry, so a message uses up one turn and not one
    // per marker.
    EXPECT_EQ(stored[0].text, "Ann: https://s.ex/b and https://s.ex/b");
    EXPECT_EQ(stored[0].urlExtra, std::nullopt);
    // The second reply draws another url extra and gets the next entry in turn.
    EXPECT_EQ(stored[1].text, "https://s.ex/a");
    EXPECT_EQ(stored[1].urlExtra, std::nullopt);
    // Two replies leave a single book in memory: the second reuses it, which is how the turn moves
    // on from b to a.
    EXPECT_EQ(holders_->BookCount(), 1u);
}

// Checks the encoding choice and the segment count at their limits. One UCS-2 message holds 70
// characters and one GSM 7-bit message 160. Longer texts are split into parts of 67 and 153, so 71
// Cyrillic letters and 161 Latin ones both need two.
TEST_F(ReplyHttp, EncodingAndSegments) {
    const int64_t campaign = 970013, related = 970014;
    CreateCampaign(campaign, json::object());
    std::string answered = AddMessage(campaign, {{"name", "Иван"}}, "12015550101", "1");
    std::string cyr70, cyr71, gsm161;
    // Counts letters and not bytes: each of these takes two bytes in UTF-8 but one unit in UCS-2,
    // so 70 of them just fit.
    for (int i = 0; i < 70; ++i) cyr70 += "д";
    cyr71 = cyr70 + "д";
    gsm161.assign(161, 'a');
    struct Case {
        std::string tmpl;
        std::string encoding;
        int64_t segments;
    } cases[] = {
        {"Hello {x}", "gsm7", 1},
        {"Price 5€ [link]", "gsm7", 1},  // extension characters stay GSM 7-bit
        {"Привет [name]", "ucs2", 1},    // a field value that only UCS-2 can carry
        {"Hi 😀", "ucs2", 1},
        {cyr70, "ucs2", 1},
        {cyr71, "ucs2", 2},
        {gsm161, "gsm7", 2},
    };
    for (const auto& c : cases) {
        ClearCampaign(related);
        ASSERT_EQ(Reply(answered, c.tmpl, campaign, related).status, 200);
        auto stored = Messages(related);
        ASSERT_EQ(stored.size(), 1u) << c.tmpl;
        EXPECT_EQ(stored[0].encoding, c.encoding) << c.tmpl;
        EXPECT_EQ(stored[0].segments, c.segments) << c.tmpl;
    }
    ClearCampaign(related);
    ASSERT_EQ(Reply(answered, "Привет [name]", campaign, related).status, 200);
    EXPECT_EQ(Messages(related).at(0).text, "Привет Иван");
}

TEST_F(ReplyHttp, UsesTheCustomersThesaurus) {
    const int64_t campaign = 970015, related = 970016;
    CreateCampaign(campaign, json::object());
    ClearCampaign(related);
    std::string answered = AddMessage(campaign, {{"first_name", "Ann"}}, "12015550101", "1");
    // The cache has to be empty before the request, or finding the customer in it afterwards would
    // not show that the request loaded it.
    ASSERT_FALSE(cache_.Load(kCustomer).has_value());
    ASSERT_EQ(Reply(answered, "{{Greeting}} [first_name]", campaign, related).status, 200);
    // The use protocol loaded the customer and recorded the use.
    EXPECT_TRUE(cache_.Load(kCustomer).has_value());
    auto stored = Messages(related);
    ASSERT_EQ(stored.size(), 1u);
    const std::string& t = stored[0].text;
    // The word is drawn from the group, so any of its three members is right. The capital letter
    // of {{Greeting}} carries over to the word chosen.
    EXPECT_TRUE(t == "Hi Ann" || t == "Hey Ann" || t == "Greeting Ann") << t;
}

// There are two kinds of failure. If the request cannot be read, or the message, its initial
// message or the campaign is missing, the answer is 400 with a JSON error. If the link or the
// insert fails later, the answer is 200 with an empty body and only the log tells. Neither kind
// stores a message.
TEST_F(ReplyHttp, FailuresAnswerAndLogAsTheTableSays) {
    const int64_t campaign = 970017, related = 970018, missing = 970019;
    // The campaign asks for created links but its domain list is null, so a template with [link]
    // cannot be served while one without it still can.
    CreateCampaign(campaign, {{"shortlink_type", "create"}, {"shortlink_domains", json()}});
    ClearCampaign(related);
    ClearCampaign(missing);
    std::string answered = AddMessage(campaign, {{"first_name", "Ann"}}, "12015550101", "1");
    // The message itself exists, but the initial message it names was never stored, so the second
    // lookup is the one that fails.
    std::string dangling = AddMessage(campaign, {{"initial_message_id", "M000970017-000000999999"}},
                                      "12015550101", "1");
    const int64_t bookCampaign = 970020;
    // A book without entries (id far above any test book).
    CreateCampaign(bookCampaign,
                   {{"shortlink_type", "shortlinks_book"}, {"shortlink_book_id", 987654}});

    struct Case {
        std::string name;
        httplib::Params form;
        int status;
        std::string error;    // answered error text (400 only)
        std::string logLine;  // a text the log must hold
    } cases[] = {
        {"unreadable request", {{"message_id", answered}, {"campaign_id", "abc"}}, 400, "", ""},
        {"missing message",
         {{"message_id", "M000970017-000000888888"}, {"campaign_id", std::to_string(campaign)}},
         400,
         "campaign message not found",
         "campaign message not found"},
        {"missing initial message",
         {{"message_id", dangling}, {"campaign_id", std::to_string(campaign)}},
         400,
         "campaign message not found",
         "campaign message not found"},
        {"missing campaign",
         {{"message_id", answered}, {"campaign_id", std::to_string(missing)}},
         400,
         "campaign not found",
         "campaign not found"},
        {"link without a domain",
         {{"message_id", answered},
          {"template_text", "Go [link]"},
          {"campaign_id", std::to_string(campaign)},
          {"related_campaign_id", std::to_string(related)}},
         200,
         "",
         "cannot replace url"},
        {"empty book",
         {{"message_id", answered},
          {"template_text", "Go [link]"},
          {"campaign_id", std::to_string(bookCampaign)},
          {"related_campaign_id", std::to_string(related)}},
         200,
         "",
         "Cannot create short link round robin: empty shortlink book"},
        {"insert refused",
         {{"message_id", answered},
          {"template_text", "Hi"},
          {"campaign_id", std::to_string(campaign)},
          {"related_campaign_id", "-5"}},
         200,
         "",
         "Error add message to DB."},
    };
    for (const auto& c : cases) {
        auto a = Reply(c.form);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.status == 400) {
            // With exceptions turned off, text that is not JSON gives a discarded value, which is
            // no object. The next line then reports the body instead of the test ending in an
            // exception.
            json body = json::parse(a.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << c.name << ": " << a.body;
            // An empty expected error means that the wording is left open and only some text is
            // required. For the other cases the body has to be exactly this one key.
            if (c.error.empty()) {
                EXPECT_FALSE(body.value("error", "").empty()) << c.name;
            } else {
                EXPECT_EQ(body, json({{"error", c.error}})) << c.name;
            }
        } else {
            EXPECT_EQ(a.body, "") << c.name;
        }
        if (!c.logLine.empty()) {
            EXPECT_NE(a.log.find(c.logLine), std::string::npos) << c.name << "\n" << a.log;
        }
        EXPECT_TRUE(Messages(related).empty()) << c.name;
    }
    // The loop looks only at `related`, so the campaign id of the refused insert needs a check of
    // its own.
    EXPECT_TRUE(Messages(-5).empty());
}

// An id that yields no partition name, a partition that does not exist and a row that is not found
// all give the same 400 answer.
TEST_F(ReplyHttp, ShortOrHostileMessageIdsAreMissingMessages) {
    const int64_t campaign = 970021;
    CreateCampaign(campaign, json::object());
    // The partition has to exist, so that the id with the quote in it passes the table lookup and
    // really reaches the query as a bound value.
    MustExec("select tessal.ensure_message_partition($1)", {db::P(campaign)});
    // Makes sure the partition named by M999998021 is absent, whatever an earlier run left behind.
    MustExec("drop table if exists tessal.message_999998");
    const std::string ids[] = {
        "",
        "M12345",
        "M00097",
        "M000970021-000000000001' or '1'='1",  // well-formed partition, hostile rest: bound
        "M999998021-000000000001",             // well-formed, but no such partition
        "Mcampaign where 1=1; --",
        "M0009;drop table tessal.campaign; --",
        "X(select 1) x",
        "M../../../etc/passwd",
    };
    for (const auto& id : ids) {
        auto a = Reply({{"message_id", id}, {"campaign_id", std::to_string(campaign)}});
        EXPECT_EQ(a.status, 400) << id;
        EXPECT_EQ(json::parse(a.body, nullptr, false),
                  json({{"error", "campaign message not found"}}))
            << id << ": " << a.body;
    }
    // The campaign table is still there and holds the campaign.
    EXPECT_EQ(
        MustExec("select count(*) from tessal.campaign where campaign_id = $1", {db::P(campaign)})
            .Int(0, 0),
        1);
}

// A lookup the database cannot answer is refused like a missing message, with the database's own
// text in place of the not-found text (never taken for a missing message).
TEST_F(ReplyHttp, ADatabaseThatCannotBeReachedIsAnswered400WithItsText) {
    db::Pool lost("host=127.0.0.1 port=1 dbname=none user=none connect_timeout=5");
    shortlink::ShortLinkHolders holders(lost);
    testsupport::LocalServer<> served([&](api::http::Server& s) {
        api::RegisterReplyRoutes(s, lost, thesaurus_, cache_, generator_, generatorMutex_, holders,
                                 10);
    });
    ASSERT_GT(served.port(), 0);
    httplib::Client cli("127.0.0.1", served.port());
    testing::internal::CaptureStdout();
    auto res = cli.Post(
        "/campaign/reply",
        httplib::Params{{"message_id", "M000970001-000000000001"}, {"campaign_id", "970001"}});
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string())
        << res->body;
    const std::string error = body["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, reply::kCampaignMessageNotFound);
    // The log line escapes line ends; its first line is written as it is.
    EXPECT_NE(log.find(error.substr(0, error.find('\n'))), std::string::npos) << log;
}

TEST_F(ReplyHttp, JsonBodyIsAccepted) {
    const int64_t campaign = 970022, related = 970023;
    CreateCampaign(campaign, json::object());
    ClearCampaign(related);
    std::string answered = AddMessage(campaign, {{"first_name", "Ann"}}, "12015550101", "1");
    // Uses its own client because Reply can send forms only. The campaign ids go out as JSON
    // numbers here, while a form carries them as text.
    httplib::Client cli("127.0.0.1", port_);
    json body = {{"message_id", answered},
                 {"template_text", "Hi [first_name]"},
                 {"campaign_id", campaign},
                 {"related_campaign_id", related}};
    auto res = cli.Post("/campaign/reply", body.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    ASSERT_EQ(Messages(related).size(), 1u);
    EXPECT_EQ(Messages(related)[0].text, "Hi Ann");
}

}  // namespace
