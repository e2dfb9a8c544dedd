#pragma once
// An import job: the interface every job kind fulfils and the part common to all kinds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sources/line_reader.h"

namespace queue {

// What a cancel achieved.
enum class CancelResult {
    kStopped,        // the import stops and records status 4 (also for a repeated cancel)
    kTooLate,        // the import is already completing (merging) and ends as its record says
    kAlreadyFailed,  // the import was already stopped by a failure and records status 3
};

class IImporter {
public:
    virtual ~IImporter() = default;
    virtual CancelResult Cancel() = 0;
    virtual void CleanUp() = 0;
    virtual int64_t GetImportId() const = 0;
    virtual void Import() = 0;
    virtual bool IsActive() const = 0;
    virtual bool IsCancelled() const = 0;
    virtual void SetActive(bool active) = 0;
    virtual void Wait() = 0;
    // Wait() for at most `limit`; false when the row workers were still running then.
    virtual bool WaitFor(std::chrono::milliseconds limit) = 0;
};

// Counts a job's running row workers.
class WaitGroup {
public:
    void Add(int n);
    void Done();
    void Wait();
    bool WaitFor(std::chrono::milliseconds limit);

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int count_ = 0;
};

// The part common to every job kind; a kind derives from it and implements Import().
class SImporter : public IImporter {
public:
    CancelResult Cancel() override;
    void CleanUp() override;
    int64_t GetImportId() const override { return ImportId; }
    bool IsActive() const override { return active_.load(); }
    bool IsCancelled() const override { return cancelled_.load(std::memory_order_acquire); }
    void SetActive(bool a) override { active_.store(a); }
    // Blocks until the job's row workers are done, once its Import has begun.
    void Wait() override;
    bool WaitFor(std::chrono::milliseconds limit) override;

    // Stops the job with a status and error text (4 and "" for a caller's cancel, 3 and the
    // fault's text for a failing row worker or a read error). The first stop wins, and no stop
    // is taken once the job began completing; false when this stop was not taken.
    bool Stop(int status, const std::string& error);
    // Called by the job when it starts completing (merging): from then on it cannot be stopped.
    // False when it was stopped before; the job then records its stop status instead.
    bool BeginCompletion();
    // True once the job began completing (no stop can be taken any more).
    bool IsCompleting() const;
    int CancelledStatus() const;
    std::string CancelledError() const;

    // Called by Import before it starts row workers: makes Wait() block on them.
    WaitGroup& BeginWorkers();

    int64_t ImportId = 0;
    int64_t UserId = 0;
    int64_t Skip = 0;
    std::optional<sources::Mapping> Mapping;
    // The rows of the import, and what is known about their source (name, file, own mapping).
    std::shared_ptr<sources::RowSource> Reader;
    sources::SourceInfo Source;

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> active_{false};
    mutable std::mutex stop_mtx_;
    bool completing_ = false;
    int cancelledStatus_ = 0;
    std::string cancelledError_;
    std::mutex wg_mtx_;
    std::shared_ptr<WaitGroup> wg_;
};

}  // namespace queue
