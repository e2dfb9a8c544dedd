#pragma once
// An in-process import service for the contact, short link book and number-lookup import
// tests: the three import routes and the cancel route on a local HTTP server, a queue with
// import workers, the test database, and a number-lookup stand-in that NL_URL points at.

#include <httplib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http_server.h"
#include "queue/queue.h"
#include "service/config.h"
#include "support/local_server.h"
#include "support/nl_stub.h"
#include "support/service_process.h"

namespace kindstest {

inline constexpr const char* kNlToken = "kinds-test-token";

class Harness {
public:
    // Starts everything on first use; lives for the rest of the test program. Puts the
    // harness's settings back when another test changed them.
    static Harness& Get();

    std::unique_ptr<httplib::Client> Client() const;
    testsupport::NumberLookupStub& Stub() { return stub_; }
    const std::string& ErrorsDir() const { return errorsDir_; }
    queue::Queue& Queue() { return queue_; }

private:
    Harness();
    testsupport::TempDir dir_;
    std::string errorsDir_;
    service::Config config_;
    testsupport::NumberLookupStub stub_;
    queue::Queue queue_;
    std::optional<testsupport::LocalServer<api::http::ServiceServer>> served_;
};

// An import record once its job has ended (status 2, 3 or 4 and gone from the queue).
struct Record {
    int status = -1;
    std::string error;  // empty for NULL
    std::vector<std::string> lastErrors;
    int64_t total = 0, skipped = 0, inserted = 0, errors = 0, duplicated = 0;
};

// Waits until the import's job has ended and reads its record (fails the test after 120 s).
Record WaitImport(int64_t importId);

// Sends a form (url-encoded) and returns the HTTP status and the parsed JSON answer.
struct Answer {
    int status = 0;
    std::string body;
    int64_t importId = 0;  // from {"import_id": id}
    std::string error;     // from {"error": text}
};
Answer PostForm(const std::string& path, const std::multimap<std::string, std::string>& fields);
// Sends a multipart form with one file part named "file".
Answer PostFile(const std::string& path, const std::multimap<std::string, std::string>& fields,
                const std::string& fileName, const std::string& content);

// The error file of an import, whole; empty when missing.
std::string ErrorFile(int64_t importId);

// New rows for a test of their own.
int64_t NewPhoneBook(int64_t countryId, int64_t customerId = 1);
int64_t NewShortLinkBook(int64_t customerId = 1);

// True when the table (unqualified, found through the search path) exists.
bool TableExists(const std::string& name);

// A number unlikely to be used by another test or program (product ids of tasks).
int64_t UniqueNumber();

}  // namespace kindstest
