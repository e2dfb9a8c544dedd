// The number-lookup service client against the local stand-in.

#include "imports/number_lookup_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/config.h"
#include "support/nl_stub.h"
#include "support/service_process.h"

namespace {

// The configuration is process-wide, so the whole of it is saved before each test and put back
// afterwards, even when an assertion ended the test early.
class NumberLookupApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = service::Cfg();
        service::Config c = saved_;
        c.NL_TOKEN = "secret-token";
        service::SetConfig(c);
    }
    void TearDown() override { service::SetConfig(saved_); }

private:
    service::Config saved_;
};

// The call gives nothing back to check, so the test judges it by the request the stub recorded.
TEST_F(NumberLookupApiTest, SendsMethodPathQueryHeadersAndBody) {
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
        // A new stub per case keeps the expected request count at exactly one.
        testsupport::NumberLookupStub stub(200, R"({"ok":true})");
        imports::NumberLookupApi(c.method, c.body, stub.Url() + c.suffix);
        auto requests = stub.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.wantPath);
        // Each suffix holds a single equals sign, so the text after it is the user id:
        // "/task/77/start?user_id=3" gives "3".
        EXPECT_EQ(r.Query("user_id"), c.suffix.substr(c.suffix.find('=') + 1));
        EXPECT_EQ(r.Header("Authorization"), "Bearer secret-token");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        // Headers can repeat; a second Content-Type next to the expected one would make this count
        // 2.
        EXPECT_EQ(r.headers.count("Content-Type"), 1u);
        // A missing body is expected to arrive as an empty one.
        EXPECT_EQ(r.body, c.body.value_or(""));
    }
}

TEST_F(NumberLookupApiTest, FailuresAreOnlyLogged) {
    // An error answer, a closed port and unusable URLs: the call returns normally every time.
    testsupport::NumberLookupStub failing(500, "boom");
    // The count checked below also shows that an error answer is not followed by a second attempt.
    imports::NumberLookupApi("POST", std::string("{}"), failing.Url() + "/task/1/start");
    EXPECT_EQ(failing.Requests().size(), 1u);

    const int closed = testsupport::FreePort();
    imports::NumberLookupApi("POST", std::nullopt,
                             "http://127.0.0.1:" + std::to_string(closed) + "/task/1/start");
    // Three ways a URL can be unusable: no scheme at all, a scheme other than HTTP, and an empty
    // host.
    imports::NumberLookupApi("POST", std::nullopt, "not a url");
    imports::NumberLookupApi("POST", std::nullopt, "ftp://127.0.0.1/task/1/start");
    imports::NumberLookupApi("POST", std::nullopt, "http:///task/1/start");
}

}  // namespace
