// The file of the upload folder that a job's source reads has one owner, the job (or the
// database queue's worker that took it over): it is removed exactly once, never a file staged
// under the same path after that, and never left behind by a job that ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "queue/job.h"
#include "queue/queue.h"
#include "support/service_process.h"
#include "uploads/uploads.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A job whose source reads the upload `id` of `dir` (as the import requests make them).
queue::JobInput UploadInput(int64_t import_id, const std::string& dir, const std::string& id) {
    queue::JobInput input;
    input.import_id = import_id;
    input.source.name = id;
    input.source.fs_file_id = id;
    input.source.upload_dir = dir;
    return input;
}

// The memory queue with one worker, for the life of the test program.
queue::Queue& MemoryQueue() {
    static queue::Queue* q = [] {
        auto* made = new queue::Queue;
        queue::StartImportWorkers(*made, 1, "");
        return made;
    }();
    return *q;
}

TEST(UploadOwner, TheMemoryQueueRemovesAJobsUploadOnceWhateverItsEnd) {
    struct Case {
        const char* name;
        bool cancelled;  // cancelled while it waited: the worker does not run it
        bool removes;    // the work removes the upload itself (as an import that read it all)
        bool restages;   // then a file is staged under the same path while the job still runs
        bool kept;       // a file is at the path once the job is gone
    };
    const Case cases[] = {
        {"import removes it, a new file comes", false, true, true, true},
        {"import removes it", false, true, false, false},
        {"import not run by the work (left to the worker)", false, false, false, false},
        {"cancelled while queued", true, false, false, false},
    };
    testsupport::TempDir dir;
    int64_t importId = 900'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = uploads::NewFileId("csv");
        const std::string path = dir.Write(id, "12015550100\n");
        bool ran = false;
        std::promise<void> destroyed;
        auto work = [&](queue::Job& job) {
            ran = true;
            if (c.removes) {
                job.RemoveUpload();
                EXPECT_FALSE(std::filesystem::exists(path));
            }
            if (c.restages) dir.Write(id, "another import\n");
        };
        // The worker lets go of the job last: its destruction tells that the job has ended.
        std::shared_ptr<queue::Job> job(
            new queue::Job(UploadInput(++importId, dir.path(), id), work),
            [&destroyed](queue::Job* j) {
                delete j;
                destroyed.set_value();
            });
        if (c.cancelled) {
            ASSERT_EQ(job->Cancel(), queue::CancelResult::kStoppedQueued);
        }
        MemoryQueue().Push(std::move(job));
        ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
        EXPECT_EQ(ran, !c.cancelled);
        EXPECT_EQ(std::filesystem::exists(path), c.kept);
        if (c.kept) {
            EXPECT_EQ(ReadFile(path), "another import\n");
        }
    }
}

TEST(UploadOwner, AJobHoldsItsUploadUntilItEndsOrHandsItOn) {
    testsupport::TempDir dir;

    // Never run (dropped by a stop, say): the upload goes with the job.
    const std::string dropped = uploads::NewFileId("csv");
    const std::string droppedPath = dir.Write(dropped, "1\n");
    { queue::Job job(UploadInput(1, dir.path(), dropped), nullptr); }
    EXPECT_FALSE(std::filesystem::exists(droppedPath));

    // Taken over by the database queue's worker: the job's end leaves it alone; the worker keeps
    // it for the next run (Release) or removes it once the record is final.
    const std::string taken = uploads::NewFileId("csv");
    const std::string takenPath = dir.Write(taken, "2\n");
    uploads::StagedUpload upload;
    {
        queue::Job job(UploadInput(2, dir.path(), taken), nullptr);
        upload = job.TakeUpload();
        job.RemoveUpload();
    }
    EXPECT_EQ(upload.path(), takenPath);
    EXPECT_TRUE(std::filesystem::exists(takenPath));
    upload.Remove();
    EXPECT_FALSE(std::filesystem::exists(takenPath));

    // A source that is not a file of the upload folder: nothing of the folder is touched.
    const std::string other = dir.Write(uploads::NewFileId("csv"), "3\n");
    {
        queue::JobInput input;
        input.import_id = 3;
        input.source.fs_file_id = std::filesystem::path(other).filename().string();  // no folder
        queue::Job job(std::move(input), nullptr);
        EXPECT_FALSE(job.TakeUpload());
    }
    EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
