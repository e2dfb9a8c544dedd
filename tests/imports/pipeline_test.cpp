// The shared import pipeline run in-process on a probe kind against the real database, and its
// building blocks (number normalisation, duplicate keys, the line queue).
#include "imports/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/thread_priority.h"
#include "import_test_util.h"
#include "service/config.h"
#include "service/import_record.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using importtest::ReadRecord;
using importtest::RowsOf;
using sources::Row;

// ---------------------------------------------------------------------------------------------
// Building blocks

TEST(NormalizePhone, AddThenDigitsAfterTheCut) {
    struct Case {
        std::string cell;
        int64_t cut;
        std::string add;
        std::string want;
    } cases[] = {
        {"+1 (201) 555-0100", 0, "", "12015550100"},
        {"+12015550100", 1, "", "12015550100"},  // the cut drops the plus sign
        {"12015550100", 1, "", "2015550100"},    // the cut drops the first digit
        {"2015550100", 0, "1", "12015550100"},   // the add comes first
        {"2015550100", 0, "+", "+2015550100"},   // the add is copied whatever it holds
        {"12", 5, "", ""},                       // a cut beyond the cell leaves nothing
        {"12", 5, "44", "44"},
        {"n/a", 0, "", ""},
        {"٣٤٥123", 0, "", "123"},  // only ASCII digits count
    };
    std::string out = "left over";
    for (const auto& c : cases) {
        imports::NormalizePhone(c.cell, c.cut, c.add, out);
        EXPECT_EQ(out, c.want) << c.cell << " cut " << c.cut << " add " << c.add;
    }
}

// The worker looks ahead at a run's first rows, then one row further before each check; a row
// whose text check failed is looked at but never taken, and a row may be taken unseen. Whatever
// the order, Take gives the row's own normalised number.
TEST(PhoneAhead, TakeGivesEachRowItsOwnNumber) {
    imports::SeenKeys seen;
    imports::PhoneAhead ahead;
    auto row = [](uint64_t n) {
        imports::QueuedRow r;
        r.number = n;
        r.cells = {fmt::format("+1 (201) 555-{:04d}", n)};
        return r;
    };
    std::vector<imports::QueuedRow> rows;
    for (uint64_t n = 1; n <= 40; ++n) rows.push_back(row(n));
    const size_t skipped[] = {3, 11, 12, 13, 14};  // looked at, never taken
    std::string out;
    auto take = [&](size_t i) {
        if (std::find(std::begin(skipped), std::end(skipped), i) != std::end(skipped)) return;
        ahead.Take(rows[i], rows[i].cells[0], 0, "", out);
        EXPECT_EQ(out, fmt::format("1201555{:04d}", rows[i].number));
    };
    // Two runs of 20 rows, each looked at as the worker does.
    for (size_t from : {size_t{0}, size_t{20}}) {
        for (size_t i = 0; i < imports::kLookAheadRows; ++i)
            ahead.Look(seen, rows[from + i], rows[from + i].cells[0], 0, "");
        for (size_t i = from; i < from + 20; ++i) {
            if (i + imports::kLookAheadRows < from + 20)
                ahead.Look(seen, rows[i + imports::kLookAheadRows],
                           rows[i + imports::kLookAheadRows].cells[0], 0, "");
            take(i);
        }
    }
    // Never looked at; and the same cell with a cut, which Look did not see.
    imports::QueuedRow unseen = row(99);
    ahead.Take(unseen, unseen.cells[0], 0, "", out);
    EXPECT_EQ(out, "12015550099");
    ahead.Take(rows[0], rows[0].cells[0], 3, "7", out);
    EXPECT_EQ(out, "72015550001");
}
// InsertTaken is InsertPhoneKey of the taken number, whether Look read its key or Take had to
// normalise the row itself, for numbers kept as integers (zero and leading zeros included) and
// those kept as text.
TEST(PhoneAhead, InsertTakenAsInsertPhoneKey) {
    const std::string cells[] = {
        "1 201 555 0100",
        "12015550100",
        "0012015550100",
        "0",
        "00",
        "000000000000000000001",
        "99999999999999999999",
        "099999999999999999999",
        "",
        "x",
        "+7 (911) 000-11-22",
        "1",
    };
    for (const std::string_view add :
         {std::string_view(""), std::string_view("+"), std::string_view("-")}) {
        SCOPED_TRACE(add);
        imports::SeenKeys ahead;
        imports::SeenKeys plain;
        imports::PhoneAhead phones;
        uint64_t row = 0;
        // Every cell twice, looked at first or not (odd rows are taken unseen).
        for (int turn = 0; turn < 2; ++turn) {
            for (const std::string& cell : cells) {
                imports::QueuedRow r;
                r.number = ++row;
                r.cells = {cell};
                if (row % 2 == 0) phones.Look(ahead, r, cell, 0, add);
                const std::string number(phones.Take(r, cell, 0, add));
                std::string want;
                imports::NormalizePhone(cell, 0, add, want);
                EXPECT_EQ(number, want);
                EXPECT_EQ(phones.InsertTaken(ahead), plain.InsertPhoneKey(number))
                    << cell << " row " << row;
            }
        }
        EXPECT_EQ(ahead.Size(), plain.Size());
    }
}

TEST(PhoneKey, SameKeyExactlyForTheSameNumber) {
    struct Case {
        std::string first, second;
        bool same;
    } cases[] = {
        {"0012345678", "12345678", true},
        {"+12345678", "12345678", true},
        {"-12345678", "12345678", false},
        {"9223372036854775807", "09223372036854775807", true},
        // Beyond the 64-bit range: the text decides, leading zeros still do not.
        {"99999999999999999999", "99999999999999999998", false},
        {"99999999999999999999", "0099999999999999999999", true},
        {"9223372036854775808", "9223372036854775807", false},
        {"+x123", "+x123", true},
        {"+x123", "x123", false},
    };
    for (const auto& c : cases) {
        imports::SeenKeys seen;
        EXPECT_TRUE(seen.InsertPhoneKey(c.first)) << c.first;
        EXPECT_EQ(!seen.InsertPhoneKey(c.second), c.same) << c.first << " / " << c.second;
    }
}

