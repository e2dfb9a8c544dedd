// The running service under hostile and careless callers: every case ends with a clear answer
// and the service still answering other requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using Json = nlohmann::json;
using testsupport::ServiceProcess;

// Nested(2) gives "[[]]": the brackets balance at any depth, so a refusal can only come from the
// depth and not from broken JSON.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A TCP connection to the service that sends `prefix` and then nothing.
class SilentClient {
public:
    // A failed connect is only recorded here, since a constructor cannot use the fatal assertions;
    // the test checks connected() itself.
    SilentClient(int port, const std::string& prefix) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        // An empty prefix sends no byte at all, so the server sees a bare connection. The `!`
        // under the cast uses the result of write, because some compilers warn about a dropped
        // result even behind a plain cast to void.
        if (connected_ && !prefix.empty()) (void)!::write(fd_, prefix.data(), prefix.size());
    }
    // The socket stays open exactly as long as the object lives, so a test holds a connection by
    // keeping its SilentClient.
    ~SilentClient() { ::close(fd_); }
    bool connected() const { return connected_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Shared set-up for the cases: each test calls Start itself, because the settings differ from test
// to test, and most end with ExpectAlive to show that the process survived what it was sent.
class HostileService : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no service is started when there is
        // no database.
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
    }
    // The client is made only after the start has been checked; when the start fails, the
    // service's own output becomes the failure message.
    void Start(std::map<std::string, std::string> cfg = {}) {
        svc_ = std::make_unique<ServiceProcess>(std::move(cfg));
        ASSERT_TRUE(svc_->Started()) << svc_->Output();
        client_ = svc_->Client();
    }
    // The service still answers a plain request.
    void ExpectAlive() {
        // The result is false when no HTTP answer came back, for example because the process died,
        // and that is reported apart from an answer with the wrong status.
        auto r =
            client_->Post("/detect_country/12015550123", "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << "no answer: " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200) << r->body;
    }

    // Members are destroyed in reverse order, so the client goes away before the process it talks
    // to.
    std::unique_ptr<ServiceProcess> svc_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(HostileService, DeepAndMistypedBodiesAtEveryJsonEntryPoint) {
    Start();
    // Roughly 200000 bytes of valid JSON, far past the 64 levels named in the expected error.
    const std::string deep = Nested(100000);
    const std::string tooDeep = "json: nested deeper than 64 levels";
    std::string deepFilterForm;  // {"$not": nested 50000 deep, URL-encoded
    // Each round adds one URL-encoded `{"$not":` and nothing ever closes them. The text is
    // therefore also incomplete JSON, and the expected depth error shows that the limit is applied
    // before the parser reaches the missing end.
    for (int i = 0; i < 50000; ++i) deepFilterForm += "%7B%22%24not%22%3A";
    struct Case {
        std::string path, body, contentType;
        std::string error;  // part of the answer's error text
    } cases[] = {
        {"/campaign/checkThesaurus", R"({"customer_id": 1, "template_text": )" + deep + "}",
         "application/json", tooDeep},
        {"/campaign/checkThesaurus", R"({"customer_id": 1, "template_text": [1, 2]})",
         "application/json",
         "cannot unmarshal array into field SRouteThesaurus.template_text of type string"},
        {"/campaign/updatePreview", R"({"customer_id": 1, "rowset": )" + deep + "}",
         "application/json", tooDeep},
        {"/campaign/reply", R"({"message_id": )" + deep + "}", "application/json", tooDeep},
        {"/campaign/reply", R"({"message_id": {"a": 1}, "template_text": "x"})", "application/json",
         "cannot unmarshal object into field"},
        {"/campaign/import", R"({"campaign_name": )" + deep + "}", "application/json", tooDeep},
        {"/stop_list/import", R"({"source_type": )" + deep + "}", "application/json", tooDeep},
        {"/stop_list/import", R"({"source_type": ["source-text"]})", "application/json",
         "cannot unmarshal array into field SRouteSourceType.source_type of type string"},
        {"/phone_book/1/import", R"({"mapping": )" + deep + "}", "application/json", tooDeep},
        {"/shortlink_book/1/import", R"({"x": )" + deep + "}", "application/json", tooDeep},
        {"/number_lookup/import", R"({"x": )" + deep + "}", "application/json", tooDeep},
        {"/upload", R"({"source_type": "source-phone-book", "phone_book_filter": )" + deep + "}",
         "application/json", tooDeep},
        // Filters and maps given as JSON text in forms.
        {"/upload",
         "source_type=source-phone-book&phone_book_id=1&phone_book_filter=" + deepFilterForm,
         "application/x-www-form-urlencoded", tooDeep},
        {"/stop_list/import",
         "source_type=source-text&text=1&user_id=1&country_id=1&mapping=" + std::string(1000, '['),
         "application/x-www-form-urlencoded", tooDeep},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters of the body go into the trace, since some bodies are
        // hundreds of thousands of bytes long.
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
        auto r = client_->Post(c.path, c.body, c.contentType);
        // Without an answer there is nothing to look into, so the test stops at the first case
        // that gets none.
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 400) << r->body.substr(0, 300);
        // With the last argument false, a body that is not JSON yields a discarded value instead
        // of an exception; the is_object check then fails the test with the body shown, and
        // value() below is only called on an object.
        auto answer = Json::parse(r->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << r->body.substr(0, 300);
        EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos)
            << r->body.substr(0, 300);
    }
    ExpectAlive();
}

