#include "imports/seen_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "base/prefetch.h"

namespace imports {
namespace {

constexpr size_t kFirstSlots = 1024;  // per shard, a power of two
constexpr int kShardBits = 6;         // 64 shards
constexpr int kTagBits = 28;          // hash bits kept in a text slot
constexpr int kOffsetBits = 64 - kTagBits;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
constexpr size_t kStoreFlushBytes = size_t{1} << 20;
constexpr size_t kRecordHead = sizeof(uint64_t) + sizeof(uint32_t);

uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t DefaultTextHash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// A table must grow before taking one more key past three quarters.
bool Full(size_t used, size_t slots) { return (used + 1) * 4 > slots * 3; }

int Log2(size_t n) {
    int b = 0;
    while ((size_t{1} << b) < n) ++b;
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text store: records (full hash, length, text) appended to a temporary file, the newest ones in
// a buffer. Offsets start at 8, so that no record sits at offset 0.

class SeenKeys::TextStore {
public:
    explicit TextStore(const std::string& dir) {
        std::string folder = dir;
        if (folder.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        std::string path = folder + "/seen-keys-XXXXXX";
        fd_ = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(path.c_str());
        pending_.assign(8, '\0');
    }
    ~TextStore() {
        if (fd_ >= 0) ::close(fd_);
    }
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;

    uint64_t Append(uint64_t hash, std::string_view text) {
        std::unique_lock lk(mtx_);
        const uint64_t at = flushed_ + writing_.size() + pending_.size();
        if (at + kRecordHead + text.size() > kOffsetMask)
            throw std::length_error("too many distinct text keys in one import");
        const auto len = static_cast<uint32_t>(text.size());
        pending_.append(reinterpret_cast<const char*>(&hash), sizeof hash);
        pending_.append(reinterpret_cast<const char*>(&len), sizeof len);
        pending_.append(text);
        if (pending_.size() >= kStoreFlushBytes && fd_ >= 0 && writable_ && !busy_) Flush(lk);
        return at;
    }

    // Whether the record at `at` holds this hash and text.
    bool Same(uint64_t at, uint64_t hash, std::string_view text) {
        std::lock_guard lk(mtx_);
        char head[kRecordHead];
        const char* body = nullptr;
        if (at >= flushed_ + writing_.size()) {
            const char* p = pending_.data() + (at - flushed_ - writing_.size());
            std::memcpy(head, p, kRecordHead);
            body = p + kRecordHead;
        } else if (at >= flushed_) {
            // Being written: read from its buffer, which nobody changes until the write is done.
            const char* p = writing_.data() + (at - flushed_);
            std::memcpy(head, p, kRecordHead);
            body = p + kRecordHead;
        } else {
            Read(head, kRecordHead, at);
        }
        uint64_t h = 0;
        uint32_t len = 0;
        std::memcpy(&h, head, sizeof h);
        std::memcpy(&len, head + sizeof h, sizeof len);
        if (h != hash || len != text.size()) return false;
        if (body == nullptr) {
            scratch_.resize(len);
            Read(scratch_.data(), len, at + kRecordHead);
            body = scratch_.data();
        }
        return std::memcmp(body, text.data(), len) == 0;
    }

    uint64_t MemoryBytes() const {
        std::lock_guard lk(mtx_);
        return pending_.capacity() + writing_.capacity() + scratch_.capacity();
    }

private:
    // Writes the pending records to the file with `lk` released, so that the other workers'
    // inserts (and the shard locks they hold meanwhile) do not wait for the write; the records
    // stay readable from their buffer until it is done. One write at a time (busy_).
    void Flush(std::unique_lock<std::mutex>& lk) {
        writing_.swap(pending_);
        pending_.clear();
        busy_ = true;
        lk.unlock();
        size_t done = 0;
        while (done < writing_.size()) {
            ssize_t n = ::write(fd_, writing_.data() + done, writing_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        lk.lock();
        busy_ = false;
        if (done < writing_.size()) {
            // The disk refused: what was written stays readable, the rest stays in memory.
            // A partial write is cut back so that file and buffer meet at a record boundary.
            pending_.insert(0, writing_);
            writing_.clear();
            if (::ftruncate(fd_, static_cast<off_t>(flushed_)) == 0) {
                writable_ = false;
                return;
            }
            throw std::runtime_error("the seen-keys text store cannot be written");
        }
        flushed_ += writing_.size();
        writing_.clear();
    }

    void Read(char* out, size_t n, uint64_t at) {
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw std::runtime_error("the seen-keys text store cannot be read");
            done += static_cast<size_t>(r);
        }
    }

    mutable std::mutex mtx_;
    int fd_ = -1;
    bool writable_ = true;
    uint64_t flushed_ = 0;  // bytes in the file; writing_, then pending_, the bytes after them
    std::string writing_;   // being written to the file by one Append, outside the lock
    bool busy_ = false;     // writing_ is being written
    std::string pending_;
    std::string scratch_;
};

// ---------------------------------------------------------------------------------------------
// Integer keys: the slot holds the key itself (0 marks a free slot; key 0 has its own flag).

bool SeenKeys::IntShard::Insert(uint64_t key, uint64_t hash) {
    if (key == 0) {
        const bool fresh = !has_zero;
        has_zero = true;
        return fresh;
    }
    const bool grow = slots.empty() || Full(used, slots.size());
    if (slots.empty()) {
        slots.assign(kFirstSlots, 0);
    } else if (grow) {
        std::vector<uint64_t> bigger(slots.size() * 2, 0);
        const size_t mask = bigger.size() - 1;
        for (uint64_t k : slots) {
            if (k == 0) continue;
            size_t i = Mix(k) & mask;
            while (bigger[i] != 0) i = (i + 1) & mask;
            bigger[i] = k;
        }
        slots.swap(bigger);
    }
    if (grow) {
        view.store(slots.data(), std::memory_order_relaxed);
        view_mask.store(slots.size() - 1, std::memory_order_relaxed);
    }
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots[i] == key) return false;
        if (slots[i] == 0) {
            slots[i] = key;
            ++used;
            return true;
        }
    }
}

// Text keys: the slot holds the tag (28 hash bits below the shard bits) over the record offset.
// The home slot is taken from the tag's top bits, so the table can grow without the texts: the
// tag bits below the home position tell most slots apart before the store is read.

bool SeenKeys::TextShard::Insert(std::string_view key, uint64_t hash, TextStore& store) {
    const uint64_t tag = (hash >> (64 - kShardBits - kTagBits)) & ((uint64_t{1} << kTagBits) - 1);
    const bool grow = slots.empty() || Full(used, slots.size());
    if (slots.empty()) {
        slots.assign(kFirstSlots, 0);
    } else if (grow) {
        if (Log2(slots.size()) >= kTagBits) throw std::length_error("too many distinct text keys");
        std::vector<uint64_t> bigger(slots.size() * 2, 0);
        const size_t mask = bigger.size() - 1;
        const int shift = kTagBits - Log2(bigger.size());
        for (uint64_t s : slots) {
            if (s == 0) continue;
            size_t i = static_cast<size_t>((s >> kOffsetBits) >> shift);
            while (bigger[i] != 0) i = (i + 1) & mask;
            bigger[i] = s;
        }
        slots.swap(bigger);
    }
    if (grow) {
        view.store(slots.data(), std::memory_order_relaxed);
        view_bits.store(Log2(slots.size()), std::memory_order_relaxed);
    }
    const size_t mask = slots.size() - 1;
    const int shift = kTagBits - Log2(slots.size());
    for (size_t i = static_cast<size_t>(tag >> shift);; i = (i + 1) & mask) {
        const uint64_t s = slots[i];
        if (s == 0) {
            slots[i] = (tag << kOffsetBits) | store.Append(hash, key);
            ++used;
            return true;
        }
        if ((s >> kOffsetBits) == tag && store.Same(s & kOffsetMask, hash, key)) return false;
    }
}

// ---------------------------------------------------------------------------------------------

SeenKeys::SeenKeys(TextHash hash, const std::string& tempDir)
    : hash_(hash != nullptr ? hash : &DefaultTextHash),
      store_(std::make_unique<TextStore>(tempDir)) {}

SeenKeys::~SeenKeys() = default;

bool SeenKeys::Insert(int64_t key) {
    const auto k = static_cast<uint64_t>(key);
    const uint64_t hash = Mix(k);
    IntShard& shard = ints_[hash >> (64 - kShardBits)];
    std::lock_guard lk(shard.mtx);
    return shard.Insert(k, hash);
}

bool SeenKeys::InsertText(std::string_view key) { return InsertHashedText(key, hash_(key)); }

bool SeenKeys::InsertHashedText(std::string_view key, uint64_t hash) {
    TextShard& shard = texts_[hash >> (64 - kShardBits)];
    std::lock_guard lk(shard.mtx);
    return shard.Insert(key, hash, *store_);
}

uint64_t SeenKeys::Size() const {
    uint64_t n = 0;
    for (const auto& s : ints_) {
        std::lock_guard lk(s.mtx);
        n += s.used + (s.has_zero ? 1 : 0);
    }
    for (const auto& s : texts_) {
        std::lock_guard lk(s.mtx);
        n += s.used;
    }
    return n;
}

uint64_t SeenKeys::MemoryBytes() const {
    uint64_t n = sizeof(*this) + store_->MemoryBytes();
    for (const auto& s : ints_) {
        std::lock_guard lk(s.mtx);
        n += s.slots.capacity() * sizeof(uint64_t);
    }
    for (const auto& s : texts_) {
        std::lock_guard lk(s.mtx);
        n += s.slots.capacity() * sizeof(uint64_t);
    }
    return n;
}

bool ParsePhoneKey(std::string_view s, int64_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    uint64_t v = 0;
    if (s.size() <= 18) {  // below 10^18: no overflow check needed (phone numbers all are)
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        return true;
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

void SeenKeys::PrefetchPhoneKey(std::string_view number) const {
    int64_t v = 0;
    if (ParsePhoneKey(number, v)) PrefetchKey(v);
}

void SeenKeys::PrefetchKey(int64_t key) const {
    if (key == 0) return;  // kept beside the table
    const uint64_t hash = Mix(static_cast<uint64_t>(key));
    const IntShard& shard = ints_[hash >> (64 - kShardBits)];
    const uint64_t* slots = shard.view.load(std::memory_order_relaxed);
    if (slots == nullptr) return;
    // The shard's line (its lock and table), to be written by the insert.
    base::PrefetchForWrite(&shard);
    // The home slot's line and the next: at three quarters full a search often runs on past the
    // end of the home slot's line.
    const size_t mask = shard.view_mask.load(std::memory_order_relaxed);
    const size_t home = hash & mask;
    __builtin_prefetch(slots + home);
    __builtin_prefetch(slots + ((home + 8) & mask));
}

void SeenKeys::PrefetchText(uint64_t hash) const {
    const TextShard& shard = texts_[hash >> (64 - kShardBits)];
    const uint64_t* slots = shard.view.load(std::memory_order_relaxed);
    if (slots == nullptr) return;
    base::PrefetchForWrite(&shard);
    // The home slot as TextShard::Insert finds it (the tag's top bits), and the next line.
    const int bits = shard.view_bits.load(std::memory_order_relaxed);
    const uint64_t tag = (hash >> (64 - kShardBits - kTagBits)) & ((uint64_t{1} << kTagBits) - 1);
    const size_t mask = (size_t{1} << bits) - 1;
    const size_t home = static_cast<size_t>(tag >> (kTagBits - bits));
    __builtin_prefetch(slots + home);
    __builtin_prefetch(slots + ((home + 8) & mask));
}

bool SeenKeys::InsertPhoneKey(std::string_view number) {
    int64_t v = 0;
    if (ParsePhoneKey(number, v)) return Insert(v);
    // Beyond the 64-bit range (or not a plain number): the text is the key. A plain number
    // keeps its sign and loses its leading zeros, as the integer keys do.
    std::string_view body = number;
    std::string_view sign;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        sign = body[0] == '-' ? "-" : "";
        body.remove_prefix(1);
    }
    const bool digits =
        !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return InsertText(number);
    const size_t nz = body.find_first_not_of('0');
    std::string key(sign);
    key += nz == std::string_view::npos ? std::string_view("0") : body.substr(nz);
    return InsertText(key);
}

}  // namespace imports
