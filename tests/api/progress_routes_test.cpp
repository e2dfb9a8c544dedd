// The status routes against the running service: GET /import/:id and GET /imports (their exact
// answers, filters, paging and refusals), the event stream's framing and its cap, and the guard
// against a wrong file (its texts, and that it merged nothing).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imports/import_test_util.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using Json = nlohmann::json;
using testsupport::MustExec;
using testsupport::ServiceProcess;

class ProgressRoutes : public ::testing::Test {
protected:
    // Call through ASSERT_NO_FATAL_FAILURE.
    void Start(std::map<std::string, std::string> extra = {}) {
        svc_ = std::make_unique<ServiceProcess>(std::move(extra));
        ASSERT_TRUE(svc_->Started()) << svc_->Output();
        client_ = svc_->Client();
    }
    void SetUp() override {
        REQUIRE_TEST_DB();
        customer_ = importtest::NewCustomer();
    }
    std::string User() const { return std::to_string(customer_.webUserId); }

    // A stop-list import of pasted text; its id.
    int64_t StopList(const std::string& text, httplib::Params more = {}) {
        httplib::Params p{{"source_type", "source-text"},
                          {"text", text},
                          {"mapping", R"({"phone_number":0})"},
                          {"user_id", User()},
                          {"country_id", "1"}};
        p.insert(more.begin(), more.end());
        auto r = client_->Post("/stop_list/import", p);
        EXPECT_TRUE(r);
        if (!r) return 0;
        EXPECT_EQ(r->status, 200) << r->body;
        return r->status == 200 ? Json::parse(r->body).at("import_id").get<int64_t>() : 0;
    }
    Json Get(const std::string& path, int want = 200) {
        auto r = client_->Get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, want) << path << ": " << r->body;
        return Json::parse(r->body);
    }
    // The error file counted by message (the text after a line's last comma), header left out.
    std::map<std::string, uint64_t> FileReasons(int64_t id) const {
        std::ifstream in(svc_->ErrorsDir() + "/import_" + std::to_string(id) + ".errors");
        std::map<std::string, uint64_t> out;
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) ++out[line.substr(line.rfind(',') + 1)];
        return out;
    }

    std::unique_ptr<ServiceProcess> svc_;
    std::unique_ptr<httplib::Client> client_;
    importtest::Customer customer_;
};

std::string Numbers(int from, int n) {
    std::string s;
    for (int i = from; i < from + n; ++i) s += "1201555" + fmt::format("{:04}", i) + "\n";
    return s;
}

std::string Invalid(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "not a number\n";
    return s;
}

