#pragma once
// The service's own instruments in the process-wide registry, and the one-line hooks that the
// HTTP layer, the queue, the pipeline and the error files call. Every label value comes from a
// fixed set: route patterns as registered, HTTP methods and status codes, import kinds and
// import statuses.
//
// Families (all prefixed importer_):
//   http_requests_total{route,method,status}        counter
//   http_request_duration_seconds{route,method}     histogram (request start to answer written)
//   imports_started_total{kind}                     counter (a worker took the job)
//   imports_ended_total{kind,status}                counter (done, failed, cancelled)
//   import_retries_total{kind}                      counter (cut runs queued again by a sweep)
//   import_rows_read_total{kind}                    counter (rows of finished row phases)
//   import_rows_rejected_total{kind}                counter (error and duplicate lines)
//   import_rows_merged_total{kind}                  counter (rows the merge inserted)
//   import_rows_per_second{kind}                    gauge (rows read per second, running imports)
//   queue_jobs{state}                               gauge (queued, running)
//   db_pool_connections{state}                      gauge (in_use, open)
//   db_pool_waits_total                             counter (acquires that had to wait)
//   error_file_bytes_total                          counter
//   build_info{version}, process_start_time_seconds gauges

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/registry.h"

namespace metrics {

// The process-wide registry holding the instruments above.
Registry& Process();

// Kind label of an import type code (0 contacts ... 4 number_lookup), "unknown" otherwise.
std::string_view KindName(int importType);
// Status label of a final import status (2 done, 3 failed, 4 cancelled), empty otherwise.
std::string_view StatusName(int status);

// HTTP: called on the serving thread, in this order, for every request.
void HttpBegin();                                   // before routing
void HttpRoute(std::string_view pattern);           // the route pattern whose handler runs
void HttpEnd(std::string_view method, int status);  // after the answer was written

// Imports, by import id (the kind is remembered from the record's creation).
void ImportCreated(int64_t importId, int importType);
void ImportStarted(int64_t importId);
// Any status update; a final status (2, 3, 4) counts the import as ended, once.
void ImportStatus(int64_t importId, int status);
void ImportRows(int64_t importId, int64_t read, int64_t rejected);
void ImportMerged(int64_t importId, int64_t merged);
// A sweep queued an import of this type again after its run was cut (database queue).
void ImportRetried(int importType);

// Rows read per second of one running import, for as long as the object lives.
class RowRate {
public:
    RowRate(int64_t importId, const std::atomic<uint64_t>& rowsRead);
    ~RowRate();
    RowRate(const RowRate&) = delete;
    RowRate& operator=(const RowRate&) = delete;

private:
    uint64_t token_ = 0;
};

void ErrorFileBytes(uint64_t n);

// Figures read from live objects at every scrape (collectors of the service).
void SetQueue(size_t queued, size_t running);
void SetPool(int inUse, int open, uint64_t waits);

}  // namespace metrics
