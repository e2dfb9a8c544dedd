#pragma once
// Errors as values: an Error carries a fixed English text; Result<T> holds a value or an Error.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace base {

class Error {
public:
    Error() = default;  // no error
    explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

    bool ok() const { return !failed_; }
    // True when this holds an error, so `if (auto err = f()) ...` reads naturally.
    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }

private:
    bool failed_ = false;
    std::string text_;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) { assert(!std::get<Error>(v_).ok()); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const Error& error() const {
        static const Error none;
        return ok() ? none : std::get<1>(v_);
    }

private:
    std::variant<T, Error> v_;
};

}  // namespace base
