#pragma once
// Guessing what the columns of uploaded data hold. Every non-empty cell counts one hit for the
// first role whose test it passes, in this order: phone_number (the phone number check),
// first_name (a known first name), state (a region code or name), country (a country name or
// ISO code), gender (a gender word). Each role proposes its column with the most hits; a column
// goes to the role with more hits, and on equal counts the role tested first keeps it.

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "phone/country.h"
#include "sources/row_source.h"

namespace sources {

inline constexpr std::array<const char*, 5> kGuessRoles = {"phone_number", "first_name", "state",
                                                           "country", "gender"};

struct SColumnGuessSets {
    const phone::NameSet* countries = nullptr;  // lower-cased country names and ISO codes
    const phone::NameSet* regions = nullptr;    // lower-cased region codes and names
    // Known first names; the process-wide dictionary when empty (the caller loads it first).
    std::function<bool(std::string_view)> is_first_name;
};

// The role name index of kGuessRoles whose test `cell` passes first, or -1.
int CellRole(std::string_view cell, const SColumnGuessSets& sets);

// The guessed mapping of role to column for the examined rows.
Mapping GuessMapping(const std::vector<Row>& rows, const SColumnGuessSets& sets);

}  // namespace sources
