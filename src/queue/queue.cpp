#include "queue/queue.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "metrics/hooks.h"
#include "service/database.h"

namespace queue {

void Queue::Push(int64_t id, std::shared_ptr<IImporter> element) {
    claims_.Hold(id);
    {
        std::lock_guard lk(mtx);
        list.emplace_back(id, std::move(element));
    }
    cv.notify_all();
}

std::shared_ptr<IImporter> Queue::Wait() {
    std::unique_lock lk(mtx);
    for (;;) {
        // An id counts as taken as often as it is in `active` (repeated ids are accepted).
        std::multiset<int64_t> taken = active;
        for (auto& [id, job] : list) {
            auto it = taken.find(id);
            if (it != taken.end()) {
                taken.erase(it);
                continue;
            }
            active.insert(id);
            return job;
        }
        cv.wait_for(lk, std::chrono::seconds(1));
    }
}

void Queue::Done(int64_t id) {
    {
        std::lock_guard lk(mtx);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->first == id) {
                list.erase(it);
                break;
            }
        }
        if (auto a = active.find(id); a != active.end()) active.erase(a);
    }
    cv.notify_all();
    claims_.Release(id);
}

std::shared_ptr<IImporter> Queue::Get(int64_t id) {
    std::lock_guard lk(mtx);
    for (auto& [i, job] : list)
        if (i == id) return job;
    return nullptr;
}

Queue::Lengths Queue::Count() {
    std::lock_guard lk(mtx);
    Lengths n;
    n.running = active.size();
    n.queued = list.size() > n.running ? list.size() - n.running : 0;
    return n;
}

Queue::ShutdownResult Queue::Shutdown(std::chrono::milliseconds grace,
                                      std::chrono::milliseconds drain, int status,
                                      const std::string& text) {
    ShutdownResult out;
    std::unique_lock lk(mtx);
    std::multiset<int64_t> running = active;
    for (auto it = list.begin(); it != list.end();) {
        if (auto r = running.find(it->first); r != running.end()) {
            running.erase(r);
            ++it;
            continue;
        }
        out.dropped.push_back(std::move(it->second));
        it = list.erase(it);
    }
    if (cv.wait_for(lk, grace, [&] { return active.empty(); })) return out;

    std::vector<std::shared_ptr<IImporter>> late;
    for (auto& item : list) late.push_back(item.second);
    lk.unlock();
    for (auto& job : late) {
        base::Log().With("import", job->GetImportId()).Info("Stopping import");
        if (auto* base = dynamic_cast<SImporter*>(job.get()))
            base->Stop(status, text);
        else
            job->Cancel();
    }
    lk.lock();
    if (cv.wait_for(lk, drain, [&] { return active.empty(); })) return out;
    // A job already merging cannot be stopped: a record closed under it could later say
    // "failed" for rows that did land. Its merge ends by itself; wait for it.
    const auto merging = [](const std::shared_ptr<IImporter>& job) {
        const auto* base = dynamic_cast<const SImporter*>(job.get());
        return base != nullptr && base->IsCompleting();
    };
    cv.wait(lk, [&] {
        for (auto& item : list)
            if (merging(item.second)) return false;
        return true;
    });
    for (auto& item : list) out.stuck.push_back(item.second);
    return out;
}

void StartImportWorkers(SQueue& q, int n) {
    if (auto pg = service::GetDB(); pg.ok()) q.ClaimOn((*pg)->pool().conninfo());
    for (int w = 0; w < n; ++w) {
        std::thread([&q, w] {
            for (;;) {
                auto job = q.Wait();
                int64_t id = job->GetImportId();
                base::Log().Debug(fmt::format("Worker #{} got import #{}", w, id));
                metrics::ImportStarted(id);
                auto start = std::chrono::steady_clock::now();
                job->Import();
                job->CleanUp();
                q.Done(id);
                std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                base::Log().Debug(fmt::format("Worker #{} complete #{} in {}", w, id,
                                              base::FormatDuration(took.count())));
            }
        }).detach();
    }
}

}  // namespace queue