TEST_F(ProgressRoutes, RecordOfAFinishedImportWithItsErrorsByReason) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const int64_t id = StopList("12015550100\nnot a number\n12015550100\n12015550101\n");
    importtest::WaitFinished(id);
    Json got = Get("/import/" + std::to_string(id));
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(std::regex_match(got.value("created", ""),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << got.dump();
    got.erase("created");
    const auto reasons = FileReasons(id);
    ASSERT_EQ(reasons.size(), 2u);
    Json byReason = Json::array();
    // Both counts are 1: text order.
    for (const auto& [text, n] : reasons) byReason.push_back({{"text", text}, {"count", n}});
    const Json want = {
        {"import_id", id},
        {"type", 2},
        {"kind", "stop_list"},
        {"user_id", customer_.webUserId},
        {"status", 2},
        {"status_text", "done"},
        {"error", nullptr},
        {"skip", 0},
        {"counts",
         {{"total", 4},
          {"skipped", 0},
          {"inserted", 2},
          {"errors", 1},
          {"duplicated", 1},
          {"total_segments", 0},
          {"approximate_cost", 0.0}}},
        {"instance", "this"},
        {"progress", nullptr},
        {"errors_by_reason", byReason},
    };
    EXPECT_EQ(got, want) << got.dump(2);

    // Another process of the same database did not run it: the record only, the errors by
    // reason from the shared error folder when it has the file (here it has not).
    ServiceProcess other;
    ASSERT_TRUE(other.Started()) << other.Output();
    auto r = other.Client()->Get("/import/" + std::to_string(id));
    ASSERT_TRUE(r);
    const Json fromOther = Json::parse(r->body);
    EXPECT_EQ(fromOther.at("instance"), nullptr);
    EXPECT_EQ(fromOther.at("errors_by_reason"), nullptr);
    EXPECT_EQ(fromOther.at("counts"), want.at("counts"));
}

TEST_F(ProgressRoutes, RefusalsAsTheCancelRouteAnswers) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {"/import/abc", 400, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {"/import/999999999", 404, "not found"},
        {"/import/abc/events", 400, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {"/import/999999999/events", 404, "not found"},
        {"/imports?limit=501", 400, "limit must be 1 to 500"},
        {"/imports?limit=0", 400, "limit must be 1 to 500"},
        {"/imports?status=9", 400, "status must be 0 to 4"},
        {"/imports?type=x", 400, "strconv.ParseInt: parsing \"x\": invalid syntax"},
        {"/imports?before_id=1.5", 400, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
        {"/imports?scope=mine", 400, "scope must be all or instance"},
    };
    for (const auto& c : cases) {
        const Json body = Get(c.path, c.status);
        EXPECT_EQ(body, Json({{"error", c.error}})) << c.path;
    }
}

// Newest first, filtered, a page at most `limit` long; next_before_id leads to the next page and
// is null on the last one.
TEST_F(ProgressRoutes, ListFiltersAndPages) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(StopList(Numbers(i * 10, 3)));
    const int64_t failed = StopList(Invalid(2));
    for (int64_t id : ids) importtest::WaitFinished(id);
    importtest::WaitFinished(failed);

    const std::string user = "user_id=" + User();
    Json page = Get("/imports?" + user + "&limit=4");
    ASSERT_EQ(page.at("imports").size(), 4u);
    EXPECT_EQ(page.at("imports")[0].at("import_id"), failed);
    EXPECT_EQ(page.at("imports")[3].at("import_id"), ids[2]);
    EXPECT_EQ(page.at("next_before_id"), ids[2]);
    page = Get("/imports?" + user + "&limit=4&before_id=" + std::to_string(ids[2]));
    ASSERT_EQ(page.at("imports").size(), 2u);
    EXPECT_EQ(page.at("imports")[0].at("import_id"), ids[1]);
    EXPECT_EQ(page.at("next_before_id"), nullptr);

    page = Get("/imports?" + user + "&status=3");
    ASSERT_EQ(page.at("imports").size(), 1u);
    EXPECT_EQ(page.at("imports")[0].at("error"), "there are no valid rows in the import data");
    EXPECT_EQ(Get("/imports?" + user + "&type=0").at("imports").size(), 0u);
    EXPECT_EQ(Get("/imports?" + user + "&type=2&status=2").at("imports").size(), 5u);
    // This instance ran them all; another instance has none of its own.
    EXPECT_EQ(Get("/imports?" + user + "&scope=instance").at("imports").size(), 6u);
    ServiceProcess other;
    ASSERT_TRUE(other.Started()) << other.Output();
    auto r = other.Client()->Get("/imports?scope=instance&" + user);
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body).at("imports").size(), 0u);
}

// The events of one stream, split at their blank lines, until the server closes it.
struct Stream {
    int status = 0;
    std::string contentType;
    std::vector<std::pair<std::string, Json>> events;  // name, data
    std::string raw;
};

Stream ReadEvents(httplib::Client& client, const std::string& path,
                  const std::atomic<bool>* stop = nullptr) {
    Stream s;
    auto r = client.Get(
        path,
        [&](const httplib::Response& res) {
            s.status = res.status;
            s.contentType = res.get_header_value("Content-Type");
            return true;
        },
        [&](const char* data, size_t n) {
            s.raw.append(data, n);
            return stop == nullptr || !stop->load();
        });
    std::string rest = s.raw;
    for (size_t cut; (cut = rest.find("\n\n")) != std::string::npos; rest.erase(0, cut + 2)) {
        const std::string block = rest.substr(0, cut);
        std::string name, data;
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("event: ", 0) == 0) name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) data += line.substr(6);
        }
        s.events.emplace_back(name, data.empty() ? Json() : Json::parse(data));
    }
    EXPECT_TRUE(rest.empty()) << "a partial event at the end: " << rest;
    return s;
}

