#pragma once
// The one mapping from an error's kind to the HTTP status an answer carries. Layers below the
// API say what went wrong (base::ErrorCode); only this folder turns that into a status.
//
//     if (auto err = source.error; !err.ok()) return http::ReplyError(res, err);

#include "base/error.h"

namespace api::http {

// 200 for no error; 400 for a wrong input, 404 for something that does not exist, 409 for a
// state that does not allow it, 413 past a limit, 503 for a peer that cannot be reached and 500
// for the rest (files that cannot be written, broken workbooks, faults of the service).
constexpr int HttpStatus(base::ErrorCode code) {
    switch (code) {
        case base::ErrorCode::kOk:
            return 200;
        case base::ErrorCode::kInvalidArgument:
            return 400;
        case base::ErrorCode::kNotFound:
            return 404;
        case base::ErrorCode::kConflict:
            return 409;
        case base::ErrorCode::kTooLarge:
            return 413;
        case base::ErrorCode::kUnavailable:
            return 503;
        case base::ErrorCode::kIOError:
        case base::ErrorCode::kCorruption:
        case base::ErrorCode::kInternal:
            return 500;
    }
    return 500;
}

inline int HttpStatus(const base::Error& err) { return HttpStatus(err.code()); }

}  // namespace api::http
