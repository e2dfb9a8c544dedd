#include "sources/column_recognition.h"

#include <map>

#include "phone/gender.h"
#include "phone/phone_number.h"

namespace sources {
namespace {

std::string_view TrimCarriageReturns(std::string_view s) {
    while (!s.empty() && s.front() == '\r') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

bool InSet(const phone::NameSet* set, const std::string& lower) {
    // A null set matches nothing, so a caller may leave either one out.
    return set != nullptr && set->count(lower) > 0;
}

}  // namespace

int CellRole(std::string_view cell, const SColumnGuessSets& sets) {
    if (phone::IsPhoneNumber(cell)) return 0;
    const bool name = sets.is_first_name ? sets.is_first_name(cell) : phone::IsFirstName(cell);
    if (name) return 1;
    const std::string lower = phone::ToLowerUtf8(cell);
    if (InSet(sets.regions, lower)) return 2;
    if (InSet(sets.countries, lower)) return 3;
    if (phone::IsGender(cell)) return 4;
    return -1;
}

Mapping GuessMapping(const std::vector<Row>& rows, const SColumnGuessSets& sets) {
    constexpr size_t kRoles = kGuessRoles.size();
    // hits[role][column]
    std::array<std::map<size_t, int64_t>, kRoles> hits;
    for (const auto& row : rows) {
        for (size_t k = 0; k < row.size(); ++k) {
            // A cell of nothing but "\r" becomes empty here and casts no vote.
            std::string_view cell = TrimCarriageReturns(row[k]);
            if (cell.empty()) continue;
            int role = CellRole(cell, sets);
            if (role >= 0) ++hits[role][k];
        }
    }

    // Each role's best column (the lowest index among equal counts) and the roles holding each
    // column, in role order, so that on equal counts the role tested first keeps its column.
    std::map<size_t, std::pair<size_t, int64_t>> holder;  // column -> (role, hits)
    for (size_t role = 0; role < kRoles; ++role) {
        // Without this skip, a role with no hits would propose column 0 with a count of -1.
        if (hits[role].empty()) continue;
        size_t best = 0;
        int64_t most = -1;
        for (const auto& [col, n] : hits[role]) {
            if (n > most) {
                best = col;
                most = n;
            }
        }
        auto it = holder.find(best);
        // If phone_number holds column 0 with 5 hits, first_name with 5 leaves it there and with 6
        // replaces it.
        if (it == holder.end() || most > it->second.second) holder[best] = {role, most};
    }

    Mapping out;
    for (const auto& [col, held] : holder) out[kGuessRoles[held.first]] = static_cast<int>(col);
    return out;
}

}  // namespace sources