// A finished import's stream is one "end" event holding the same answer as GET /import/:id;
// a running one sends "progress" events until its "end" event, and the stream closes after it.
TEST_F(ProgressRoutes, EventStreamFraming) {
    ASSERT_NO_FATAL_FAILURE(Start({{"IMPORT_PARALLEL_WORKERS", "1"}}));
    const int64_t done = StopList(Numbers(0, 3));
    importtest::WaitFinished(done);
    const std::string path = "/import/" + std::to_string(done);
    Stream s = ReadEvents(*client_, path + "/events");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, "text/event-stream");
    ASSERT_EQ(s.events.size(), 1u) << s.raw;
    EXPECT_EQ(s.events[0].first, "end");
    EXPECT_EQ(s.events[0].second, Get(path));
    EXPECT_EQ(s.raw.rfind("event: end\ndata: {", 0), 0u);

    // Many rows, so that at least one progress event comes before the end.
    std::string text;
    for (int i = 0; i < 400000; ++i) text += std::to_string(12012000000LL + i) + "\n";
    const int64_t big = StopList(text);
    Stream live = ReadEvents(*client_, "/import/" + std::to_string(big) + "/events");
    ASSERT_GE(live.events.size(), 2u) << live.raw.substr(0, 2000);
    for (size_t i = 0; i + 1 < live.events.size(); ++i) {
        EXPECT_EQ(live.events[i].first, "progress");
        EXPECT_EQ(live.events[i].second.at("import_id"), big);
        EXPECT_LT(live.events[i].second.at("status").get<int>(), 2);
    }
    EXPECT_EQ(live.events.back().first, "end");
    EXPECT_EQ(live.events.back().second.at("status"), 2);
    EXPECT_EQ(live.events.back().second.at("counts").at("total"), 400000);
}

// With no import workers the import stays queued, and so does its stream: the second stream
// past IMPORT_EVENT_STREAMS (1) is refused with 503, and once the first closes its slot is free.
TEST_F(ProgressRoutes, StreamCap) {
    ASSERT_NO_FATAL_FAILURE(Start({{"IMPORT_JOBS", "0"}, {"IMPORT_EVENT_STREAMS", "1"}}));
    const int64_t id = StopList(Numbers(0, 3));
    const std::string path = "/import/" + std::to_string(id) + "/events";

    // The queued import's progress while this instance holds it.
    const Json queued = Get("/import/" + std::to_string(id));
    EXPECT_EQ(queued.at("status_text"), "queued");
    EXPECT_EQ(queued.at("instance"), "this");
    const Json p = queued.at("progress");
    EXPECT_EQ(p.at("phase"), "queued");
    EXPECT_EQ(p.at("rows_read"), 0);
    EXPECT_EQ(p.at("bytes_read"), nullptr);
    EXPECT_EQ(p.at("fraction"), nullptr);
    EXPECT_EQ(p.at("eta_seconds"), nullptr);
    EXPECT_EQ(p.at("rate_history"), Json::array());

    std::atomic<bool> stop{false};
    std::atomic<bool> firstEvent{false};
    std::thread first([&] {
        auto c = svc_->Client();
        c->Get(path, [&](const char*, size_t) {
            firstEvent = true;
            return !stop.load();
        });
    });
    while (!firstEvent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Json refused = Get(path, 503);
    EXPECT_EQ(refused, Json({{"error", "too many event streams"}}));
    auto metrics = client_->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("importer_event_streams_open 1"), std::string::npos);
    EXPECT_NE(metrics->body.find("importer_imports_tracked{phase=\"queued\"} 1"),
              std::string::npos);
    stop = true;
    first.join();

    // The server sees the closed stream at its next wait step.
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        svc_->Client()->Get(
            path,
            [&](const httplib::Response& res) {
                status = res.status;
                return status != 200;  // an open stream is enough: close it at once
            },
            [](const char*, size_t) { return true; });
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
}