TEST(PhoneKey, ParsesSignedDecimal64) {
    int64_t v = 0;
    EXPECT_TRUE(imports::ParsePhoneKey("-9223372036854775808", v));
    EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
    EXPECT_FALSE(imports::ParsePhoneKey("-9223372036854775809", v));
    EXPECT_FALSE(imports::ParsePhoneKey("+", v));
    EXPECT_FALSE(imports::ParsePhoneKey("1 2", v));
}

TEST(SeenKeys, EveryKeyIsNewExactlyOnceAcrossThreads) {
    imports::SeenKeys seen;
    constexpr int kThreads = 4;
    constexpr int64_t kKeys = 200000;
    std::atomic<int64_t> fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Every thread offers the same keys, the empty-slot marker and negatives included.
            for (int64_t k = 0; k < kKeys; ++k) {
                int64_t key =
                    k == 0 ? std::numeric_limits<int64_t>::min() : (k % 2 ? k : -k) * 7919;
                if (seen.Insert(key)) fresh.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh.load(), kKeys);
}

// Rows of `numbers`, each with its number as its one cell.
std::vector<imports::QueuedRow> Numbered(std::initializer_list<uint64_t> numbers) {
    std::vector<imports::QueuedRow> out;
    for (uint64_t n : numbers) out.push_back({n, {std::to_string(n)}});
    return out;
}

// A run longer than the room left goes in piece by piece as room frees up, in order; a run that
// finds the queue full gives up when stopped and leaves what already went in.
TEST(LineQueue, RunsGoInInOrderAsRoomFreesAndGiveUpWhenStopped) {
    imports::LineQueue q(2);
    std::atomic<bool> stop{false};
    std::function<bool()> stopped = [&] { return stop.load(); };
    std::vector<imports::QueuedRow> first = Numbered({1, 2, 3, 4, 5});
    bool pushed = false;
    std::thread pusher([&] { pushed = q.PushRun(first, 4, stopped); });
    std::vector<uint64_t> got;
    imports::QueuedRow out;
    while (got.size() < 4) {
        if (q.Pop(out, std::chrono::milliseconds(10))) {
            EXPECT_EQ(out.cells, Row{std::to_string(out.number)});
            got.push_back(out.number);
        }
    }
    pusher.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3, 4}));  // the fifth was not asked for
    EXPECT_EQ(q.size(), 0u);

    std::vector<imports::QueuedRow> second = Numbered({6, 7, 8});
    std::atomic<bool> returned{false};
    std::thread full([&] {
        pushed = q.PushRun(second, second.size(), stopped);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());  // two went in; still waiting for room for the third
    stop = true;
    q.WakeAll();
    full.join();
    EXPECT_FALSE(pushed);
    ASSERT_TRUE(q.Pop(out, std::chrono::milliseconds(0)));
    EXPECT_EQ(out.number, 6u);
    ASSERT_TRUE(q.Pop(out, std::chrono::milliseconds(0)));
    EXPECT_EQ(out.number, 7u);
    EXPECT_FALSE(q.Pop(out, std::chrono::milliseconds(0)));
}

// A run is the oldest records in order, no more than asked for, and wraps around the end of the
// ring; a taken run frees its slots for the reading loop at once.
TEST(LineQueue, RunsTakeTheOldestRecordsInOrderAcrossTheRingsEnd) {
    imports::LineQueue q(5);
    const std::function<bool()> never = [] { return false; };
    uint64_t next = 1;
    const auto push = [&](size_t n) {
        std::vector<imports::QueuedRow> in;
        for (size_t i = 0; i < n; ++i, ++next) in.push_back({next, {std::to_string(next)}});
        ASSERT_TRUE(q.PushRun(in, n, never));
    };
    const auto take = [&](size_t max) {
        std::vector<imports::QueuedRow> run(max);
        std::vector<uint64_t> numbers;
        const size_t n = q.PopRun(run, std::chrono::milliseconds(0));
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(run[i].cells, Row{std::to_string(run[i].number)});
            numbers.push_back(run[i].number);
        }
        return numbers;
    };
    push(4);
    EXPECT_EQ(take(3), (std::vector<uint64_t>{1, 2, 3}));
    push(4);  // slots 4, 0, 1, 2 of the ring: records 5 to 8 wrap around its end
    EXPECT_EQ(q.size(), 5u);
    EXPECT_EQ(take(10), (std::vector<uint64_t>{4, 5, 6, 7, 8}));
    EXPECT_EQ(take(10), std::vector<uint64_t>{});
    push(5);  // the whole ring is free again
    EXPECT_EQ(take(1), std::vector<uint64_t>{9});
    EXPECT_EQ(take(4), (std::vector<uint64_t>{10, 11, 12, 13}));
}

// The numbers of a lent run, each checked against its cell (a slot filled again while lent
// would show another row's text).
std::vector<uint64_t> LentNumbers(const imports::LentRun& run) {
    std::vector<uint64_t> numbers;
    for (size_t i = 0; i < run.n; ++i) {
        EXPECT_EQ(run.rows[i].cells, Row{std::to_string(run.rows[i].number)});
        numbers.push_back(run.rows[i].number);
    }
    return numbers;
}

