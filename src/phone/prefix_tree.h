#pragma once
// A byte-wise prefix tree from keys (country calling codes, area and region codes) to values,
// with optional bounds on the length of the whole key looked up.
//
// Every node has 255 child slots indexed by byte values 0..254; byte 255 has no slot. A key
// holding byte 255 cannot be added (Add refuses it and leaves the tree unchanged), and a
// lookup stops walking at such a byte as it does at any byte without a child, so only the
// prefixes before it can match.
//
// The tree refers to its values and never owns them: they must outlive the tree. Build the
// tree on one thread; once published, Find is safe from any number of threads without a lock.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace phone {

template <class T>
class PrefixTree {
public:
    static constexpr int kSlots = 255;

    PrefixTree() : root_(std::make_unique<Node>()) {}
    PrefixTree(PrefixTree&&) noexcept = default;
    PrefixTree& operator=(PrefixTree&&) noexcept = default;

    // Stores `value` with the bounds under `key`, replacing value and bounds of an earlier Add
    // of the same key. A bound of 0 means no bound. An empty key sets the root, which Find never
    // looks at. Returns false, changing nothing, when the key holds byte 255.
    bool Add(std::string_view key, int64_t minLen, int64_t maxLen, const T* value) {
        for (unsigned char b : key) {
            if (b >= kSlots) return false;
        }
        Node* node = root_.get();
        for (unsigned char b : key) {
            auto& slot = node->children[b];
            if (!slot) slot = std::make_unique<Node>();
            node = slot.get();
        }
        node->value = value;
        node->min_len = minLen;
        node->max_len = maxLen;
        return true;
    }

    // The value of the longest stored prefix of `key` whose bounds admit the length of the
    // whole key, or nullptr.
    const T* Find(std::string_view key) const {
        const T* result = nullptr;
        const int64_t len = static_cast<int64_t>(key.size());
        const Node* node = root_.get();
        for (unsigned char b : key) {
            if (b >= kSlots) break;
            node = node->children[b].get();
            if (node == nullptr) break;
            if (node->value != nullptr && (node->min_len == 0 || len >= node->min_len) &&
                (node->max_len == 0 || len <= node->max_len)) {
                result = node->value;
            }
        }
        return result;
    }

private:
    struct Node {
        std::array<std::unique_ptr<Node>, kSlots> children{};
        const T* value = nullptr;
        int64_t min_len = 0;
        int64_t max_len = 0;
    };

    std::unique_ptr<Node> root_;
};

}  // namespace phone
