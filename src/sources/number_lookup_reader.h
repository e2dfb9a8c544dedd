#pragma once
// The rows of a number-lookup task as a row source: contact id, phone number, for tasks of the
// product "VidoVavo" the name and gender columns, then the task's data columns c0, c1, ...
// (at most ten, the phone number column left out) from the partition task_data_NNNNNN
// (task id / 1000). The source has no mapping of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sources/sql_reader.h"

namespace sources {

class NumberLookupReader final : public DatabaseReader {
public:
    explicit NumberLookupReader(db::Pool& pool) : DatabaseReader(pool) {}

    static constexpr int kMaxColumns = 10;

protected:
    base::Result<SelectFrom> Select() override;
    base::Error ConvertRow(const db::Rows& rows, int r, Row& row) override;
};

// The task source, or nullptr (logged) when the task cannot be read.
std::unique_ptr<NumberLookupReader> NewNumberLookupReader(int64_t taskId, db::Pool& pool);

// The columns selected for a task of `numColumns` data columns, its phone number in column
// `phoneColumn`, of the product `product`.
std::vector<std::string> NumberLookupColumns(int64_t numColumns, int64_t phoneColumn,
                                             const std::string& product);

// The name of the partition that holds a task's rows.
std::string NumberLookupTable(int64_t taskId);

// A campaign's mapping for the rows of this source: the contact id comes first, so every mapped
// column moves one further (an absent one, index below 0, stays absent) and "address_id" is
// column 0.
void MapPastContactId(Mapping& mapping);

}  // namespace sources