// A lent run is read in the queue's own slots and ends at the ring's end; its slots stay taken
// until it is handed back and every run lent before it is back too, whatever the order; records
// swapped out behind a lent run free their slots only with it.
TEST(LineQueue, LentRunsKeepTheirSlotsUntilEveryOlderRunIsBack) {
    imports::LineQueue q(6);
    // Stops at once when the queue is full: true only when the whole run went in.
    const std::function<bool()> noWait = [] { return true; };
    uint64_t next = 1;
    const auto push = [&](size_t n) {
        std::vector<imports::QueuedRow> in;
        for (size_t i = 0; i < n; ++i) in.push_back({next + i, {std::to_string(next + i)}});
        const bool all = q.PushRun(in, n, noWait);
        if (all) next += n;
        return all;
    };
    ASSERT_TRUE(push(5));
    imports::LentRun a;
    imports::LentRun b;
    ASSERT_EQ(q.Lend(a, 2, std::chrono::milliseconds(0)), 2u);
    ASSERT_EQ(q.Lend(b, 2, std::chrono::milliseconds(0)), 2u);
    EXPECT_EQ(LentNumbers(a), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(LentNumbers(b), (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(q.size(), 1u);  // lent records are not waiting any more
    ASSERT_TRUE(push(1));     // the sixth slot; lent slots are not free
    EXPECT_FALSE(push(1));

    q.Return(b);  // handed back before the older run: nothing is free yet
    EXPECT_EQ(b.n, 0u);
    EXPECT_FALSE(push(1));
    EXPECT_EQ(LentNumbers(a), (std::vector<uint64_t>{1, 2}));
    q.Return(b);  // an empty run: nothing happens
    EXPECT_FALSE(push(1));

    q.Return(a);  // now both runs' slots are free
    ASSERT_TRUE(push(4));
    EXPECT_FALSE(push(1));
    EXPECT_EQ(q.size(), 6u);

    // Records 5 and 6 lie in the ring's last two slots: a run stops there, the next one (which
    // hands the first back) goes on at its start.
    ASSERT_EQ(q.Lend(a, 10, std::chrono::milliseconds(0)), 2u);
    EXPECT_EQ(LentNumbers(a), (std::vector<uint64_t>{5, 6}));
    ASSERT_EQ(q.Lend(a, 1, std::chrono::milliseconds(0)), 1u);
    EXPECT_EQ(LentNumbers(a), std::vector<uint64_t>{7});
    ASSERT_TRUE(push(2));  // the slots of 5 and 6
    EXPECT_FALSE(push(1));

    // Swapped out behind the lent record 7: records 8 and 9 free their slots only with it.
    std::vector<imports::QueuedRow> out(2);
    ASSERT_EQ(q.PopRun(out, std::chrono::milliseconds(0)), 2u);
    EXPECT_EQ(out[0].number, 8u);
    EXPECT_EQ(out[1].number, 9u);
    EXPECT_FALSE(push(1));
    ASSERT_EQ(q.Lend(b, 1, std::chrono::milliseconds(0)), 1u);
    EXPECT_EQ(LentNumbers(b), std::vector<uint64_t>{10});
    q.Return(a);
    ASSERT_TRUE(push(3));  // 7, 8 and 9 were free; 10 is still lent
    EXPECT_FALSE(push(1));
    ASSERT_EQ(q.Lend(b, 10, std::chrono::milliseconds(0)), 2u);  // hands 10 back
    EXPECT_EQ(LentNumbers(b), (std::vector<uint64_t>{11, 12}));
    ASSERT_TRUE(push(1));
    EXPECT_FALSE(push(1));
    EXPECT_EQ(q.size(), 4u);  // 13, 14, 15 and 16
    q.Return(b);
    imports::QueuedRow one;
    for (uint64_t n = 13; n <= 16; ++n) {
        ASSERT_TRUE(q.Pop(one, std::chrono::milliseconds(0)));
        EXPECT_EQ(one.number, n);
        EXPECT_EQ(one.cells, Row{std::to_string(n)});
    }
    EXPECT_FALSE(q.Pop(one, std::chrono::milliseconds(0)));
    ASSERT_TRUE(push(6));  // the whole ring is free again
}

// The reading loop fills reserved slots in place: only what it commits becomes records, in
// order; a reservation needs that many free slots before the ring's end, and lent slots are
// not free.
TEST(LineQueue, ReservedSlotsBecomeRecordsOnlyAsFarAsCommitted) {
    imports::LineQueue q(5);
    const std::function<bool()> never = [] { return false; };
    const auto fill = [](imports::QueuedRow* slots, std::initializer_list<uint64_t> numbers) {
        for (uint64_t n : numbers) {
            slots->number = n;
            slots->cells = {std::to_string(n)};
            ++slots;
        }
    };
    imports::QueuedRow* slots = q.Reserve(3);
    ASSERT_NE(slots, nullptr);
    fill(slots, {1, 2, 99});
    q.Commit(2);  // the third slot stays free
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.Reserve(4), nullptr);  // three are free
    EXPECT_EQ(q.Reserve(0), nullptr);
    slots = q.Reserve(3);
    ASSERT_NE(slots, nullptr);
    fill(slots, {3, 4, 5});
    q.Commit(3);
    EXPECT_EQ(q.size(), 5u);
    EXPECT_EQ(q.Reserve(1), nullptr);  // full

    imports::LentRun run;
    ASSERT_EQ(q.Lend(run, 10, std::chrono::milliseconds(0)), 5u);
    EXPECT_EQ(LentNumbers(run), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(q.Reserve(1), nullptr);  // lent, not free
    q.Return(run);

    // Three records in and out: the next free slots are the last two and then the first three.
    std::vector<imports::QueuedRow> in = Numbered({6, 7, 8});
    ASSERT_TRUE(q.PushRun(in, in.size(), never));
    std::vector<imports::QueuedRow> out(3);
    ASSERT_EQ(q.PopRun(out, std::chrono::milliseconds(0)), 3u);
    EXPECT_EQ(q.Reserve(3), nullptr);  // two before the ring's end
    slots = q.Reserve(2);
    ASSERT_NE(slots, nullptr);
    fill(slots, {9, 10});
    q.Commit(5);  // no more than the reservation held
    EXPECT_EQ(q.size(), 2u);
    in = Numbered({11, 12, 13});
    ASSERT_TRUE(q.PushRun(in, in.size(), never));
    out.resize(10);
    ASSERT_EQ(q.PopRun(out, std::chrono::milliseconds(0)), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i].number, 9 + i);
        EXPECT_EQ(out[i].cells, Row{std::to_string(9 + i)});
    }
}

// Several workers borrowing runs of their own sizes from a small queue while the reading loop
// fills slots in place or waits for room: every record is read exactly once, with its own row,
// each worker's in order.
TEST(LineQueue, WorkersLendingRunsReadEveryRecordOnceWithItsOwnRow) {
    for (const size_t capacity : {size_t{7}, size_t{64}, size_t{1000}}) {
        SCOPED_TRACE(capacity);
        imports::LineQueue q(capacity);
        constexpr uint64_t kRecords = 20000;
        std::atomic<bool> done{false};
        const std::function<bool()> never = [] { return false; };
        std::thread reader([&] {
            // As the reading loop does: runs filled in reserved slots where there is room, else
            // in a spare run pushed in.
            std::vector<imports::QueuedRow> spare(13);
            for (uint64_t n = 1; n <= kRecords;) {
                imports::QueuedRow* slots = q.Reserve(spare.size());
                imports::QueuedRow* run = slots ? slots : spare.data();
                size_t held = 0;
                for (; held < spare.size() && n <= kRecords; ++held, ++n) {
                    run[held].number = n;
                    run[held].cells = {std::to_string(n), "x"};
                }
                if (slots) {
                    q.Commit(held);
                } else {
                    ASSERT_TRUE(q.PushRun(spare, held, never));
                }
            }
            done = true;
            q.WakeAll();
        });
        std::vector<std::vector<uint64_t>> seen(3);
        std::vector<std::thread> workers;
        for (size_t w = 0; w < seen.size(); ++w) {
            workers.emplace_back([&, w] {
                imports::LentRun run;
                const size_t max = 1 + 5 * w;  // 1, 6 and 11
                for (;;) {
                    const bool end = done.load();
                    if (q.Lend(run, max, std::chrono::milliseconds(end ? 0 : 5)) == 0) {
                        if (end) break;
                        continue;
                    }
                    for (size_t i = 0; i < run.n; ++i) {
                        const imports::QueuedRow& rec = run.rows[i];
                        EXPECT_EQ(rec.cells, (Row{std::to_string(rec.number), "x"}));
                        seen[w].push_back(rec.number);
                    }
                }
                q.Return(run);
            });
        }
        reader.join();
        for (auto& t : workers) t.join();
        std::vector<uint64_t> all;
        for (const auto& numbers : seen) {
            EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
            all.insert(all.end(), numbers.begin(), numbers.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), kRecords);
        for (uint64_t i = 0; i < kRecords; ++i) ASSERT_EQ(all[i], i + 1);
        EXPECT_EQ(q.size(), 0u);
    }
}

// A queue handed back to the shelf comes back empty to the next job with its row buffers, but
// only within the shelf's bounds: a buffer past the size of one row, buffers past the total,
// queues past the count kept and queues of another size are freed.
TEST(LineQueueShelf, KeepsQueuesAndTheirBuffersWithinItsBounds) {
    imports::LineQueueShelf shelf(
        {.capacity = 4, .keep = 1, .row_bytes = 1000, .total_bytes = 1000});
    const std::function<bool()> never = [] { return false; };
    std::unique_ptr<imports::LineQueue> q = shelf.Take();
    imports::LineQueue* const kept = q.get();
    ASSERT_EQ(q->capacity(), 4u);
    std::vector<imports::QueuedRow> in(3);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i].number = i + 1;
        in[i].cells.Text().reserve(i == 1 ? 5000 : 600);
        in[i].cells.Text() = "x";
        in[i].cells.AddCell(0, 1);
    }
    ASSERT_TRUE(q->PushRun(in, in.size(), never));  // left in the queue, as by a stopped job
    shelf.Put(std::move(q));
    shelf.Put(std::make_unique<imports::LineQueue>(4));  // one is kept already
    shelf.Put(std::make_unique<imports::LineQueue>(7));  // not the shelf's size

    q = shelf.Take();
    EXPECT_EQ(q.get(), kept);
    EXPECT_EQ(q->size(), 0u);
    std::unique_ptr<imports::LineQueue> other = shelf.Take();
    EXPECT_NE(other.get(), kept);
    EXPECT_EQ(other->capacity(), 4u);

    // Pushing swaps each record's buffers for its slot's: what the slots kept comes out.
    std::vector<imports::QueuedRow> fresh(4);
    for (size_t i = 0; i < fresh.size(); ++i) {
        fresh[i].number = 10 + i;
        fresh[i].cells = {std::to_string(10 + i)};
    }
    ASSERT_TRUE(q->PushRun(fresh, fresh.size(), never));
    EXPECT_GE(fresh[0].cells.Text().capacity(), 600u);  // kept, emptied
    EXPECT_TRUE(fresh[0].cells.Text().empty());
    EXPECT_TRUE(fresh[0].cells.empty());
    EXPECT_LT(fresh[1].cells.Text().capacity(), 600u);  // larger than a row may keep
    EXPECT_LT(fresh[2].cells.Text().capacity(), 600u);  // past the total
    std::vector<imports::QueuedRow> out(8);
    ASSERT_EQ(q->PopRun(out, std::chrono::milliseconds(0)), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].number, 10 + i);
        EXPECT_EQ(out[i].cells, Row{std::to_string(10 + i)});
    }
}

