/*
 * Turns one rowset entry into a row of cells and reports trouble only in the log: a problem with
 * the entry as a whole returns the still empty row, while a bad element costs just its own cell.
 */
#include "shortlink/preview.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/log.h"
#include "base/utf8.h"

namespace shortlink {

using Json = nlohmann::json;

sources::Row DecodePreviewRow(std::string_view entry) {
    sources::Row row;
    if (base::JsonDepthExceeds(entry)) {
        base::Log().Warn(fmt::format("rowset entry: {}", base::JsonTooDeepText()));
        return row;
    }
    const Json j = Json::parse(base::ToValidUtf8(entry), nullptr, false);
    if (j.is_discarded()) {
        base::Log().Warn(fmt::format("invalid character in rowset entry: {}", entry));
        return row;
    }
    // JSON null is an empty row and, unlike the other non-arrays, gives no warning.
    if (j.is_null()) return row;
    if (!j.is_array()) {
        base::Log().Warn(fmt::format("json: cannot unmarshal {} into Go value of type []string",
                                     base::JsonTypeName(j)));
        return row;
    }
    row.reserve(j.size());
    bool warned = false;
    for (const auto& cell : j) {
        if (cell.is_string()) {
            row.push_back(cell.get<std::string>());
            continue;
        }
        // The empty cell keeps later cells in their columns: ["a",5,"b"] gives a, an empty cell,
        // b. At most one warning is logged per entry.
        row.emplace_back();
        if (!cell.is_null() && !warned) {
            base::Log().Warn(fmt::format("json: cannot unmarshal {} into Go value of type string",
                                         base::JsonTypeName(cell)));
            warned = true;
        }
    }
    return row;
}

}  // namespace shortlink