TEST_F(HostileService, OnlyIssuedFileIdsReachTheUploadFolder) {
    Start();
    const std::string uploads = svc_->UploadDir();
    // The file lies outside the upload folder and holds a word that no answer may contain, so any
    // leak shows up in the search for it below.
    std::ofstream(svc_->dir() + "/secret.txt") << "12015550199,secret\n";
    std::filesystem::create_symlink(svc_->dir() + "/secret.txt", uploads + "/notes");
    // An error file in the same folder as the uploads: it really exists, so only the rule on the
    // form of the id keeps it from being read as an upload.
    std::ofstream(uploads + "/import_1.errors") << "1,x,an error line\n";
    // This name has the form of an issued id and passes the name rule, but it is a symbolic link.
    // The refusal must come from opening the file, hence the different error text expected for it.
    const std::string linked = "upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv";
    std::filesystem::create_symlink(svc_->dir() + "/secret.txt", uploads + "/" + linked);
    // A regular file under a name of the same form is the counter-case: it must be accepted, which
    // shows that the refusals are not simply a refusal of everything.
    const std::string issued = "upload_1b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv";
    std::ofstream(uploads + "/" + issued) << "12015550123;Ann\n";
    // The full validation message is expected, so these cases must fail on the form of the id and
    // not later on a missing file.
    const std::string rule =
        "Key: 'SRouteSourceFile.FileId' Error:Field validation for 'FileId' failed on the "
        "'isFileId' tag";
    struct Case {
        std::string fileId;
        int status;
        std::string answer;  // part of the answer
    } cases[] = {
        {"notes", 400, rule},
        {"import_1.errors", 400, rule},
        {"../x", 400, rule},
        {"../secret.txt", 400, rule},
        {linked, 400, "too many levels of symbolic links"},
        {issued, 200, "12015550123;Ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileId);
        auto r = client_->Post(
            "/upload", httplib::Params{{"source_type", "source-file"}, {"file_id", c.fileId}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_NE(r->body.find(c.answer), std::string::npos) << r->body;
        // This holds for every case, also for the id "../secret.txt": neither the content of the
        // linked file nor the refused id itself may appear in the answer.
        EXPECT_EQ(r->body.find("secret"), std::string::npos) << r->body;
    }
    // A refused request must not remove the file it named either.
    EXPECT_TRUE(std::filesystem::exists(uploads + "/import_1.errors"));
    ExpectAlive();
}

TEST_F(HostileService, SilentAndSlowClientsDoNotStopOtherRequests) {
    // Long timeouts: every silent connection keeps its serving thread for the whole test.
    Start({{"HTTP_KEEP_ALIVE_TIMEOUT", "600"}, {"HTTP_READ_TIMEOUT", "600"}});
    // The vector owns the connections until the test body ends, so all 80 (64 without a byte, 16
    // with half a request) stay open during the requests below, and they close before the fixture
    // stops the service.
    std::vector<std::unique_ptr<SilentClient>> clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(std::make_unique<SilentClient>(svc_->port(), ""));
    // The blank line that ends the headers is never sent, so the server keeps waiting for the rest
    // of the request.
    for (int i = 0; i < 16; ++i)
        clients.push_back(
            std::make_unique<SilentClient>(svc_->port(), "POST /upload HTTP/1.1\r\nHost: x\r\n"));
    // A successful connect does not yet mean that the server has accepted the connection, which is
    // why a pause follows.
    for (const auto& c : clients) ASSERT_TRUE(c->connected());
    // Give the server time to hand every connection to a serving thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The read timeout of this client is far below the service's timeouts: a request queued
    // behind the silent connections would fail here instead of waiting ten minutes.
    auto c = svc_->Client();
    c->set_read_timeout(30, 0);
    for (int i = 0; i < 5; ++i) {
        auto r = c->Post("/detect_country/12015550123", "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << "no answer while slow clients are connected: "
                       << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
    }
}

TEST_F(HostileService, BodiesPastTheLimitsAreRefused) {
    // Two limits ten times apart, so that each request below shows which one applies to it: 10000
    // bytes for forms and 100000 for the whole body.
    Start({{"HTTP_MAX_FORM_BYTES", "10000"}, {"HTTP_MAX_BODY_BYTES", "100000"}});
    // About 20000 bytes is over the form limit but well under the body limit, so this 413 can only
    // come from the form limit.
    auto r = client_->Post("/stop_list/import", httplib::Params{{"source_type", "source-text"},
                                                                {"text", std::string(20000, '1')}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_NE(r->body.find("request body too large"), std::string::npos) << r->body;

    // A file part may be larger than the memory limit, not larger than the body limit.
    httplib::MultipartFormDataItems ok = {
        {"source_type", "source-file", "", ""},
        {"file", std::string(50000, '1') + "\n", "big.csv", "text/csv"}};
    // The 50001-byte file lies between the two limits and must be stored.
    r = client_->Post("/upload", ok);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
    httplib::MultipartFormDataItems big = {
        {"source_type", "source-file", "", ""},
        {"file", std::string(200000, '1'), "big.csv", "text/csv"}};
    // 200000 bytes is past the body limit, so the upload is refused although it is a file part.
    r = client_->Post("/upload", big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // Nothing of the refused upload stays behind: only the accepted one is stored.
    int stored = 0;
    for (auto& e : std::filesystem::directory_iterator(svc_->UploadDir())) {
        // rfind with position 0 only tests whether the name starts with "upload_"; a partly
        // written file under another name would fail here.
        EXPECT_EQ(e.path().filename().string().rfind("upload_", 0), 0u) << e.path();
        ++stored;
    }
    EXPECT_EQ(stored, 1);
    ExpectAlive();
}

TEST_F(HostileService, RequestTextCannotForgeLogLines) {
    Start();
    // The path decodes to a line feed, a carriage return and an escape character followed by
    // "[2J", the terminal sequence that clears the screen.
    auto r = client_->Post("/detect_country/1%0Aforged%20line%0D%1B[2J", "",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    // The request's log line is written once the answer is sent: wait for it.
    EXPECT_TRUE(svc_->WaitForOutput("forged line"));
    const std::string out = svc_->Output();
    // A raw line feed in front of the text would make it look like a log line of its own.
    EXPECT_EQ(out.find("\nforged line"), std::string::npos) << out;
    // The doubled backslashes are C++ escapes: the log must hold a visible backslash followed by
    // n, r or x1b in place of the control characters.
    EXPECT_NE(out.find("\\nforged line\\r\\x1b[2J"), std::string::npos) << out;
}

}  // namespace