// ---------------------------------------------------------------------------------------------
// The pipeline on a probe kind

// Accepts every row and copies its first cell; "boom" in the first cell is a fault of the
// row worker. The staging table has one integer column; batches reach it only when `realCopy`
// is set, else they are only counted (Copy, the pipeline's copy step). `job` is the job that
// runs it.
constexpr imports::StagingColumn kProbeColumns[] = {{"v", "integer NOT NULL"}};
constexpr imports::StagingTable kProbeStaging{service::kImportStopList, kProbeColumns};

struct ProbePlan {};

class ProbeImporter final : public imports::Kind<ProbePlan> {
public:
    queue::Job job{queue::JobInput{}, nullptr};
    int64_t ImportId() const { return job.import_id(); }

    bool realCopy = false;
    bool failPrepare = false;
    bool throwInPrepare = false;
    // The merge leaves a deferred foreign key broken: its transaction fails at COMMIT, after the
    // final record was written in it.
    bool failAtCommit = false;

    mutable std::mutex mtx;
    mutable std::vector<size_t> copies;  // rows per batch copy
    mutable int merges = 0;
    mutable int followUps = 0;
    // With realCopy, what the staging table held at the merge: rows, distinct values, their sum.
    mutable std::vector<int64_t> staged;
    mutable std::atomic<int> checks{0};
    // The nice values of the threads that prepared the job and checked its rows.
    mutable std::atomic<int> prepareNice{-100};
    mutable std::atomic<int> checkNiceLeast{100};
    mutable std::atomic<int> checkNiceMost{-100};

