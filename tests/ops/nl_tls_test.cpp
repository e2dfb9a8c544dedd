// The number-lookup client over HTTPS against a local TLS stand-in whose certificate is made
// when the test runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "nlclient/number_lookup_api.h"
#include "support/local_server.h"
#include "support/service_process.h"

namespace {

// A self-signed certificate for 127.0.0.1 (its own CA), made with the openssl tool.
struct Certificate {
    // The directory comes before the paths because members initialise in declaration order, and
    // both path initialisers call dir.path().
    testsupport::TempDir dir;
    std::string cert = dir.path() + "/cert.pem";
    std::string key = dir.path() + "/key.pem";
    bool ok = false;
    Certificate() {
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        // The tool's output is discarded, so its exit status is the only sign of failure; a
        // missing openssl also gives a non-zero status, and the test asserts ok before it starts a
        // server.
        ok = std::system(cmd.c_str()) == 0;
    }
};

class TlsStandIn {
public:
    explicit TlsStandIn(const Certificate& c)
        : served_(
              [this](httplib::SSLServer& s) {
                  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
                      std::lock_guard lk(mtx_);
                      // httplib keeps the query string out of req.path, so a POST to
                      // /task/7/start?user_id=1 is recorded as "/task/7/start Bearer nl-token".
                      seen_.push_back(req.path + " " + req.get_header_value("Authorization"));
                      res.set_content("{\"ok\":true}", "application/json");
                  });
              },
              c.cert.c_str(), c.key.c_str()) {}
    bool valid() const { return served_.server().is_valid(); }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(served_.port()); }
    // Returns a copy made under the lock, because the handler appends from a server thread.
    std::vector<std::string> Seen() {
        std::lock_guard lk(mtx_);
        return seen_;
    }

private:
    std::mutex mtx_;
    std::vector<std::string> seen_;
    testsupport::LocalServer<httplib::SSLServer> served_;  // last: stops before the others go
};

TEST(NumberLookupTls, VerifiesTheServerCertificate) {
    Certificate cert;
    ASSERT_TRUE(cert.ok) << "openssl could not make a certificate";
    TlsStandIn nl(cert);
    ASSERT_TRUE(nl.valid());

    struct Case {
        const char* name;
        std::string caFile;
        bool delivered;
        const char* logged;  // part of the error line, when not delivered
    };
    const Case cases[] = {
        {"trusted through NL_CA_FILE", cert.cert, true, nullptr},
        {"untrusted: only the system store", "", false, "SSLServerVerification"},
        {"unreadable CA file", cert.dir.path() + "/missing.pem", false, "cannot load NL_CA_FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlclient::NumberLookupApiOptions options{
            .url = nl.Url(), .token = "nl-token", .ca_file = c.caFile};
        // One server serves all the cases, so each case compares against the count before its own
        // call: one more request if delivered, none if the handshake or the CA file failed.
        const size_t before = nl.Seen().size();

        testing::internal::CaptureStdout();
        nlclient::NumberLookupApi(options, "POST", std::nullopt,
                                  options.url + "/task/7/start?user_id=1");
        const std::string out = testing::internal::GetCapturedStdout();

        const auto seen = nl.Seen();
        if (c.delivered) {
            ASSERT_EQ(seen.size(), before + 1) << out;
            EXPECT_EQ(seen.back(), "/task/7/start Bearer nl-token");
            EXPECT_NE(out.find("NL scrubbing response: {\"ok\":true}"), std::string::npos) << out;
        } else {
            EXPECT_EQ(seen.size(), before);
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
            EXPECT_NE(out.find("error"), std::string::npos) << out;
        }
        // Checked for every case, since success and failure write different log lines; the
        // delivered case has already shown that the token was sent.
        EXPECT_EQ(out.find("nl-token"), std::string::npos) << "the token was logged";
    }
}

}  // namespace
