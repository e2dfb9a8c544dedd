// The number-lookup service client against the local stand-in.

#include "nlclient/number_lookup_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/nl_stub.h"
#include "support/service_process.h"

namespace {

// The token is what the Authorization check below expects. The url stays empty because each call
// passes a full URL of its own.
const nlclient::NumberLookupApiOptions kNl{.url = "", .token = "secret-token", .ca_file = ""};

TEST(NumberLookupApiTest, SendsMethodPathQueryHeadersAndBody) {
    struct Case {
        const char* name;
        std::string method, suffix;
        std::optional<std::string> body;
        std::string wantPath;
    };
    const Case cases[] = {
        {"with a body", "POST", "/task/create_from_phone_book?user_id=12", R"({"start":true})",
         "/task/create_from_phone_book"},
        {"without a body", "POST", "/task/77/start?user_id=3", std::nullopt, "/task/77/start"},
        {"below a path prefix", "POST", "/api/v2/task/77/start?user_id=3", std::nullopt,
         "/api/v2/task/77/start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stub for each case, so the single request expected below cannot be one left from
        // the case before.
        testsupport::NumberLookupStub stub(200, R"({"ok":true})");
        nlclient::NumberLookupApi(kNl, c.method, c.body, stub.Url() + c.suffix);
        auto requests = stub.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.wantPath);
        // The wanted value is what follows the first equals sign, "12" in the first case, so each
        // suffix must have user_id as its one query parameter.
        EXPECT_EQ(r.Query("user_id"), c.suffix.substr(c.suffix.find('=') + 1));
        EXPECT_EQ(r.Header("Authorization"), "Bearer secret-token");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        // The header must be sent once and not repeated, and it is expected for calls without a
        // body too.
        EXPECT_EQ(r.headers.count("Content-Type"), 1u);
        EXPECT_EQ(r.body, c.body.value_or(""));
    }
}

// The calls give back nothing to check, so an exception that escapes one of them is what would
// fail this test.
TEST(NumberLookupApiTest, FailuresAreOnlyLogged) {
    // An error answer, a closed port and unusable URLs: the call returns normally every time.
    testsupport::NumberLookupStub failing(500, "boom");
    nlclient::NumberLookupApi(kNl, "POST", std::string("{}"), failing.Url() + "/task/1/start");
    // One request and no more: an error answer is not tried again.
    EXPECT_EQ(failing.Requests().size(), 1u);

    // A port with no listener, so the connection itself fails before any HTTP is exchanged.
    const int closed = testsupport::FreePort();
    nlclient::NumberLookupApi(kNl, "POST", std::nullopt,
                              "http://127.0.0.1:" + std::to_string(closed) + "/task/1/start");
    // Three URLs that fail for different reasons: no scheme, a scheme other than HTTP, and an
    // empty host.
    nlclient::NumberLookupApi(kNl, "POST", std::nullopt, "not a url");
    nlclient::NumberLookupApi(kNl, "POST", std::nullopt, "ftp://127.0.0.1/task/1/start");
    nlclient::NumberLookupApi(kNl, "POST", std::nullopt, "http:///task/1/start");
}

}  // namespace