    std::string Table() const { return kProbeStaging.Name(ImportId()); }

    imports::KindInfo Info() const override {
        return {.staging = &kProbeStaging, .error_header = "Line #,Value,Error"};
    }
    base::Result<ProbePlan> Prepare(imports::JobContext&) const override {
        prepareNice = base::ThreadNice();
        if (throwInPrepare) throw std::runtime_error("prepare blew up");
        if (failPrepare) return base::Error("cannot prepare");
        return ProbePlan{};
    }
    class Worker final : public imports::RowWorker {
    public:
        Worker(const ProbeImporter& job, imports::JobContext& ctx) : job_(job), ctx_(ctx) {}
        imports::RowVerdict Check(const imports::QueuedRow& line, std::string& batch,
                                  imports::RowError& err) override {
            if (job_.checks.fetch_add(1) % 1000 == 0) {
                const int nice = base::ThreadNice();
                int least = job_.checkNiceLeast.load();
                while (nice < least && !job_.checkNiceLeast.compare_exchange_weak(least, nice)) {
                }
                int most = job_.checkNiceMost.load();
                while (nice > most && !job_.checkNiceMost.compare_exchange_weak(most, nice)) {
                }
            }
            std::string_view v = imports::Cell(line.cells, 0);
            if (v == "boom") {
                // Fail only once the reading loop waits for room in a full line queue.
                while (ctx_.counters.total.load() < line.number + imports::kLineQueueSize + 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                throw std::runtime_error("boom at line " + std::to_string(line.number));
            }
            if (v == "bad") {
                err.value = std::string(v);
                err.message = "bad value";
                batch += "this must not reach the batch";
                return imports::RowVerdict::kRejected;
            }
            db::AppendCopyField(batch, v);
            batch += '\n';
            return imports::RowVerdict::kAccepted;
        }

    private:
        const ProbeImporter& job_;
        imports::JobContext& ctx_;
    };
    std::unique_ptr<imports::RowWorker> NewRowWorker(imports::JobContext& ctx,
                                                     const ProbePlan&) const override {
        return std::make_unique<Worker>(*this, ctx);
    }
    base::Error Copy(db::Pool& db, std::string_view sql, std::string_view data,
                     const base::Logger& log) const {
        size_t rows = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
        {
            std::lock_guard lk(mtx);
            copies.push_back(rows);
        }
        if (data.find("this must not") != std::string_view::npos)
            return base::Error("a rejected row reached the batch");
        return realCopy ? imports::CopyToStaging(db, sql, data, log) : base::Error();
    }
    base::Result<imports::Merged> Merge(imports::JobContext& ctx, db::Pool& tx, const ProbePlan&,
                                        const service::ImportCounts& counts) const override {
        ++merges;
        if (realCopy) {
            auto r = tx.QueryRow("select count(*), count(distinct v), coalesce(sum(v), 0) from " +
                                 Table());
            if (r.ok()) staged = {r->Int(0, 0), r->Int(0, 1), r->Int(0, 2)};
        }
        if (failAtCommit) {
            for (const char* sql :
                 {"create temp table probe_parent (id integer primary key)",
                  "create temp table probe_child (id integer references probe_parent "
                  "deferrable initially deferred)",
                  "insert into probe_child values (1)"}) {
                if (auto r = tx.Exec(sql); !r.ok()) return r.error();
            }
        }
        imports::Merged out{.counts = counts};
        out.counts.inserted = static_cast<int64_t>(ctx.counters.prepared.load());
        out.follow_up = [this](imports::JobContext&) { ++followUps; };
        return out;
    }
};

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        SetWorkers(2);
    }
    void SetWorkers(int n) {
        service::Config c = service::DefaultConfig();
        c.IMPORT_ERRORS_DIR = errorsDir_.path();
        c.IMPORT_UPLOAD_DIR = errorsDir_.path();
        service::SetConfig(c);
        workers_ = n;
    }
    std::shared_ptr<ProbeImporter> NewJob(std::shared_ptr<sources::RowSource> reader) {
        auto job = std::make_shared<ProbeImporter>();
        auto id = service::CreateImport(*testsupport::TestPool(), 1, service::kImportStopList, 0,
                                        std::nullopt);
        EXPECT_TRUE(id.ok());
        job->job.input().import_id = id.ok() ? *id : 0;
        job->job.input().user_id = 1;
        job->job.input().reader = std::move(reader);
        return job;
    }
    void Run(ProbeImporter& job, int nice = 0) {
        imports::RunPipeline(
            job.job, job,
            {.db = *testsupport::TestPool(),
             .workers = workers_,
             .errors_dir = errorsDir_.path(),
             .nice = nice,
             // The service's default IMPORT_STATUS_RETRY: a write cut by a lost connection is
             // tried again.
             .status_retry = {std::chrono::seconds(60)},
             .copy = [&job](db::Pool& db, std::string_view sql, std::string_view data,
                            const base::Logger& log) { return job.Copy(db, sql, data, log); }});
    }
    std::string ErrorFile(int64_t id) {
        std::ifstream in(imports::ErrorFilePath(errorsDir_.path(), id));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testsupport::TempDir errorsDir_;
    int workers_ = 2;
};

