#pragma once
// Errors as values: an Error carries a kind (ErrorCode) and a fixed English text; Result<T>
// holds a value or an Error.
//
// Testing: `ok()` on both types; a Result also tests true when it holds a value. An Error has no
// bool test, so a failed check reads `if (auto err = f(); !err.ok())`.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What kind of failure an Error is: callers choose what to do by kind, never by text. The
// HTTP layer maps kinds to statuses in one place.
enum class ErrorCode {
    kOk,
    kInvalidArgument,  // the caller's input is wrong (a bad field, mapping or file)
    kNotFound,         // what was asked for does not exist (a query found no row)
    kIOError,          // a file or socket could not be read or written
    kCorruption,       // stored data is not what it should be (a broken workbook)
    kUnavailable,      // a peer (the database, the number-lookup service) cannot be reached
    kConflict,         // the state does not allow it (a record already closed, a busy import)
    kTooLarge,         // past a size or count limit
    kInternal,         // anything else: a fault of this service or a refused statement
};

std::string_view ErrorCodeName(ErrorCode code);

class Error {
public:
    Error() = default;  // no error
    explicit Error(std::string text) : code_(ErrorCode::kInternal), text_(std::move(text)) {}
    Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {
        assert(code != ErrorCode::kOk);
    }

    bool ok() const { return code_ == ErrorCode::kOk; }
    ErrorCode code() const { return code_; }
    bool Is(ErrorCode code) const { return code_ == code; }
    const std::string& text() const { return text_; }

private:
    ErrorCode code_ = ErrorCode::kOk;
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

inline std::string_view ErrorCodeName(ErrorCode code) {
    switch (code) {
        case ErrorCode::kOk:
            return "ok";
        case ErrorCode::kInvalidArgument:
            return "invalid argument";
        case ErrorCode::kNotFound:
            return "not found";
        case ErrorCode::kIOError:
            return "io error";
        case ErrorCode::kCorruption:
            return "corruption";
        case ErrorCode::kUnavailable:
            return "unavailable";
        case ErrorCode::kConflict:
            return "conflict";
        case ErrorCode::kTooLarge:
            return "too large";
        case ErrorCode::kInternal:
            return "internal";
    }
    return "internal";
}

}  // namespace base
