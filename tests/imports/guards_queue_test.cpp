// The import queue as callers see it in the running service: with IMPORT_JOBS = 3 and five
// jobs, jobs start in arrival order, no more than three run at once, and the cancel endpoint
// finds a job while it waits and while it runs, and no longer once it has ended.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "guards_util.h"

namespace {

using guards::BlockedLinkImport;

TEST(GuardQueue, FiveJobsOnThreeWorkersStartInArrivalOrder) {
    REQUIRE_TEST_DB();
    testsupport::ServiceProcess svc(std::map<std::string, std::string>{{"IMPORT_JOBS", "3"}});
    ASSERT_TRUE(svc.Started()) << svc.Output();

    // Each job is a one-row short link book import that, once running, waits in its merge for
    // the row lock of its own book: it keeps its worker until the test lets it go.
    std::vector<std::unique_ptr<BlockedLinkImport>> jobs;
    for (int i = 0; i < 5; ++i) jobs.push_back(std::make_unique<BlockedLinkImport>(svc));
    auto status = [&](int i) { return guards::Status(jobs[i]->importId()); };
    auto cancel = [&](int i) {
        auto r = svc.Client()->Post(
            ("/import/" + std::to_string(jobs[i]->importId()) + "/cancel").c_str(), "",
            "application/x-www-form-urlencoded");
        return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
    };

    // The first three arrivals run; the other two wait.
    for (int i = 0; i < 3; ++i)
        jobs[i]->lock().WaitBlocked("arrival " + std::to_string(i + 1) + " runs");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status(i), 1) << "arrival " << i + 1;
    EXPECT_EQ(status(3), 0);
    EXPECT_EQ(status(4), 0);

    // A waiting job and a running job are both found.
    EXPECT_EQ(cancel(4), std::make_pair(200, std::string(R"({"status":"stopped"})")));
    // The third is already merging: it can no longer be stopped, and the answer says so.
    EXPECT_EQ(
        cancel(2),
        std::make_pair(
            409,
            std::string(R"({"error":"the import is completing and can no longer be stopped"})")));

    // The first free worker takes the fourth arrival, not the fifth.
    EXPECT_EQ(jobs[0]->Release().status, 2);
    jobs[3]->lock().WaitBlocked("the fourth arrival runs");
    EXPECT_EQ(status(3), 1);
    EXPECT_EQ(status(4), 4) << "a fourth job ran beside three";  // cancelled while it waited

    // The next free worker takes the job cancelled while it waited: it reads nothing.
    EXPECT_EQ(jobs[1]->Release().status, 2);
    auto cancelled = guards::WaitJobEnd(svc, jobs[4]->importId());
    EXPECT_EQ(cancelled.status, 4);
    EXPECT_FALSE(cancelled.error.has_value());
    EXPECT_EQ(cancelled.total, 0);
    EXPECT_EQ(cancelled.inserted, 0);

    EXPECT_EQ(jobs[2]->Release().status, 2);  // the refused cancel: it ends done
    EXPECT_EQ(jobs[3]->Release().status, 2);
    // Gone from the queue once ended.
    EXPECT_EQ(cancel(0), std::make_pair(404, std::string(R"({"error":"not found"})")));
    EXPECT_EQ(cancel(4), std::make_pair(404, std::string(R"({"error":"not found"})")));
}

}  // namespace
