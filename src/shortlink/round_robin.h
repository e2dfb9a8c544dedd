#pragma once
// A round robin over a fixed list: Next() hands out the elements in turn, starting again at the
// first after the last. Safe from every thread.
//
//     auto rr = shortlink::NewRoundRobin(std::vector<std::string>{"a", "b"});
//     rr.Next();  // "a", then "b", then "a", ...

#include <cstddef>
#include <mutex>
#include <vector>

namespace shortlink {

template <class T>
class RoundRobin {
public:
    explicit RoundRobin(std::vector<T> list) : target_(std::move(list)) {}
    RoundRobin(const RoundRobin&) = delete;
    RoundRobin& operator=(const RoundRobin&) = delete;

    // The next element, or nullptr when the list is empty. The pointer stays valid as long as
    // the round robin (the list never changes).
    const T* Next() {
        std::lock_guard lock(locker_);
        if (target_.empty()) return nullptr;
        const T* v = &target_[curr_];
        if (++curr_ >= target_.size()) curr_ = 0;
        return v;
    }

    size_t Size() const { return target_.size(); }
    const std::vector<T>& Items() const { return target_; }

private:
    const std::vector<T> target_;
    size_t curr_ = 0;
    std::mutex locker_;
};

template <class T>
RoundRobin<T> NewRoundRobin(std::vector<T> list) {
    return RoundRobin<T>(std::move(list));
}

}  // namespace shortlink
