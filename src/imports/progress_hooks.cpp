/*
 * Turns a source's read position into a callback for progress reporting and decides when too many
 * invalid rows should stop an import.
 */
#include "imports/progress_hooks.h"

#include <fmt/format.h>

namespace imports {

progress::PositionFn PositionOf(const std::shared_ptr<sources::RowSource>& source) {
    // Capturing the shared_ptr itself would keep the source alive as long as the callback; once it
    // is gone, the callback yields a default Position.
    return [weak = std::weak_ptr<sources::RowSource>(source)]() -> progress::Position {
        auto s = weak.lock();
        if (!s) return {};
        const sources::ReadPosition p = s->Position();
        return {p.read, p.total};
    };
}

std::optional<std::string> GuardStop(const queue::ErrorGuard& guard, uint64_t invalid,
                                     uint64_t rows) {
    if (rows < kGuardMinRows) return std::nullopt;
    const bool overCount = guard.max_errors && static_cast<int64_t>(invalid) > *guard.max_errors;
    // Multiplying avoids a division; at a rate of 0.25 and 1000 rows, 250 invalid rows still pass
    // and 251 stop.
    const bool overRate =
        guard.max_error_rate &&
        static_cast<double>(invalid) > *guard.max_error_rate * static_cast<double>(rows);
    if (!overCount && !overRate) return std::nullopt;
    return fmt::format("too many invalid rows: {} of {} read", invalid, rows);
}

}  // namespace imports
