// The service started as a process and spoken to over HTTP.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/import_record.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using testsupport::MustExec;
using testsupport::ServiceProcess;

// The leftover record has to exist before the process starts, because the start-up itself is what
// should change it. After that the test only sends HTTP requests to that one process.
TEST(ServiceProcess, ErrorsDownloadCancelAndSweep) {
    REQUIRE_TEST_DB();
    auto& db = *testsupport::TestPool();
    auto left = service::CreateImport(db, 1, service::kImportStopList, 0, std::nullopt);
    ASSERT_TRUE(left.ok());
    service::UpdateImportStatus(db, *left, service::kStatusRunning, "", {},
                                service::WriteRetry::Once());

    // Started() is checked before any request, and the process output is printed on failure since
    // the reason appears only there.
    ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto c = svc.Client();

    // The record left running (and owned by no running service) reads failed after the start.
    auto r = MustExec("select import_status, import_error from import_service where import_id = $1",
                      {db::P(*left)});
    EXPECT_EQ(r.Int(0, 0), 3);
    EXPECT_EQ(r.Text(0, 1), service::kErrServiceStopped);

    // A missing error file gives a 404 with an empty body, while the cancel route below answers
    // its 404 with JSON.
    auto missing = c->Get("/import/1/errors");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");

    auto bad = c->Get("/import/abc/errors");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, R"({"error":"strconv.ParseInt: parsing \"abc\": invalid syntax"})");

    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the request. The test creates no import 42, only a file with that name.
    std::ofstream(svc.ErrorsDir() + "/import_42.errors")
        << "Line #,Phone number,Error\n7,12,34,duplicated\n";
    auto got = c->Get("/import/42/errors");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got->get_header_value("Content-Disposition"),
              "attachment; filename=import_42.errors.txt");
    EXPECT_EQ(got->body, "Line #,Phone number,Error\n7,12,34,duplicated\n");

    // Both ends of a byte range are inclusive, so 0-3 asks for four bytes, "Line", and the status
    // is 206 instead of 200.
    auto part = c->Get("/import/42/errors", {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "Line");

    // The date sent back is the one the server gave for the unchanged file, hence 304.
    auto not_modified = c->Get("/import/42/errors",
                               {{"If-Modified-Since", got->get_header_value("Last-Modified")}});
    ASSERT_TRUE(not_modified);
    EXPECT_EQ(not_modified->status, 304);

    auto cancel_missing =
        c->Post("/import/999999999/cancel", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(cancel_missing);
    EXPECT_EQ(cancel_missing->status, 404);
    EXPECT_EQ(cancel_missing->body, R"({"error":"not found"})");
    // A sign before the id is read as the id's integer parser reads it.
    auto cancel_signed =
        c->Post("/import/+999999999/cancel", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(cancel_signed);
    EXPECT_EQ(cancel_signed->status, 404);
    EXPECT_EQ(cancel_signed->body, R"({"error":"not found"})");
    auto cancel_bad = c->Post("/import/abc/cancel", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(cancel_bad);
    EXPECT_EQ(cancel_bad->status, 400);
}

// Runs the importer in dir until it ends and hands back its exit code, with stdout and stderr
// together in out. It waits without a time limit, so it suits only starts that are expected to
// stop by themselves.
int RunAndWait(const std::string& dir, std::string* out) {
    pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves the child without running the exit handlers or flushing the stdio buffers
        // copied from the test process.
        if (chdir(dir.c_str()) != 0) _exit(127);
        // Opened after chdir, so the relative name lands in dir; mode "w" drops the output of an
        // earlier run there.
        FILE* f = freopen("out.log", "w", stdout);
        (void)f;
        dup2(1, 2);
        execl(IMPORTER_BINARY, IMPORTER_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(dir + "/out.log");
    out->assign(std::istreambuf_iterator<char>(in), {});
    // An end by signal gives -1, which no normal exit code (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceProcess, StartUpFailuresStopTheProcess) {
    REQUIRE_TEST_DB();
    // No configuration file: the process stops with the fatal config message. Run two levels
    // deep so that ../.. is a fresh folder too.
    testsupport::TempDir top;
    std::string nested = top.path() + "/a/b";
    std::filesystem::create_directories(nested);
    std::string out;
    EXPECT_NE(RunAndWait(nested, &out), 0);
    // A failed chdir or exec also gives a non-zero code, 127, so the message is what ties the stop
    // to the configuration.
    EXPECT_NE(out.find("Fatal error config fileId: "), std::string::npos) << out;

    // A data-source file without the event database section stops start-up.
    std::ofstream(nested + "/tessal-service.yaml")
        << "HTTP_PORT: \"" << testsupport::FreePort() << "\"\n";
    // Same folder as the first run: with the configuration now present, start-up gets as far as
    // the data sources, where only sms_master is described.
    std::ofstream(nested + "/ds.yaml") << testsupport::TestDsSection("sms_master");
    EXPECT_EQ(RunAndWait(nested, &out), 1);
    EXPECT_NE(out.find("cannot find ds config for 'tessal_event'"), std::string::npos) << out;
}

}  // namespace
