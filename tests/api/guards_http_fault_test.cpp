// A fault inside a handler: the server set up as the service sets it up answers 500 with the
// fault's text and goes on serving, also after more faults than it has serving threads.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/server.h"
#include "support/local_server.h"

namespace {

namespace http = api::http;
using nlohmann::json;

TEST(GuardHttpFault, AFaultAnswers500AndTheServerGoesOn) {
    testsupport::LocalServer<> served([](http::Server& server) {
        http::Configure(server, {.threads = 2});
        http::Get(server, "/fault", [](const http::Request&, http::Response&) {
            throw std::runtime_error("handler broke");
        });
        http::Post(server, "/fault/:id",
                   [](const http::Request&, http::Response&, const http::Body&) {
                       throw 42;  // not a standard exception
                   });
        http::Get(server, "/ok", [](const http::Request&, http::Response& res) {
            http::Reply(res, 200, {{"status", "ok"}});
        });
    });
    ASSERT_GT(served.port(), 0);

    httplib::Client c("127.0.0.1", served.port());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto get = c.Get("/fault");
        ASSERT_TRUE(get);
        EXPECT_EQ(get->status, 500);
        EXPECT_EQ(json::parse(get->body, nullptr, false), json({{"error", "handler broke"}}));

        auto post = c.Post("/fault/7", "user_id=1", "application/x-www-form-urlencoded");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 500);
        auto body = json::parse(post->body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << post->body;
    }
    auto ok = c.Get("/ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"status":"ok"})");
}

}  // namespace