// Past max_errors or max_error_rate after at least 1,000 rows the import stops reading, merges
// nothing, drops its staging table and records the text; absent fields change nothing; wrong
// values are refused before anything is written.
TEST_F(ProgressRoutes, GuardAgainstAWrongFile) {
    // One row worker: the guard looks after every row, so the counts in the texts are exact.
    ASSERT_NO_FATAL_FAILURE(Start({{"IMPORT_PARALLEL_WORKERS", "1"}}));
    const auto stopListBefore = importtest::StopList(customer_.customerId);
    struct Case {
        std::string text;
        httplib::Params guard;
        std::string error;
    } cases[] = {
        {Numbers(0, 1000) + Invalid(20),
         {{"max_errors", "10"}},
         "too many invalid rows: 11 of 1011 read"},
        {Invalid(600) + Numbers(0, 1400),
         {{"max_error_rate", "0.5"}},
         "too many invalid rows: 600 of 1000 read"},
        {Invalid(600) + Numbers(0, 1400),
         {{"max_error_rate", "0.7"}, {"max_errors", "599"}},
         "too many invalid rows: 600 of 1000 read"},
    };
    for (const auto& c : cases) {
        const int64_t id = StopList(c.text, c.guard);
        const auto rec = importtest::WaitFinished(id);
        EXPECT_EQ(rec.status, 3);
        EXPECT_EQ(rec.error.value_or(""), c.error);
        EXPECT_EQ(rec.inserted, 0);
        EXPECT_FALSE(importtest::TableExists("tmp_stop_list_" + std::to_string(id)));
        EXPECT_EQ(importtest::StopList(customer_.customerId), stopListBefore);
    }

    // Under both limits, or without them, the same rows are merged.
    int from = 2000;
    for (const httplib::Params& guard :
         {httplib::Params{{"max_error_rate", "0.61"}, {"max_errors", "600"}}, httplib::Params{}}) {
        const int64_t id = StopList(Invalid(600) + Numbers(from, 1400), guard);
        from += 2000;
        const auto rec = importtest::WaitFinished(id);
        EXPECT_EQ(rec.status, 2) << rec.error.value_or("");
        EXPECT_EQ(rec.inserted, 1400);
    }

    struct Bad {
        httplib::Params guard;
        std::string error;
    } bad[] = {
        {{{"max_error_rate", "1.5"}},
         "Key: 'SRouteImport.MaxErrorRate' Error:Field validation for 'MaxErrorRate' failed on "
         "the 'max' tag"},
        {{{"max_error_rate", "-0.1"}},
         "Key: 'SRouteImport.MaxErrorRate' Error:Field validation for 'MaxErrorRate' failed on "
         "the 'min' tag"},
        {{{"max_error_rate", "nan"}},
         "Key: 'SRouteImport.MaxErrorRate' Error:Field validation for 'MaxErrorRate' failed on "
         "the 'max' tag"},
        {{{"max_errors", "-1"}},
         "Key: 'SRouteImport.MaxErrors' Error:Field validation for 'MaxErrors' failed on the "
         "'min' tag"},
        {{{"max_errors", "ten"}}, "strconv.ParseInt: parsing \"ten\": invalid syntax"},
    };
    const int64_t records =
        MustExec("select count(*) from import_service where import_user_id = $1",
                 {db::P(customer_.webUserId)})
            .Int(0, 0);
    for (const auto& b : bad) {
        httplib::Params p{{"source_type", "source-text"},
                          {"text", Numbers(0, 1)},
                          {"mapping", R"({"phone_number":0})"},
                          {"user_id", User()},
                          {"country_id", "1"}};
        p.insert(b.guard.begin(), b.guard.end());
        auto r = client_->Post("/stop_list/import", p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, Json({{"error", b.error}}).dump());
    }
    EXPECT_EQ(MustExec("select count(*) from import_service where import_user_id = $1",
                       {db::P(customer_.webUserId)})
                  .Int(0, 0),
              records);
}

}  // namespace
