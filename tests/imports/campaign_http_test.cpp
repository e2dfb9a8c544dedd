// Campaign imports end to end: POST /campaign/import on an in-process server with real import
// workers, rows rendered into the staging table and moved into the message partition of the
// real test database, the campaign row, contacts and link counters checked afterwards.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "api/campaign_routes.h"
#include "api/settings.h"
#include "import_test_util.h"
#include "imports/campaign.h"
#include "imports/error_writer.h"
#include "phone/npanxx.h"
#include "queue/queue.h"
#include "service/config.h"
#include "service/database.h"
#include "service/import_record.h"
#include "support/local_server.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using nlohmann::json;
using testsupport::MustExec;
using Form = std::multimap<std::string, std::string>;

// The server, queue and thesaurus of the whole test program (never torn down: the import
// workers run for the life of the process, as in the service).
struct Env {
    testsupport::TempDir dir;
    queue::Queue q;
    text::Thesaurus thesaurus;
    text::ThesaurusCache cache;
    // The route served with 1 and with 2 row workers per import (SetWorkers picks the port).
    std::map<int, std::unique_ptr<testsupport::LocalServer<api::http::ServiceServer>>> served;
    // Port of the server the current test talks to: SetWorkers writes it and Post reads it. It
    // stays 0 until SetWorkers has run.
    int port = 0;

    Env() {
        service::InstallDB(std::make_unique<service::PG>(testsupport::TestConninfo(), "test"));
        service::Config c = service::DefaultConfig();
        c.IMPORT_UPLOAD_DIR = dir.path();
        c.IMPORT_ERRORS_DIR = dir.path();
        api::Settings settings = api::SettingsOf(c);
        settings.server.threads = 4;
        db::Pool& pool = (*service::GetDB())->pool();
        for (int workers : {1, 2}) {
            settings.workers = workers;
            served[workers] = std::make_unique<testsupport::LocalServer<api::http::ServiceServer>>(
                [&](api::http::ServiceServer& s) {
                    api::http::Configure(s, settings.server);
                    api::RegisterCampaignImportRoutes(s, api::ImportDepsOf(q, pool, settings),
                                                      thesaurus, cache);
                });
        }
        queue::StartImportWorkers(q, 2, testsupport::TestConninfo());
    }
};

// Builds the environment on the first call and returns the same one afterwards. SetUp calls it
// only after the check for a test database, because the constructor installs a connection to it.
Env* TheEnv() {
    // Held by a plain pointer so that no destructor runs at exit. Destroying an Env would destroy
    // std::thread objects that are still joinable, which ends the process through std::terminate.
    static Env* env = new Env();
    // The environment is never destroyed: its folder goes at exit.
    static const bool removeAtExit = std::atexit([] {
                                         // The error_code overload keeps a failed removal from
                                         // throwing, as an exception leaving an exit handler would
                                         // terminate the process. The lambda can use env without a
                                         // capture because env is static, and only a lambda
                                         // without captures converts to the function pointer
                                         // atexit takes.
                                         std::error_code ec;
                                         std::filesystem::remove_all(env->dir.path(), ec);
                                     }) == 0;
    (void)removeAtExit;
    return env;
}

// Result of one POST. A status of 0 means that no response arrived at all.
struct Answer {
    int status = 0;
    json body;
};

struct Campaign {
    int64_t id = 0;
    json row;  // the campaign row as JSON
};

// One row of the message table. The optional members are the columns a test expects to be NULL in
// some campaigns: shortlink_id, address_id and src_address.
struct Message {
    std::string id, dst, text, encoding;
    int segments = 0;
    json placeholders;
    std::optional<int64_t> shortlink, address;
    int64_t urlExtra = 0, templateId = 0;
    std::optional<std::string> src;
};

class CampaignHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        env_ = TheEnv();
        SetWorkers(2);
        static std::atomic<int> n{0};
        name_ = fmt::format("campaign test {} {}", ::getpid(), n++);
    }
    void SetWorkers(int n) {
        service::Config c = service::DefaultConfig();
        c.IMPORT_ERRORS_DIR = env_->dir.path();
        c.IMPORT_UPLOAD_DIR = env_->dir.path();
        c.IMPORT_PARALLEL_WORKERS = n;
        service::SetConfig(c);
        env_->port = env_->served.at(n)->port();
    }
    // A campaign of customer 1 (web user 1) in the US from pasted CSV text.
    Form BaseForm(const std::string& csv) {
        return {{"source_type", "source-text"},
                {"text", csv},
                {"delimiter", ","},
                {"mapping", R"({"phone_number": 0, "first_name": 1})"},
                {"user_id", "1"},
                {"country_id", "1"},
                {"campaign_name", name_},
                {"connection_id", "7"}};
    }
    static void AddTemplate(Form& f, int64_t id, const std::string& text) {
        f.emplace("msg_templates", json{{"id", id}, {"text", text}, {"enabled", true}}.dump());
    }
    Answer Post(const Form& form) {
        httplib::Client cli("127.0.0.1", env_->port);
        cli.set_read_timeout(60, 0);
        httplib::Params params(form.begin(), form.end());
        auto res = cli.Post("/campaign/import", params);
        Answer a;
        if (!res) {
            ADD_FAILURE() << "no answer";
            return a;
        }
        a.status = res->status;
        a.body = json::parse(res->body, nullptr, false);
        return a;
    }
    // Posts and waits for the job's end.
    importtest::Record Run(const Form& form, int64_t* importId = nullptr) {
        auto a = Post(form);
        EXPECT_EQ(a.status, 200) << a.body.dump();
        if (a.status != 200) return {};
        const int64_t id = a.body["import_id"].get<int64_t>();
        if (importId) *importId = id;
        importtest::WaitFinished(id);
        // The record is final before the job's worker has let go of it: wait for that too.
        for (int i = 0; i < 2400 && env_->q.Get(id); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(env_->q.Get(id)) << "import " << id << " is still queued";
        auto rec = importtest::ReadRecord(id);
        EXPECT_FALSE(importtest::TableExists(fmt::format("tmp_campaign_{}", id)));
        return rec;
    }
    std::optional<Campaign> FindCampaign() {
        auto r = MustExec(
            "select campaign_id, row_to_json(c)::text from campaign c where "
            "campaign_name = $1",
            {db::P(name_)});
        if (r.size() != 1) return std::nullopt;
        return Campaign{r.Int(0, 0), json::parse(r.Text(0, 1))};
    }
    // The campaign's messages by message id.
    std::vector<Message> Messages(int64_t campaign) {
        auto r = MustExec(
            "select message_id, dst_address, message_text, encoding, total_segments, "
            "placeholders::text, shortlink_id, address_id, url_extra, template_id, src_address "
            "from message where campaign_id = $1 order by message_id",
            {db::P(campaign)});
        std::vector<Message> out;
        for (int i = 0; i < r.size(); ++i) {
            Message m;
            m.id = r.Text(i, 0);
            m.dst = r.Text(i, 1);
            m.text = r.Text(i, 2);
            m.encoding = r.Text(i, 3);
            m.segments = static_cast<int>(r.Int(i, 4));
            m.placeholders = json::parse(r.Text(i, 5));
            m.shortlink = r.OptInt(i, 6);
            m.address = r.OptInt(i, 7);
            m.urlExtra = r.Int(i, 8);
            m.templateId = r.Int(i, 9);
            m.src = r.OptText(i, 10);
            out.push_back(std::move(m));
        }
        return out;
    }
    std::map<std::string, Message> ByNumber(const std::vector<Message>& ms) {
        std::map<std::string, Message> out;
        for (const auto& m : ms) out[m.dst] = m;
        return out;
    }
    std::string ErrorFile(int64_t id) {
        std::ifstream in(imports::ErrorFilePath(service::Cfg().IMPORT_ERRORS_DIR, id));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int64_t TotalSegments(int64_t importId) {
        return MustExec("select total_segments from import_service where import_id = $1",
                        {db::P(importId)})
            .Int(0, 0);
    }

    // Points to the shared environment and isn't owned by the fixture. It stays null when SetUp
    // skips the test.
    Env* env_ = nullptr;
    // Campaign name sent in the form and searched for by FindCampaign. A test that runs a second
    // campaign has to change it first.
    std::string name_;
};

// Of the four rows, 1 and 4 are valid US numbers, row 2 is a number outside the US and row 3 has
// no number, which gives two messages and two errors. The many empty fields check what the
// campaign row stores for them.
TEST_F(CampaignHttpTest, CampaignFromCsvWithRejectedRowsAndUcs2) {
    Form f = BaseForm(
        "12015550100,Ann\n"
        "442071234567,Carl\n"
        ",Dan\n"
        "12015550102,Юля\n");
    AddTemplate(f, 41, "Hi [first_name]");
    // Zero counts as not given: the stored reply connection is expected to be 7, the campaign's
    // own connection.
    f.emplace("reply_connection_id", "0");
    f.emplace("src_address", "");
    f.emplace("schedule_tz", "");
    f.emplace("attachment", "");
    f.emplace("shortlink_track", "false");
    // The keywords are split at spaces with the empty pieces dropped, so " YES  y " gives "YES"
    // and "y" in their original case. The second action has only blanks and therefore gets no
    // reply_action row, though params still lists both.
    f.emplace("reply_actions", R"({"keywords": " YES  y ", "action_type": 2,
                                   "message_template": "Thanks"})");
    f.emplace("reply_actions", R"({"keywords": "  ", "action_type": 3, "message_template": "x"})");
    // Taken before the run because the table accumulates over campaigns; only the difference is
    // checked. The coalesce covers an empty table, where sum() is NULL.
    const int64_t partitionBefore =
        MustExec("select coalesce(sum(num_messages), 0)::bigint from campaign_partition").Int(0, 0);

    int64_t importId = 0;
    auto rec = Run(f, &importId);
    // Status 2 is the successful end of an import. Tests of failing imports expect 3, and the one
    // for a cancelled job expects 4.
    EXPECT_EQ(rec.status, 2) << rec.error.value_or("");
    EXPECT_EQ(rec.total, 4);
    EXPECT_EQ(rec.skipped, 0);
    EXPECT_EQ(rec.inserted, 2);
    EXPECT_EQ(rec.errors, 2);
    EXPECT_EQ(rec.duplicated, 0);

    const std::string errors = ErrorFile(importId);
    EXPECT_NE(errors.find("Line #,Phone number,Error\n"), std::string::npos);
    // The first column is the row number counted from 1: the foreign number is the second line of
    // the text, the empty one the third.
    EXPECT_NE(errors.find("2,442071234567,phone country is not: United States\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("3,,phone number is required\n"), std::string::npos) << errors;

    auto c = FindCampaign();
    ASSERT_TRUE(c);
    const json& row = c->row;
    EXPECT_EQ(row["customer_id"], 1);
    EXPECT_EQ(row["web_user_id"], 1);
    EXPECT_EQ(row["connection_id"], 7);
    EXPECT_EQ(row["reply_connection_id"], 7);
    EXPECT_TRUE(row["src_address"].is_null());
    EXPECT_TRUE(row["schedule_tz"].is_null());
    EXPECT_TRUE(row["campaign_description"].is_null());
    EXPECT_TRUE(row["impression_url"].is_null());
    // Unlike src_address and schedule_tz above, which become NULL when sent empty, an empty
    // attachment is stored as an empty string.
    EXPECT_EQ(row["attachment_id"], "");
    EXPECT_TRUE(row["address_book_id"].is_null());
    EXPECT_EQ(row["messages_total"], 2);
    EXPECT_EQ(row["message_templates"],
              json::parse(R"([{"id": 41, "text": "Hi [first_name]", "enabled": true}])"));
    EXPECT_EQ(row["params"]["shortlink_track"], true);
    EXPECT_TRUE(row["params"]["shortlink_domains"].is_null());
    EXPECT_EQ(row["params"]["campaign_source_type"], "source-text");
    EXPECT_EQ(row["params"]["folder_id"], 0);
    EXPECT_EQ(row["params"]["reply_actions"].size(), 2u);
    // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(row["campaign_uuid"].get<std::string>().size(), 36u);
    // Not sent: the JSON value null, not SQL NULL.
    EXPECT_TRUE(MustExec("select conversation_template = 'null'::jsonb from campaign where "
                         "campaign_id = $1",
                         {db::P(c->id)})
                    .Bool(0, 0));

    auto ms = ByNumber(Messages(c->id));
    ASSERT_EQ(ms.size(), 2u);
    const Message& ann = ms["12015550100"];
    EXPECT_EQ(ann.text, "Hi Ann");
    EXPECT_EQ(ann.encoding, "gsm7");
    EXPECT_EQ(ann.segments, 1);
    EXPECT_EQ(ann.placeholders,
              json::parse(R"({"first_name": "Ann", "phone_number": "12015550100"})"));
    // Without boost mode this is the row number in the source. Rejected rows use up their numbers
    // too, so the second message, from row 4, has 4 and not 2.
    EXPECT_EQ(ann.urlExtra, 1);
    EXPECT_EQ(ann.templateId, 41);
    EXPECT_FALSE(ann.shortlink);
    EXPECT_FALSE(ann.address);
    EXPECT_FALSE(ann.src);
    EXPECT_EQ(ms["12015550102"].text, "Hi Юля");
    // The Cyrillic name has letters outside the GSM 7-bit alphabet, so this one message changes
    // encoding while Ann's stays gsm7.
    EXPECT_EQ(ms["12015550102"].encoding, "ucs2");
    EXPECT_EQ(ms["12015550102"].urlExtra, 4);

    // Two messages of one segment each. The campaign row and the import record must agree on the
    // sum.
    EXPECT_EQ(row["sms_total"], 2);
    EXPECT_EQ(TotalSegments(importId), 2);

    // The partition counts the rows read, rejected ones included.
    const int64_t partitionAfter =
        MustExec("select coalesce(sum(num_messages), 0)::bigint from campaign_partition").Int(0, 0);
    EXPECT_EQ(partitionAfter - partitionBefore, 4);

    auto actions = MustExec("select id from reply_action where campaign_id = $1", {db::P(c->id)});
    ASSERT_EQ(actions.size(), 1);
    auto kw =
        MustExec("select keyword_text from reply_keyword where reply_action_id = $1 order by id",
                 {db::P(actions.Int(0, 0))});
    ASSERT_EQ(kw.size(), 2);
    EXPECT_EQ(kw.Text(0, 0), "YES");
    EXPECT_EQ(kw.Text(1, 0), "y");
}

// The template is the one at index row number modulo template count. With three templates row 1
// takes index 1, which is id 2, row 2 takes id 3, and row 3 wraps to index 0, id 1. Skipping the
// first row doesn't shift this: row 2 still takes id 3.
TEST_F(CampaignHttpTest, TemplateTurnFollowsTheRowNumber) {
    struct Case {
        int skip;
        std::map<std::string, int64_t> want;  // number -> template id
    } cases[] = {
        {0, {{"12015550101", 2}, {"12015550102", 3}, {"12015550103", 1}}},
        {1, {{"12015550102", 3}, {"12015550103", 1}}},
    };
    for (const auto& c : cases) {
        // Called again for a fresh campaign name, since both cases run inside one test and
        // FindCampaign expects a single match.
        SetUp();
        Form f = BaseForm("12015550101,A\n12015550102,B\n12015550103,C\n");
        f.emplace("skip", std::to_string(c.skip));
        AddTemplate(f, 1, "one [first_name]");
        AddTemplate(f, 2, "two [first_name]");
        AddTemplate(f, 3, "three [first_name]");
        auto rec = Run(f);
        EXPECT_EQ(rec.status, 2);
        EXPECT_EQ(rec.skipped, c.skip);
        auto camp = FindCampaign();
        ASSERT_TRUE(camp);
        auto ms = ByNumber(Messages(camp->id));
        ASSERT_EQ(ms.size(), c.want.size());
        for (const auto& [number, tmpl] : c.want) EXPECT_EQ(ms[number].templateId, tmpl) << number;
    }
}

// Five rows in groups of two make the groups 1-2 and 3-4 plus a last one holding row 5 alone. A
// group shares one rendered text and one url_extra value.
TEST_F(CampaignHttpTest, BoostGroupsOfTwoGetOneTextAndConsecutiveIds) {
    SetWorkers(1);  // rows reach the grouping in row order
    Form f = BaseForm(
        "12015550101,Ann\n12015550102,Ann\n12015550103,Ann\n12015550104,Ann\n12015550105,Ann\n");
    AddTemplate(f, 1, "{Hi|Hello|Hey|Howdy} [first_name] {a8}");
    AddTemplate(f, 2, "{Dear|Yo} [first_name] {d8}");
    f.emplace("boost_mode", "true");
    f.emplace("boost_group_size", "2");
    f.emplace("conversation_template", R"({"flow": [{"step": 1}]})");
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto camp = FindCampaign();
    ASSERT_TRUE(camp);
    EXPECT_EQ(camp->row["boost"], true);
    EXPECT_EQ(camp->row["conversation_template"], json::parse(R"({"flow": [{"step": 1}]})"));
    EXPECT_EQ(camp->row["params"]["boost_group_size"], 2);
    auto list = Messages(camp->id);
    auto ms = ByNumber(list);
    ASSERT_EQ(ms.size(), 5u);
    // Both the text and url_extra have to match, so a false result means that at least one of them
    // differs.
    auto same = [&](const char* a, const char* b) {
        return ms[a].urlExtra == ms[b].urlExtra && ms[a].text == ms[b].text;
    };
    EXPECT_TRUE(same("12015550101", "12015550102"));
    EXPECT_TRUE(same("12015550103", "12015550104"));
    EXPECT_FALSE(same("12015550102", "12015550103"));
    EXPECT_FALSE(same("12015550104", "12015550105"));
    // Keeps the value of a group within seven digits.
    for (const auto& m : list) EXPECT_LT(m.urlExtra, 10000000);
    // Members of a group have consecutive message ids.
    for (size_t i = 0; i < list.size(); ++i) {
        // Rows 1 and 3 open the two full groups, so the next message by id must be their partner.
        // Row 5 is left out because it has none.
        if (list[i].dst == "12015550101" || list[i].dst == "12015550103") {
            ASSERT_LT(i + 1, list.size());
            EXPECT_EQ(list[i + 1].text, list[i].text);
        }
    }
    // The same campaign again renders the same groups (the generator is reseeded per group).
    name_ += " again";
    // Same rows and templates as before, under the new name so that the lookup finds this second
    // campaign alone. Only the texts are compared with the first run, not url_extra.
    f = BaseForm(
        "12015550101,Ann\n12015550102,Ann\n12015550103,Ann\n12015550104,Ann\n12015550105,Ann\n");
    AddTemplate(f, 1, "{Hi|Hello|Hey|Howdy} [first_name] {a8}");
    AddTemplate(f, 2, "{Dear|Yo} [first_name] {d8}");
    f.emplace("boost_mode", "true");
    f.emplace("boost_group_size", "2");
    ASSERT_EQ(Run(f).status, 2);
    // The numbers are the same in both runs, so each text is compared with the one the same
    // recipient got the first time.
    auto again = ByNumber(Messages(FindCampaign()->id));
    for (const auto& [number, m] : ms) EXPECT_EQ(again[number].text, m.text) << number;
}

// Rows 1 and 2 map to LATA 224, rows 3 and 4 to 132. Grouping in arrival order would pair 1 with
// 2; the geo path has to pair across the LATAs instead, 1 with 3 and 2 with 4.
TEST_F(CampaignHttpTest, GeoPathKeepsOneLataOutOfAGroup) {
    SetWorkers(1);
    phone::NpaNxxLataDict dict{{"201555", 224}, {"212555", 132}};
    // Keys are the area code and exchange without the leading 1: 12015550101 is looked up as
    // 201555. The dictionary is global to the process, so it is in force for the import workers
    // too.
    phone::SetNpaNxxLataDict(dict);
    Form f = BaseForm("12015550101,Ann\n12015550102,Ann\n12125550103,Ann\n12125550104,Ann\n");
    AddTemplate(f, 1, "Hi [first_name] {a10}");
    f.emplace("boost_mode", "true");
    f.emplace("boost_group_size", "2");
    f.emplace("shortlink_geo_clicker_detection", "true");
    auto rec = Run(f);
    // Reset before the first ASSERT, which could leave the test early and let the dictionary
    // affect later tests.
    phone::SetNpaNxxLataDict(std::nullopt);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto ms = ByNumber(Messages(FindCampaign()->id));
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms["12015550101"].text, ms["12125550103"].text);
    EXPECT_EQ(ms["12015550102"].text, ms["12125550104"].text);
    // Tells two separate groups apart from one group of four, which would pass the two checks
    // above.
    EXPECT_NE(ms["12015550101"].text, ms["12015550102"].text);
    EXPECT_EQ(ms["12015550101"].urlExtra, ms["12125550103"].urlExtra);
}

// Country 7 numbers have no LATA to separate them by, so geo detection must not change the
// grouping: neighbours are paired, as in the plain boost case.
TEST_F(CampaignHttpTest, NumbersOutsideNorthAmericaTakeThePlainPathWithGeoDetectionOn) {
    SetWorkers(1);
    Form f = BaseForm("79161234501,Ann\n79161234502,Ann\n79161234503,Ann\n79161234504,Ann\n");
    // The old value has to go first: Form is a multimap, so adding alone would send country_id
    // twice.
    f.erase("country_id");
    f.emplace("country_id", "7");
    AddTemplate(f, 1, "Hi [first_name] {a10}");
    f.emplace("boost_mode", "true");
    f.emplace("boost_group_size", "2");
    f.emplace("shortlink_geo_clicker_detection", "true");
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto ms = ByNumber(Messages(FindCampaign()->id));
    ASSERT_EQ(ms.size(), 4u);
    // Groups in arrival order: rows 1 and 2, rows 3 and 4.
    EXPECT_EQ(ms["79161234501"].text, ms["79161234502"].text);
    EXPECT_EQ(ms["79161234503"].text, ms["79161234504"].text);
    EXPECT_NE(ms["79161234502"].text, ms["79161234503"].text);
}

TEST_F(CampaignHttpTest, BookCampaignHandsOutLinksLeastUsedFirstAndCountsThem) {
    SetWorkers(1);
    // The sort order is the expected order of handing out: lowest campaign_count first, ties
    // broken by id. Line i of this result should therefore go to row i of the import.
    auto before = MustExec(
        "select shortlink_id, campaign_count, shortlink_url from shortlink where "
        "shortlink_book_id = 1 order by campaign_count, shortlink_id");
    ASSERT_EQ(before.size(), 3);
    Form f = BaseForm("12015550101,A\n12015550102,B\n12015550103,C\n");
    AddTemplate(f, 1, "Go [link] now");
    AddTemplate(f, 2, "No marker here");
    f.emplace("shortlink_type", "shortlinks_book");
    f.emplace("shortlink_book_id", "1");
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto camp = FindCampaign();
    ASSERT_TRUE(camp);
    auto ms = ByNumber(Messages(camp->id));
    ASSERT_EQ(ms.size(), 3u);
    const char* numbers[] = {"12015550101", "12015550102", "12015550103"};
    for (int i = 0; i < 3; ++i) {
        // A message takes a link even when its text has no marker. With two templates rows 1 and 3
        // take template 2, "No marker here", and row 2 takes template 1, yet all three must carry
        // a shortlink id.
        const Message& m = ms[numbers[i]];
        ASSERT_TRUE(m.shortlink) << numbers[i];
        EXPECT_EQ(*m.shortlink, before.Int(i, 0)) << numbers[i];
        const std::string want =
            m.templateId == 1 ? "Go " + before.Text(i, 2) + " now" : "No marker here";
        EXPECT_EQ(m.text, want);
    }
    auto after =
        MustExec("select shortlink_id, campaign_count from shortlink where shortlink_book_id = 1");
    std::map<int64_t, int64_t> counts;
    for (int i = 0; i < after.size(); ++i) counts[after.Int(i, 0)] = after.Int(i, 1);
    for (int i = 0; i < 3; ++i) {
        // Three messages over three links means one use each, counted once per link.
        EXPECT_EQ(counts[before.Int(i, 0)], before.Int(i, 1) + 1);
        // Puts the old count back, since the book belongs to the shared test data and its counts
        // decide the order in which links are handed out.
        MustExec("update shortlink set campaign_count = $1 where shortlink_id = $2",
                 {db::P(before.Int(i, 1)), db::P(before.Int(i, 0))});
    }
}

TEST_F(CampaignHttpTest, EmptyBookFailsBeforeAnyRow) {
    // A new book without links, so the test doesn't have to empty the one other tests use.
    auto book = MustExec(
        "insert into shortlink_book (customer_id, shortlink_book_name) values (1, 'empty') "
        "returning shortlink_book_id");
    Form f = BaseForm("12015550101,A\n");
    AddTemplate(f, 1, "Go [link]");
    f.emplace("shortlink_type", "shortlinks_book");
    f.emplace("shortlink_book_id", std::to_string(book.Int(0, 0)));
    auto rec = Run(f);
    EXPECT_EQ(rec.status, 3);
    EXPECT_EQ(rec.error.value_or(""), "empty shortlink book");
    // A total of 0 shows that the import stopped before it read a row, though the source holds a
    // valid one.
    EXPECT_EQ(rec.total, 0);
    EXPECT_FALSE(FindCampaign());
}

TEST_F(CampaignHttpTest, CreateCampaignMakesLinksOnTheCampaignDomains) {
    // Cleared first, so that the check at the end can only pass if this campaign has marked the
    // domain as used.
    MustExec("update shortlink_domain set last_use_ts = NULL where domain_name = 'acme.click'");
    Form f = BaseForm("12015550101,A\n12015550102,B\n");
    AddTemplate(f, 1, "Sale [link]");
    f.emplace("shortlink_type", "create");
    f.emplace("shortlink_hosts", "acme.click");
    f.emplace("shortlink_desktop", "https://acme.example/spring");
    f.emplace("shortlink_protocol", "true");
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto camp = FindCampaign();
    ASSERT_TRUE(camp);
    EXPECT_EQ(camp->row["params"]["shortlink_domains"], json::parse(R"(["acme.click"])"));
    auto ms = Messages(camp->id);
    ASSERT_EQ(ms.size(), 2u);
    for (const auto& m : ms) {
        // Calling rfind with position 0 tests for a prefix. The https part follows from
        // shortlink_protocol being sent as true.
        EXPECT_EQ(m.text.rfind("Sale https://", 0), 0u) << m.text;
        EXPECT_EQ(m.text.find("[link]"), std::string::npos);
        // A created link is recorded in shortlink_code, checked below. The message's shortlink_id
        // is set for links from a book, so here it stays NULL.
        EXPECT_FALSE(m.shortlink);
    }
    auto codes = MustExec(
        "select count(*) from shortlink_code where campaign_id = $1 and domain_name = "
        "'acme.click' and desktop_url = 'https://acme.example/spring'",
        {db::P(camp->id)});
    EXPECT_EQ(codes.Int(0, 0), 1);  // one target and domain: one link, reused
    auto used = MustExec(
        "select last_use_ts is not null from shortlink_domain where domain_name = 'acme.click' "
        "and customer_id = 1");
    EXPECT_TRUE(used.Bool(0, 0));
}

// The header and the empty line both count as skipped, so the counters add up to the total: 2
// skipped, 3 rejected and 5 inserted make 10.
TEST_F(CampaignHttpTest, FinalCountersOfReadSkippedRejectedAndMovedRows) {
    // 10 rows: the first skipped, one empty, three rejected, five moved.
    Form f = BaseForm(
        "phone,name\n"
        "12015550101,A\n"
        "\n"
        "442071234567,B\n"
        "12015550102,C\n"
        "no number,D\n"
        "12015550103,E\n"
        "33123456789,F\n"
        "12015550104,G\n"
        "12015550105,H\n");
    f.emplace("skip", "1");
    AddTemplate(f, 1, "Hi [first_name]");
    // Every write of the final status is noted: the campaign records it once, in the transaction
    // that moves its messages, and nothing writes it again afterwards.
    MustExec("create table final_writes (import_id bigint)");
    MustExec(
        "create function note_final_write() returns trigger language plpgsql as $$ begin insert "
        "into final_writes values (new.import_id); return new; end $$");
    // PostgreSQL fires an "update of" trigger whenever the column is named in the SET list, even
    // if its value doesn't change. A repeated write of status 2 is therefore counted too.
    MustExec(
        "create trigger note_final_write after update of import_status on import_service for each "
        "row when (new.import_status = 2) execute function note_final_write()");
    int64_t id = 0;
    auto rec = Run(f, &id);
    // Read before the table is dropped below, and limited to this import's id.
    const int64_t finalWrites =
        MustExec("select count(*) from final_writes where import_id = $1", {db::P(id)}).Int(0, 0);
    // The trigger depends on the function, so it is dropped first. All three drops come before the
    // checks, so that a failing check can't leave the trigger on import_service for later tests.
    MustExec("drop trigger note_final_write on import_service");
    MustExec("drop function note_final_write()");
    MustExec("drop table final_writes");
    EXPECT_EQ(rec.status, 2) << rec.error.value_or("");
    EXPECT_EQ(finalWrites, 1);
    EXPECT_EQ(rec.total, 10);
    EXPECT_EQ(rec.skipped, 2);
    EXPECT_EQ(rec.inserted, 5);
    EXPECT_EQ(rec.errors, 3);
    EXPECT_EQ(rec.duplicated, 0);
    EXPECT_EQ(rec.lastErrors.size(), 3u);
}

// The only row is rejected for its country. The import then fails as a whole, and no campaign row
// may remain behind.
TEST_F(CampaignHttpTest, NoValidRowLeavesNoCampaign) {
    Form f = BaseForm("442071234567,B\n");
    AddTemplate(f, 1, "Hi");
    auto rec = Run(f);
    EXPECT_EQ(rec.status, 3);
    EXPECT_EQ(rec.error.value_or(""), "there are no valid rows in the import data");
    EXPECT_FALSE(FindCampaign());
}

// Each case changes one thing in a valid form, by dropping a field or adding one, and an empty
// string means no such change. These requests are refused by the route itself, so there is no
// import to wait for.
TEST_F(CampaignHttpTest, RequestFailures) {
    struct Case {
        std::string drop, addKey, addValue;
        int status;
        std::string error;  // a part of the answer's error
    } cases[] = {
        {"user_id", "", "", 400, "'UserId' failed on the 'required' tag"},
        {"campaign_name", "", "", 400, "'CampaignName' failed on the 'required' tag"},
        {"mapping", "", "", 500, "Mapping should not be null"},
        {"", "boost_mode", "maybe", 400, "invalid syntax"},
    };
    for (const auto& c : cases) {
        Form f = BaseForm("12015550101,A\n");
        AddTemplate(f, 1, "Hi");
        if (!c.drop.empty()) f.erase(c.drop);
        if (!c.addKey.empty()) f.emplace(c.addKey, c.addValue);
        auto a = Post(f);
        EXPECT_EQ(a.status, c.status) << c.error;
        EXPECT_NE(a.body.value("error", "").find(c.error), std::string::npos) << a.body.dump();
    }
}

// The route accepts this form, as Run expects a 200; the missing phone_number entry is found only
// when the job runs and ends it with status 3.
TEST_F(CampaignHttpTest, MappingWithoutPhoneNumberReservesNoCampaign) {
    Form f = BaseForm("12015550101,A\n");
    f.erase("mapping");
    f.emplace("mapping", R"({"first_name": 1})");
    AddTemplate(f, 1, "Hi");
    auto rec = Run(f);
    EXPECT_EQ(rec.status, 3);
    EXPECT_EQ(rec.error.value_or(""), "unknown mapping for phone_number");
}

// No text and no mapping are sent: the rows come from the contacts of book 1. Each contact must
// get a message, point to the campaign as its last one and gain a history entry.
TEST_F(CampaignHttpTest, PhoneBookCampaignMarksTheBooksContacts) {
    Form f = {{"source_type", "source-phone-book"},
              {"phone_book_id", "1"},
              {"folder_id", "1"},
              {"user_id", "1"},
              {"country_id", "1"},
              {"campaign_name", name_},
              {"connection_id", "7"}};
    AddTemplate(f, 1, "Hi [first_name]");
    auto rec = Run(f);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    // Counted in the database, so the test doesn't depend on how many contacts the book holds.
    const int64_t contacts =
        MustExec("select count(*) from contact where phone_book_id = 1").Int(0, 0);
    EXPECT_EQ(rec.inserted, contacts);
    auto camp = FindCampaign();
    ASSERT_TRUE(camp);
    EXPECT_EQ(camp->row["address_book_id"], 1);
    EXPECT_EQ(camp->row["params"]["folder_id"], 1);
    EXPECT_EQ(camp->row["params"]["campaign_source_type"], "source-phone-book");
    auto ms = Messages(camp->id);
    ASSERT_EQ(static_cast<int64_t>(ms.size()), contacts);
    for (const auto& m : ms) {
        ASSERT_TRUE(m.address);
        // The contact ids of book 1 start at 1000000000, so whole division gives the book number:
        // 1000000004 / 1000000000 is 1.
        EXPECT_EQ(*m.address / 1000000000, 1);
        EXPECT_EQ(m.text.rfind("Hi ", 0), 0u);
    }
    EXPECT_EQ(MustExec("select count(*) from contact where phone_book_id = 1 and "
                       "last_campaign_id = $1",
                       {db::P(camp->id)})
                  .Int(0, 0),
              contacts);
    EXPECT_EQ(MustExec("select count(*) from contact_history where campaign_id = $1 and "
                       "action_name = 'campaign'",
                       {db::P(camp->id)})
                  .Int(0, 0),
              contacts);
}

TEST_F(CampaignHttpTest, JsonBodyWithTemplatesListsAndDefaults) {
    // The same route fed with JSON, where numbers and lists keep their own types. The nested
    // braces are json initializers: lists of key and value pairs become objects, other lists
    // become arrays, so message_templates is an array with one object.
    json body = {
        {"source_type", "source-phone-book"},
        {"phone_book_id", 1},
        {"user_id", 1},
        {"country_id", 1},
        {"campaign_name", name_},
        {"connection_id", 7},
        {"reply_connection_id", 9},
        {"message_templates", {{{"id", 3}, {"text", "Hi [nickname]"}, {"enabled", false}}}},
        {"defaults", {{"nickname", "friend"}}},
        {"shortlink_hashtags", {"promo"}},
        {"sms_heartbeat_operators", {5, 6}}};
    // Post sends forms only, so this test makes its own request and repeats the two waits of Run
    // by hand.
    httplib::Client cli("127.0.0.1", env_->port);
    auto res = cli.Post("/campaign/import", body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const int64_t id = json::parse(res->body)["import_id"].get<int64_t>();
    importtest::WaitFinished(id);
    for (int i = 0; i < 2400 && env_->q.Get(id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto rec = importtest::ReadRecord(id);
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto camp = FindCampaign();
    ASSERT_TRUE(camp);
    const json& p = camp->row["params"];
    EXPECT_EQ(camp->row["reply_connection_id"], 9);
    EXPECT_EQ(p["subst_defaults"], json::parse(R"({"nickname": "friend"})"));
    EXPECT_EQ(p["shortlink_hashtags"], json::parse(R"(["promo"])"));
    EXPECT_EQ(p["sms_heartbeat_operators"], json::parse("[5, 6]"));
    EXPECT_TRUE(p["shortlink_domains"].is_null());
    EXPECT_EQ(camp->row["address_book_id"], 1);
    EXPECT_EQ(p["folder_id"], 0);  // not sent
    for (const auto& m : Messages(camp->id)) {
        EXPECT_EQ(m.text, "Hi friend");  // a field outside the mapping takes its default
        EXPECT_EQ(m.templateId, 3);
    }
}

// ---------------------------------------------------------------------------------------------
// Jobs run directly (sources that need no request)

class CampaignJobTest : public CampaignHttpTest {
protected:
    // A campaign kind and the job that runs it.
    struct DirectJob {
        // Shared with the job, so a test can still change the settings through this pointer after
        // NewJob, as long as it does so before Import.
        std::shared_ptr<imports::CampaignImport> kind;
        std::shared_ptr<queue::Job> job;
    };
    // Builds a job without the route or the queue: it creates the import record, feeds the rows
    // from memory and fills in settings like those of BaseForm. The caller then runs Import on the
    // test's own thread, so the record can be read as soon as that returns.
    DirectJob NewJob(std::vector<sources::Row> rows, sources::Mapping mapping) {
        auto kind = std::make_shared<imports::CampaignImport>();
        auto id = service::CreateImport(*testsupport::TestPool(), 1, service::kImportCampaign, 0,
                                        std::nullopt);
        EXPECT_TRUE(id.ok());
        queue::JobInput input;
        input.import_id = *id;
        input.user_id = 1;
        input.reader = importtest::RowsOf(std::move(rows));
        input.mapping = std::move(mapping);
        kind->settings.CountryId = 1;
        kind->settings.CampaignName = name_;
        kind->settings.ConnectionId = 7;
        kind->settings.MessageTemplates = {{1, "Hi [first_name]", true}};
        kind->thesaurus = &env_->thesaurus;
        // The worker count and errors folder come from the global configuration, so a SetWorkers
        // call before NewJob takes effect here as well.
        return {kind, imports::NewJob(std::move(input), kind,
                                      {.db = *testsupport::TestPool(),
                                       .workers = service::Cfg().IMPORT_PARALLEL_WORKERS,
                                       .errors_dir = service::Cfg().IMPORT_ERRORS_DIR})};
    }
};

TEST_F(CampaignJobTest, TheJobUsesItsCustomersThesaurusFromItsStartToItsEnd) {
    // A store the endpoint never touched (as when it could not find the customer, or the
    // refresh dropped the customer while the job waited): the job loads the thesaurus itself.
    const std::string group = "held group " + name_;
    // The group name contains the unique campaign name, so entries of earlier runs can't supply a
    // different word.
    auto id = MustExec(
        "insert into thesaurus_group (\"group\", customer_id) values ($1, 1) returning group_id",
        {db::P(group)});
    MustExec("insert into thesaurus_word (word, group_id) values ('hello', $1)",
             {db::P(id.Int(0, 0))});
    text::Thesaurus thesaurus;
    text::ThesaurusCache cache;
    auto t = NewJob({{"12015550101", "A"}, {"12015550102", "B"}},
                    {{"phone_number", 0}, {"first_name", 1}});
    // Replaces the environment's thesaurus with the empty one above, so the group's word can only
    // appear in the texts if the job loads it.
    t.kind->thesaurus = &thesaurus;
    t.kind->thesaurus_cache = &cache;
    t.kind->settings.MessageTemplates = {{1, "{{" + group + "}} [first_name]", true}};
    // The rows are read while the plan holds the customer's thesaurus.
    bool heldWhileReading = true;
    // Replaces the reader given to NewJob. Each request for a row, including the last one that
    // reports the end, samples whether customer 1 is held, and a single miss keeps the flag false
    // for good.
    t.job->input().reader =
        std::make_shared<importtest::GeneratedRows>([&](uint64_t i, sources::Row& row) {
            heldWhileReading = heldWhileReading && cache.Held(1);
            if (i >= 2) return false;
            row = {i == 0 ? "12015550101" : "12015550102", i == 0 ? "A" : "B"};
            return true;
        });
    t.job->Import();
    auto rec = importtest::ReadRecord(t.job->import_id());
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto camp = FindCampaign();
    ASSERT_TRUE(camp);
    std::set<std::string> texts;
    for (const auto& m : Messages(camp->id)) texts.insert(m.text);
    // The group has one word, so the outcome is fixed: the group marker becomes "hello" in both
    // texts.
    EXPECT_EQ(texts, (std::set<std::string>{"hello A", "hello B"}));
    EXPECT_TRUE(cache.Load(1).has_value());  // marked used at the start
    EXPECT_TRUE(heldWhileReading);
    EXPECT_FALSE(cache.Held(1));  // held by the job's plan, which ended with the job
}

// Cancelled before it starts, the job must still end properly: status 4 with no error text, no
// campaign, no messages and no staging table.
TEST_F(CampaignJobTest, CancelledCampaignLeavesNoCampaignRow) {
    auto t = NewJob({{"12015550101", "A"}}, {{"phone_number", 0}, {"first_name", 1}});
    t.job->Cancel();
    t.job->Import();
    auto rec = importtest::ReadRecord(t.job->import_id());
    EXPECT_EQ(rec.status, 4);
    EXPECT_FALSE(rec.error.has_value());
    // The job reserved the last campaign id (tests of this program run one at a time).
    auto seq = MustExec("select last_value, is_called from tessal.campaign_id_seq");
    // A sequence that was never used also shows a last_value; is_called tells that an id was
    // really drawn from it.
    ASSERT_TRUE(seq.Bool(0, 1));
    const int64_t campaignId = seq.Int(0, 0);
    EXPECT_GT(campaignId, 0);  // reserved, and never given back
    EXPECT_EQ(MustExec("select count(*) from campaign where campaign_id = $1", {db::P(campaignId)})
                  .Int(0, 0),
              0);
    EXPECT_TRUE(Messages(campaignId).empty());
    EXPECT_FALSE(importtest::TableExists(fmt::format("tmp_campaign_{}", t.job->import_id())));
}

// The same marks as in the route test, but for two contacts of the book only, with the contact id
// supplied by the rows through the address_id mapping.
TEST_F(CampaignJobTest, PhoneBookCampaignMarksContactsAndHistory) {
    // Book 1 holds contacts 1000000000..1000000004; the rows carry the contact id.
    auto contacts = MustExec(
        "select contact_id, phone_number from contact where phone_book_id = 1 order by 1 limit 2");
    ASSERT_EQ(contacts.size(), 2);
    auto t = NewJob({{contacts.Text(0, 1), "A", std::to_string(contacts.Int(0, 0))},
                     {contacts.Text(1, 1), "B", std::to_string(contacts.Int(1, 0))}},
                    {{"phone_number", 0}, {"first_name", 1}, {"address_id", 2}});
    // Set on the campaign kind directly, in place of the phone_book_id, folder_id and source_type
    // fields of a request.
    t.kind->phone_book_id = 1;
    t.kind->folder_id = 1;
    t.kind->source_type = "source-phone-book";
    t.job->Import();
    auto rec = importtest::ReadRecord(t.job->import_id());
    ASSERT_EQ(rec.status, 2) << rec.error.value_or("");
    auto camp = FindCampaign();
    ASSERT_TRUE(camp);
    EXPECT_EQ(camp->row["address_book_id"], 1);
    EXPECT_EQ(camp->row["params"]["folder_id"], 1);
    auto marked =
        MustExec("select count(*) from contact where last_campaign_id = $1", {db::P(camp->id)});
    // Exactly the two contacts in the rows are marked, not the whole book.
    EXPECT_EQ(marked.Int(0, 0), 2);
    auto history = MustExec(
        "select count(*) from contact_history where campaign_id = $1 and action_name = "
        "'campaign'",
        {db::P(camp->id)});
    EXPECT_EQ(history.Int(0, 0), 2);
    for (const auto& m : Messages(camp->id)) EXPECT_TRUE(m.address);
}

}  // namespace