TEST_F(PipelineTest, OneWorkerCopiesFullBatchesWhileReadingAndTheRestAtTheEnd) {
    SetWorkers(1);
    auto job = NewJob(std::make_shared<importtest::GeneratedRows>([](uint64_t i, Row& row) {
        if (i >= 250000) return false;
        row = {std::to_string(i)};
        return true;
    }));
    Run(*job);
    EXPECT_EQ(job->copies, (std::vector<size_t>{100000, 100000, 50000}));
    auto rec = ReadRecord(job->ImportId());
    EXPECT_EQ(rec.status, service::kStatusDone);
    EXPECT_EQ(rec.total, 250000);
    EXPECT_EQ(rec.inserted, 250000);
    EXPECT_FALSE(importtest::TableExists(job->Table()));
}

// Import work yields the processors to requests: the job's own thread (preparation and the
// reading loop) and its row workers run at the job's nice value, and the import worker that
// called the pipeline keeps its own priority once the job has ended (raising it back would need
// privilege, so it must never have been lowered).
TEST_F(PipelineTest, ImportThreadsRunLoweredAndTheCallerKeepsItsPriority) {
    for (const int nice : {0, 7, base::kMaxNice}) {
        SCOPED_TRACE(nice);
        std::thread worker([&] {
            const int own = base::ThreadNice();
            const int want = std::max(own, nice);
            std::atomic<int> readNice{-100};
            auto job = NewJob(
                std::make_shared<importtest::GeneratedRows>([&readNice](uint64_t i, Row& row) {
                    if (i == 0) readNice = base::ThreadNice();
                    if (i >= 5000) return false;
                    row = {std::to_string(i)};
                    return true;
                }));
            Run(*job, nice);
            EXPECT_EQ(ReadRecord(job->ImportId()).status, service::kStatusDone);
            EXPECT_EQ(job->prepareNice.load(), want);
            EXPECT_EQ(readNice.load(), want);
            EXPECT_EQ(job->checkNiceLeast.load(), want);
            EXPECT_EQ(job->checkNiceMost.load(), want);
            EXPECT_EQ(base::ThreadNice(), own);
        });
        worker.join();
    }
}

// Two workers taking runs of rows: every row is checked once and every accepted one is staged
// once, rejected rows leave nothing behind, and nothing is lost at the end of the rows or where a
// run straddles a full batch.
TEST_F(PipelineTest, TwoWorkersStageEveryAcceptedRowExactlyOnce) {
    for (const int64_t rows : {1, 999, 1001, 123457}) {
        auto job = NewJob(std::make_shared<importtest::GeneratedRows>([rows](uint64_t i, Row& row) {
            if (static_cast<int64_t>(i) >= rows) return false;
            row = {i % 7 == 3 ? "bad" : std::to_string(i + 1)};
            return true;
        }));
        job->realCopy = true;
        Run(*job);
        int64_t accepted = 0, sum = 0;
        for (int64_t i = 0; i < rows; ++i) {
            if (i % 7 == 3) continue;
            ++accepted;
            sum += i + 1;
        }
        SCOPED_TRACE(rows);
        EXPECT_EQ(job->checks.load(), rows);
        EXPECT_EQ(job->staged, (std::vector<int64_t>{accepted, accepted, sum}));
        auto rec = ReadRecord(job->ImportId());
        EXPECT_EQ(rec.status, service::kStatusDone);
        EXPECT_EQ(rec.total, rows);
        EXPECT_EQ(rec.errors, rows - accepted);
        EXPECT_EQ(rec.inserted, accepted);
    }
}

TEST_F(PipelineTest, SkipEmptyRowsUndecodableAndNulRowsAreCountedWithTheirOwnLines) {
    importtest::GeneratedRows* raw = nullptr;
    auto job = NewJob(RowsOf(
        {
            {"header"},         // 1: skipped
            {"1"},              // 2
            {"", ""},           // 3: empty, skipped
            {},                 // 4: empty, skipped
            {"2", "\xff\xfe"},  // 5: not UTF-8 in any cell
            {std::string("3\0"
                         "4",
                         3)},  // 6: NUL byte
            {"bad"},           // 7: rejected by the kind
            {" "},             // 8: a space is not empty
        },
        &raw));
    job->job.input().skip = 1;
    Run(*job);
    auto rec = ReadRecord(job->ImportId());
    EXPECT_EQ(rec.total, 8);
    EXPECT_EQ(rec.skipped, 3);
    EXPECT_EQ(rec.errors, 3);
    EXPECT_EQ(job->checks.load(), 3);  // rows 2, 7 and 8 reach the kind
    EXPECT_EQ(rec.inserted, 2);
    EXPECT_EQ(rec.status, service::kStatusDone);
    std::string file = ErrorFile(job->ImportId());
    EXPECT_EQ(file.rfind("Line #,Value,Error\n", 0), 0u) << file;
    EXPECT_NE(file.find("\n5,,unable to decode line as UTF-8\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n6,,line holds a NUL character\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n7,bad,bad value\n"), std::string::npos) << file;
    EXPECT_EQ(rec.lastErrors.size(), 3u);
    EXPECT_EQ(raw->closed, 1);
}

