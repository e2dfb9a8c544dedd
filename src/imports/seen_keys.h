#pragma once
// The keys seen by one import job, for duplicate detection across all its row workers.
//
//   SeenKeys seen;
//   seen.InsertPhoneKey("15551234567");   // true: first time
//   seen.InsertPhoneKey("015551234567");  // false: the same number (leading zeros do not count)
//   seen.InsertText("https://a.example/x");
//
// The set is the only part of a job that grows with the file, so it is kept compact:
//   - integer keys live in open-addressing tables of 64-bit slots, filled to at most 3/4
//     before a table doubles: 8 bytes a slot, 10.7 to 21.3 bytes a key (about 16 on average);
//   - text keys (URLs) are hashed to 64 bits. A slot holds 24 bits of the hash and the offset
//     of the key's record in a text store (the full hash, the length and the text). The store
//     keeps its records in a temporary file (unlinked at once; the page cache holds it, not the
//     process), so a text key costs the same slot as an integer key in memory. The text is read
//     back and compared only when the stored hash bits match, so two distinct texts with the
//     same hash are both kept. Without a usable temporary folder the store keeps the records in
//     memory instead.
// Both tables are sharded by hash so that row workers rarely wait for each other; a table grows
// one shard at a time, so growing never needs twice the memory of the whole set.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace imports {

class SeenKeys {
public:
    // The 64-bit hash of a text key; replaceable so that tests can force collisions.
    using TextHash = uint64_t (*)(std::string_view);

    // `tempDir`: where the text store's file goes (empty: $TMPDIR, else /tmp).
    explicit SeenKeys(TextHash hash = nullptr, const std::string& tempDir = "");
    ~SeenKeys();
    SeenKeys(const SeenKeys&) = delete;
    SeenKeys& operator=(const SeenKeys&) = delete;

    // True when `key` was not seen before (it is now).
    bool Insert(int64_t key);
    bool InsertText(std::string_view key);
    // The hash InsertText takes of `key`, for a caller that looks ahead (PrefetchText) and then
    // inserts with InsertHashedText, hashing the key once.
    uint64_t TextKeyHash(std::string_view key) const { return hash_(key); }
    // InsertText(key) for a key whose TextKeyHash is `hash`.
    bool InsertHashedText(std::string_view key, uint64_t hash);
    // Starts fetching the slot where the insert of a text key of this hash looks first. Takes
    // no lock and changes nothing.
    void PrefetchText(uint64_t hash) const;
    // The duplicate key of a normalised telephone number: its value as a signed 64-bit integer
    // when it reads as one (optional sign, decimal digits); otherwise its text, with leading
    // zeros dropped from an over-long number so that the leading-zero rule still holds.
    bool InsertPhoneKey(std::string_view number);

    // Starts fetching the slot where InsertPhoneKey(number) will look first, so that a row
    // worker can ask a few rows ahead and find it in the cache by then. Takes no lock and
    // changes nothing; numbers kept as text are not fetched.
    void PrefetchPhoneKey(std::string_view number) const;
    // The same for Insert(key): for a caller that has the number's integer key already.
    void PrefetchKey(int64_t key) const;

    // Distinct keys held, and the bytes the process holds for them (slots and in-memory text).
    uint64_t Size() const;
    uint64_t MemoryBytes() const;

    class TextStore;  // defined in seen_keys.cpp

private:
    static constexpr size_t kShards = 64;
    // A shard's lock: held for one probe (rarely for a table's doubling), so a waiter spins a
    // little, then yields its processor. One byte, so that the lock, the table and its count
    // share one cache line: an insert takes that one line from the other workers.
    class ShardLock {
    public:
        void lock() {
            for (int spins = 0; held_.exchange(true, std::memory_order_acquire);) {
                while (held_.load(std::memory_order_relaxed)) {
                    if (++spins < 64)
                        Pause();
                    else
                        std::this_thread::yield();
                }
            }
        }
        void unlock() { held_.store(false, std::memory_order_release); }

    private:
        static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::atomic<bool> held_{false};
    };
    // Each shard starts a cache line of its own, so that a worker inserting into one shard does
    // not take the line of its neighbour's lock or table from another worker.
    struct alignas(64) Table {
        mutable ShardLock mtx;
        std::vector<uint64_t> slots;  // 0 marks a free slot
        size_t used = 0;
    };
    struct IntShard : Table {
        bool has_zero = false;  // the key whose slot value would be 0
        // The slots and their mask as last set under the lock, for prefetching without it: a
        // prefetch of a stale address is harmless. On a line apart from the lock, which every
        // insert writes, so that looking ahead reads a line that stays in the cache.
        alignas(64) std::atomic<const uint64_t*> view{nullptr};
        std::atomic<size_t> view_mask{0};
        bool Insert(uint64_t key, uint64_t hash);
    };
    struct TextShard : Table {
        // As IntShard's view: the slots and log2 of their count, for prefetching.
        alignas(64) std::atomic<const uint64_t*> view{nullptr};
        std::atomic<int> view_bits{0};
        bool Insert(std::string_view key, uint64_t hash, TextStore& store);
    };
    TextHash hash_;
    std::array<IntShard, kShards> ints_;
    std::array<TextShard, kShards> texts_;
    std::unique_ptr<TextStore> store_;
};

// The value of a normalised number as a signed 64-bit decimal integer (optional + or - sign,
// then digits only), or false.
bool ParsePhoneKey(std::string_view number, int64_t& out);

}  // namespace imports
