#include "imports/seen_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace {

// Every text gets the same hash, or one of two: each lookup must fall back to the text itself.
uint64_t OneHash(std::string_view) { return 0x0123456789abcdefULL; }
uint64_t TwoHashes(std::string_view s) { return s.size() % 2 ? 0xfedcba9876543210ULL : 7; }

struct TextCase {
    const char* name;
    imports::SeenKeys::TextHash hash;
    int keys;
};

TEST(SeenKeysText, CollidingHashesKeepDistinctTextsAndCatchRepeats) {
    const TextCase cases[] = {
        {"real hash", nullptr, 200000},
        {"one hash for all", &OneHash, 2000},
        {"two hashes", &TwoHashes, 2000},
    };
    for (const auto& c : cases) {
        imports::SeenKeys seen(c.hash);
        std::vector<std::string> texts;
        for (int i = 0; i < c.keys; ++i)
            texts.push_back("https://shop.example/p/" + std::to_string(i) + (i % 3 ? "?a" : ""));
        for (const auto& t : texts) EXPECT_TRUE(seen.InsertText(t)) << c.name << " " << t;
        // Letter case makes a different key; the same text again is a repeat.
        EXPECT_TRUE(seen.InsertText("HTTPS://shop.example/p/1?a")) << c.name;
        for (const auto& t : texts) EXPECT_FALSE(seen.InsertText(t)) << c.name << " " << t;
        EXPECT_EQ(seen.Size(), static_cast<uint64_t>(c.keys) + 1) << c.name;
    }
}

// A key inserted with the hash taken beforehand (and its slot prefetched, as a row worker does a
// few rows ahead) is the same key as one inserted by text: repeats are caught across both ways,
// with real and with colliding hashes.
TEST(SeenKeysText, HashedInsertsAreTheSameKeysAsTextInserts) {
    const TextCase cases[] = {
        {"real hash", nullptr, 50000},
        {"one hash for all", &OneHash, 1000},
        {"two hashes", &TwoHashes, 1000},
    };
    for (const auto& c : cases) {
        imports::SeenKeys seen(c.hash);
        seen.PrefetchText(seen.TextKeyHash("before any table"));
        auto key = [](int i) { return "https://l.example/" + std::to_string(i); };
        for (int i = 0; i < c.keys; ++i) {
            const std::string k = key(i);
            const uint64_t h = seen.TextKeyHash(k);
            seen.PrefetchText(h);
            EXPECT_TRUE(i % 2 ? seen.InsertHashedText(k, h) : seen.InsertText(k)) << c.name << k;
        }
        for (int i = 0; i < c.keys; ++i) {
            const std::string k = key(i);
            EXPECT_FALSE(i % 2 ? seen.InsertText(k) : seen.InsertHashedText(k, seen.TextKeyHash(k)))
                << c.name << " " << k;
        }
        EXPECT_TRUE(seen.InsertHashedText("new", seen.TextKeyHash("new"))) << c.name;
        EXPECT_EQ(seen.Size(), static_cast<uint64_t>(c.keys) + 1) << c.name;
    }
}

// The store's file lives beyond its in-memory buffer after a megabyte: repeats of keys written
// long ago are read back from the file; without a usable folder the store stays in memory.
TEST(SeenKeysText, RepeatsFoundInTheFileAndWithoutOne) {
    testsupport::TempDir dir;
    const std::string folders[] = {dir.path(), "/nonexistent/folder"};
    for (const auto& folder : folders) {
        imports::SeenKeys seen(nullptr, folder);
        const std::string pad(200, 'x');
        for (int i = 0; i < 20000; ++i)
            ASSERT_TRUE(seen.InsertText(pad + std::to_string(i))) << folder << " " << i;
        for (int i = 0; i < 20000; i += 997)
            EXPECT_FALSE(seen.InsertText(pad + std::to_string(i))) << folder << " " << i;
        EXPECT_TRUE(seen.InsertText(pad + "new")) << folder;
    }
}

// Few hash tags (the shard bits and three more), so that most inserts compare texts in the store.
uint64_t FewTags(std::string_view s) {
    return std::hash<std::string_view>{}(s)&0xff80000000000000ULL;
}