// Rows a source could not deliver: each is one error line with the source's text where it is
// not skipped, its cells never reach the kind, and reading goes on after it.
class DropsSomeRows final : public sources::RowSource {
public:
    explicit DropsSomeRows(std::vector<Row> rows) : rows_(std::move(rows)) {}
    bool Next(Row& row) override {
        if (i_ >= rows_.size()) return false;
        dropped_ = rows_[i_] == Row{"DROP"};
        if (dropped_)
            row.clear();
        else
            row = rows_[i_];
        ++i_;
        return true;
    }
    base::Error RowError() const override {
        return dropped_ ? base::Error("line too long") : base::Error();
    }

private:
    std::vector<Row> rows_;
    size_t i_ = 0;
    bool dropped_ = false;
};

TEST_F(PipelineTest, RowsTheSourceDroppedAreErrorLinesAndReadingGoesOn) {
    auto job = NewJob(std::make_shared<DropsSomeRows>(std::vector<Row>{
        {"DROP"},  // 1: within the skip, counted as skipped
        {"1"},     // 2
        {"DROP"},  // 3: one error line
        {"DROP"},  // 4: one error line
        {"2"},     // 5
        {},        // 6: empty, skipped
    }));
    job->job.input().skip = 1;
    Run(*job);
    auto rec = ReadRecord(job->ImportId());
    EXPECT_EQ(rec.status, service::kStatusDone);
    EXPECT_EQ(rec.total, 6);
    EXPECT_EQ(rec.skipped, 2);
    EXPECT_EQ(rec.errors, 2);
    EXPECT_EQ(rec.inserted, 2);
    EXPECT_EQ(job->checks.load(), 2);  // rows 2 and 5 reach the kind
    const std::string file = ErrorFile(job->ImportId());
    EXPECT_NE(file.find("\n3,,line too long\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n4,,line too long\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("\n1,"), std::string::npos) << file;
}

TEST_F(PipelineTest, AFaultInARowWorkerFailsTheJobWithItsText) {
    // More rows than the line queue holds and one worker: the reading loop must give up its
    // wait for room once the only worker has died.
    SetWorkers(1);
    auto job = NewJob(std::make_shared<importtest::GeneratedRows>([](uint64_t i, Row& row) {
        if (i >= 3 * imports::kLineQueueSize) return false;
        row = {i == 10 ? "boom" : std::to_string(i)};
        return true;
    }));
    Run(*job);
    auto rec = ReadRecord(job->ImportId());
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_EQ(rec.error.value_or(""), "boom at line 11");
    EXPECT_EQ(job->merges, 0);
    EXPECT_TRUE(job->copies.empty());  // the dead worker's partial batch is not copied
    EXPECT_FALSE(importtest::TableExists(job->Table()));
    // Rows 12 to 100011 filled the queue; the reading loop, holding the rest of its run of
    // rows (up to the next multiple of the run length), waited for room.
    const size_t run = imports::kReaderRunRows;
    EXPECT_EQ(rec.total,
              static_cast<int64_t>((11 + imports::kLineQueueSize + run - 1) / run * run));
}

TEST_F(PipelineTest, ABatchTheDatabaseRefusesFailsTheJobWithTheCopyError) {
    SetWorkers(1);
    auto job = NewJob(RowsOf({{"1"}, {"2"}, {"not a number"}, {"4"}}));
    job->realCopy = true;
    Run(*job);
    auto rec = ReadRecord(job->ImportId());
    EXPECT_EQ(rec.status, service::kStatusFailed);
    EXPECT_NE(rec.error.value_or("").find("invalid input syntax for type integer"),
              std::string::npos)
        << rec.error.value_or("(null)");
    EXPECT_EQ(job->merges, 0);
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_FALSE(importtest::TableExists(job->Table()));
}

// A trigger parks the final counters statement (the one that sets rows_inserted) of one import
// on an advisory lock the test holds, so the job stops between its status and counters
// statements for as long as the test wants.
class FinalCountersHold {
public:
    static constexpr int kLockSpace = 7321;
    explicit FinalCountersHold(int64_t importId) : id_(importId) {
        testsupport::MustExec(
            "create or replace function probe_hold_final_counters() returns trigger language "
            "plpgsql as $$ begin perform pg_advisory_xact_lock_shared(7321, new.import_id::int); "
            "return new; end $$");
        testsupport::MustExec(
            "create trigger probe_hold_final_counters before update of rows_inserted on "
            "import_service for each row when (old.rows_inserted is distinct from "
            "new.rows_inserted) execute function probe_hold_final_counters()");
        auto c = db::Connection::Open(testsupport::TestConninfo());
        if (!c.ok()) {
            ADD_FAILURE() << c.error().text();
            return;
        }
        holder_ = std::move(c).value();
        auto r =
            holder_->Exec("select pg_advisory_lock($1, $2::int)", {db::P(kLockSpace), db::P(id_)});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    }
    ~FinalCountersHold() {
        Release();
        testsupport::MustExec("drop trigger if exists probe_hold_final_counters on import_service");
        testsupport::MustExec("drop function if exists probe_hold_final_counters()");
    }
    FinalCountersHold(const FinalCountersHold&) = delete;
    FinalCountersHold& operator=(const FinalCountersHold&) = delete;

    void Release() { holder_.reset(); }

    // The backend whose counters statement waits on the hold, 0 while there is none.
    static int64_t WaitingBackend() {
        auto r = testsupport::MustExec(
            "select coalesce(max(pid), 0) from pg_stat_activity where datname = "
            "current_database() and wait_event_type = 'Lock' and wait_event = 'advisory' and "
            "query like 'update import_service set rows_total%'");
        return r.size() == 1 ? r.Int(0, 0) : 0;
    }
    // Waits for a waiting backend other than `other` (two minutes guard against a hang).
    static int64_t WaitForBackend(int64_t other) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            const int64_t pid = WaitingBackend();
            if (pid != 0 && pid != other) return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the final counters statement never waited";
        return 0;
    }

private:
    int64_t id_;
    std::unique_ptr<db::Connection> holder_;
};

// A reader polling the record never sees the final status beside counters other than the final
// ones, also when the connection of the final write is lost between its two statements.
TEST_F(PipelineTest, FinalStatusAndFinalCountersBecomeVisibleTogether) {
    const std::vector<Row> rows = {{"1"}, {"2"}, {"bad"}, {"4"}};
    for (const bool terminate : {false, true}) {
        SCOPED_TRACE(terminate ? "connection terminated between the statements" : "undisturbed");
        auto job = NewJob(RowsOf(rows));
        const int64_t id = job->ImportId();
        FinalCountersHold hold(id);

        std::atomic<bool> ended{false};
        std::atomic<int> torn{0};  // reads of status 2 with other counters
        std::atomic<int> reads{0};
        std::thread poller([&] {
            auto c = db::Connection::Open(testsupport::TestConninfo());
            if (!c.ok()) return;
            for (bool last = false; !last;) {
                last = ended.load();  // one more read after the job has ended
                auto r = (*c)->QueryRow(
                    "select import_status, rows_total, rows_error, rows_inserted from "
                    "import_service where import_id = $1",
                    {db::P(id)});
                if (!r.ok()) continue;
                reads.fetch_add(1);
                if (r->Int(0, 0) == service::kStatusDone &&
                    (r->Int(0, 1) != 4 || r->Int(0, 2) != 1 || r->Int(0, 3) != 3))
                    torn.fetch_add(1);
            }
        });
        std::thread runner([&] {
            Run(*job);
            ended = true;
        });

        int64_t pid = FinalCountersHold::WaitForBackend(0);
        auto parked = ReadRecord(id);
        EXPECT_EQ(parked.status, service::kStatusRunning);
        EXPECT_EQ(parked.total, 4);
        EXPECT_EQ(parked.inserted, 0);
        if (terminate && pid != 0) {
            testsupport::MustExec("select pg_terminate_backend($1)", {db::P(pid)});
            // The whole write is tried again on a new connection and parks once more.
            pid = FinalCountersHold::WaitForBackend(pid);
            EXPECT_EQ(ReadRecord(id).status, service::kStatusRunning);
        }
        hold.Release();
        runner.join();
        poller.join();

        auto rec = ReadRecord(id);
        EXPECT_EQ(rec.status, service::kStatusDone);
        EXPECT_EQ(rec.total, 4);
        EXPECT_EQ(rec.errors, 1);
        EXPECT_EQ(rec.inserted, 3);
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(torn.load(), 0);
    }
}

// The final record joins the merge's transaction: a merge whose COMMIT fails leaves no status 2
// behind, only the failure, and its follow-up does not run; an undisturbed one runs it once.
TEST_F(PipelineTest, TheFinalRecordCommitsOrFailsWithTheMerge) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "commit fails" : "commit succeeds");
        auto job = NewJob(RowsOf({{"1"}, {"2"}}));
        job->realCopy = true;
        job->failAtCommit = fail;
        Run(*job);
        auto rec = ReadRecord(job->ImportId());
        EXPECT_EQ(job->merges, 1);
        EXPECT_FALSE(importtest::TableExists(job->Table()));
        if (fail) {
            EXPECT_EQ(rec.status, service::kStatusFailed);
            EXPECT_NE(rec.error.value_or("").find("violates foreign key constraint"),
                      std::string::npos)
                << rec.error.value_or("(null)");
            EXPECT_EQ(rec.inserted, 0);
            EXPECT_EQ(job->followUps, 0);
        } else {
            EXPECT_EQ(rec.status, service::kStatusDone);
            EXPECT_EQ(rec.inserted, 2);
            EXPECT_EQ(job->followUps, 1);
        }
    }
}

