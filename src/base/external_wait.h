#pragma once
// Marks where a thread waits on something outside the process (the database, a connection of
// the pool), so that a pool which bounds how many of its threads run at once can leave the
// waiting thread out of its count meanwhile:
//
//     {
//         base::ExternalWait waiting;   // the thread's observer, if any, is told both ends
//         PGresult* r = PQexec(...);
//     }
//
// A thread has no observer unless the pool running it sets one (the HTTP serving threads do);
// then a wait costs one thread-local read. Nested waits count once, as the outermost.

namespace base {

class WaitObserver {
public:
    virtual ~WaitObserver() = default;
    virtual void BeginWait() = 0;
    virtual void EndWait() = 0;
};

// Sets the calling thread's observer (nullptr for none); the observer must outlive the setting.
void SetThreadWaitObserver(WaitObserver* observer);

// The calling thread waits outside the process for the life of the object.
class ExternalWait {
public:
    ExternalWait();
    ~ExternalWait();
    ExternalWait(const ExternalWait&) = delete;
    ExternalWait& operator=(const ExternalWait&) = delete;

private:
    WaitObserver* observer_;  // told at both ends; nullptr when none or nested
};

}  // namespace base