// Long texts from several threads, past several of the store's writes to its file: while one
// thread writes a buffer out, the others insert and compare texts of every place (the file, the
// buffer being written, the newest records), and every text is new exactly once.
TEST(SeenKeysText, EveryLongTextIsNewOnceWhileTheStoreWritesItsFile) {
    testsupport::TempDir dir;
    imports::SeenKeys seen(&FewTags, dir.path());
    constexpr int kThreads = 4;
    constexpr int kKeys = 6000;
    const std::string pad(180, 'y');
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread inserts its own keys and, a little behind, its neighbour's.
            for (int k = 0; k < kKeys; ++k) {
                if (seen.InsertText(pad + std::to_string(t) + "-" + std::to_string(k)))
                    fresh.fetch_add(1);
                if (k >= 50 && seen.InsertText(pad + std::to_string((t + 1) % kThreads) + "-" +
                                               std::to_string(k - 50)))
                    fresh.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(fresh.load(), kThreads * kKeys);  // whichever thread came first
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; k += 7)
            ASSERT_FALSE(seen.InsertText(pad + std::to_string(t) + "-" + std::to_string(k)))
                << t << " " << k;
    EXPECT_EQ(seen.Size(), static_cast<uint64_t>(kThreads * kKeys));
}

TEST(SeenKeysText, EveryTextIsNewExactlyOnceAcrossThreads) {
    imports::SeenKeys seen;
    constexpr int kThreads = 4;
    constexpr int kKeys = 50000;
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < kKeys; ++k)
                if (seen.InsertText("u" + std::to_string(k))) fresh.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh.load(), kKeys);
}

// Prefetching takes no lock and changes nothing: numbers prefetched from another thread while
// the tables grow (including ones never inserted, zero, text-kept and malformed ones) leave
// every insert's answer as it would be.
TEST(SeenKeys, PrefetchBesideGrowingTablesChangesNothing) {
    imports::SeenKeys seen;
    seen.PrefetchPhoneKey("15550000000");  // before any table exists
    constexpr int kKeys = 200000;
    std::atomic<bool> stop{false};
    std::thread prefetcher([&] {
        const char* odd[] = {"0", "", "+", "x1", "123456789012345678901234567890", "-5"};
        for (int k = 0; !stop.load(); k = (k + 7919) % (2 * kKeys)) {
            seen.PrefetchPhoneKey(std::to_string(15550000000 + k));
            seen.PrefetchPhoneKey(odd[k % std::size(odd)]);
        }
    });
    int fresh = 0;
    for (int k = 0; k < kKeys; ++k)
        if (seen.InsertPhoneKey(std::to_string(15550000000 + k))) ++fresh;
    stop = true;
    prefetcher.join();
    EXPECT_EQ(fresh, kKeys);
    EXPECT_EQ(seen.Size(), static_cast<uint64_t>(kKeys));
    for (int k = 0; k < kKeys; k += 997)
        EXPECT_FALSE(seen.InsertPhoneKey("0" + std::to_string(15550000000 + k))) << k;
    EXPECT_TRUE(seen.InsertPhoneKey("0"));
    EXPECT_TRUE(seen.InsertPhoneKey("123456789012345678901234567890"));
}

// The set is what grows with the file: a million integer keys and a million URLs each fit in
// the stated 21.3 bytes a key at worst (slots filled to 3/8 just after a table doubled), plus
// the text store's buffer.
TEST(SeenKeys, AMillionKeysStayCompact) {
    imports::SeenKeys ints;
    for (int64_t k = 0; k < 1000000; ++k) ASSERT_TRUE(ints.Insert(15550000000 + k * 7));
    EXPECT_EQ(ints.Size(), 1000000u);
    EXPECT_LE(ints.MemoryBytes(), 1000000u * 64 / 3 + (1u << 20));

    imports::SeenKeys texts;
    for (int k = 0; k < 1000000; ++k)
        ASSERT_TRUE(texts.InsertText("https://shop.example/item/" + std::to_string(k)));
    EXPECT_EQ(texts.Size(), 1000000u);
    EXPECT_LE(texts.MemoryBytes(), 1000000u * 64 / 3 + (3u << 20));
}

}  // namespace