TEST_F(PipelineTest, OutcomesWithoutRowWork) {
    struct Case {
        std::string name;
        std::vector<Row> rows;
        std::function<void(ProbeImporter&)> setup;
        int status;
        std::optional<std::string> error;
        bool readsRows;
    } cases[] = {
        {"cancelled while queued",
         {{"1"}},
         [](ProbeImporter& j) { j.job.Cancel(); },
         service::kStatusCancelled,
         std::nullopt,
         false},
        {"preparation fails",
         {{"1"}},
         [](ProbeImporter& j) { j.failPrepare = true; },
         service::kStatusFailed,
         "cannot prepare",
         false},
        {"preparation throws",
         {{"1"}},
         [](ProbeImporter& j) { j.throwInPrepare = true; },
         service::kStatusFailed,
         "prepare blew up",
         false},
        {"no valid rows",
         {{"bad"}, {""}},
         [](ProbeImporter&) {},
         service::kStatusFailed,
         service::kErrNoValidRows,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        importtest::GeneratedRows* raw = nullptr;
        auto job = NewJob(RowsOf(c.rows, &raw));
        c.setup(*job);
        Run(*job);
        auto rec = ReadRecord(job->ImportId());
        EXPECT_EQ(rec.status, c.status);
        EXPECT_EQ(rec.error, c.error);
        EXPECT_EQ(raw->nextCalls > 0, c.readsRows);
        EXPECT_EQ(job->merges, 0);
        EXPECT_FALSE(importtest::TableExists(job->Table()));
        EXPECT_EQ(raw->closed, 1);
    }
}

}  // namespace
