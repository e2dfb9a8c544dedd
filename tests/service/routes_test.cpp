// The routes wired at start-up, spoken to over HTTP in the running service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using nlohmann::json;

TEST(ServiceRoutes, DetectCountryAndThesaurusCheck) {
    REQUIRE_TEST_DB();
    testsupport::ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto c = svc.Client();

    auto dc = c->Post("/detect_country/12125551234", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(dc);
    ASSERT_EQ(dc->status, 200) << dc->body;
    auto d = json::parse(dc->body);
    EXPECT_TRUE(d.dump().find("\"Valid\":true") != std::string::npos) << d.dump();

    json req = {{"customer_id", 1},
                {"template_text", "Hello [name], {{greeting}} see [link]"},
                {"fields", {"name"}}};
    auto th = c->Post("/campaign/checkThesaurus", req.dump(), "application/json");
    ASSERT_TRUE(th);
    ASSERT_EQ(th->status, 200) << th->body;
    auto data = json::parse(th->body)["data"];
    ASSERT_EQ(data.size(), 3u) << th->body;
    EXPECT_EQ(data[0]["start_index"], 6);
    EXPECT_EQ(data[1]["type"], "thesaurus");
    EXPECT_EQ(data[1]["start_index"], 14);
    EXPECT_EQ(data[1]["end_index"], 26);
    EXPECT_EQ(data[2]["start_index"], 31);
    EXPECT_EQ(data[2]["end_index"], 37);
}

}  // namespace
