#pragma once
// What the pipeline tells the progress registry and the guard against a wrong file: kept out
// of the pipeline so that its hooks stay one line each.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "progress/registry.h"
#include "queue/job.h"
#include "sources/row_source.h"

namespace imports {

// The guard needs this many rows checked before it judges a source.
inline constexpr uint64_t kGuardMinRows = 1000;

// The position of `source` while it lives (it is held weakly: progress never keeps a source).
progress::PositionFn PositionOf(const std::shared_ptr<sources::RowSource>& source);

// "too many invalid rows: N of M read" once `rows` >= kGuardMinRows rows were checked and the
// `invalid` ones among them pass the guard's max_errors or max_error_rate; nothing otherwise.
std::optional<std::string> GuardStop(const queue::ErrorGuard& guard, uint64_t invalid,
                                     uint64_t rows);

}  // namespace imports
