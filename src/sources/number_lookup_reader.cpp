#include "sources/number_lookup_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace sources {

std::vector<std::string> NumberLookupColumns(int64_t numColumns, int64_t phoneColumn,
                                             const std::string& product) {
    std::vector<std::string> cols = {"contact_id", "phone_number"};
    if (product == "VidoVavo") {
        cols.push_back("first_name");
        cols.push_back("last_name");
        cols.push_back("gender");
    }
    // The cap applies before the phone column is skipped: 12 data columns with the phone number in
    // column 3 give c0 to c9 without c3, so nine names.
    const int64_t count = std::min<int64_t>(numColumns, NumberLookupReader::kMaxColumns);
    for (int64_t i = 0; i < count; ++i)
        if (i != phoneColumn) cols.push_back(fmt::format("c{}", i));
    return cols;
}

std::string NumberLookupTable(int64_t taskId) {
    // Integer division puts 1000 consecutive task ids in one partition: task 1234567 is in
    // task_data_001234.
    return fmt::format("task_data_{:06d}", taskId / 1000);
}

void MapPastContactId(Mapping& mapping) {
    for (auto& [key, index] : mapping)
        if (index >= 0) index += 1;
    // Set after the loop, or the new entry could be shifted to 1 as well. Each call shifts again,
    // so apply this once per mapping.
    mapping["address_id"] = 0;
}

base::Result<SelectFrom> NumberLookupReader::Select() {
    SelectFrom src;
    // The partition name is made from the integer id only.
    src.table = db::QuoteIdent(NumberLookupTable(Id));
    src.restriction = db::ValueMap{{"task_id", Id}};
    return src;
}

base::Error NumberLookupReader::ConvertRow(const db::Rows& rows, int r, Row& row) {
    row.resize(static_cast<size_t>(rows.columns()));
    for (int c = 0; c < rows.columns(); ++c) row[c] = GetStringValue(rows, r, c);
    return {};
}

std::unique_ptr<NumberLookupReader> NewNumberLookupReader(int64_t taskId, db::Pool& pool) {
    auto task = pool.QueryRow(
        "select t.num_columns, t.phone_number_column_id, p.product_name, t.task_name, "
        "t.phone_book_id from nl.task t join sms_master.nl_product p on t.nl_product_id = "
        "p.product_id where t.task_id = $1",
        {db::P(taskId)});
    if (!task.ok()) {
        base::Log().With("task", taskId).Error(task.error().text());
        return nullptr;
    }
    auto reader = std::make_unique<NumberLookupReader>(pool);
    reader->Id = taskId;
    reader->columns = NumberLookupColumns(task->Int(0, 0), task->Int(0, 1), task->Text(0, 2));
    reader->row_len = static_cast<int>(reader->columns.size());
    reader->info.source_name = fmt::format("{} (ID:{})", task->Text(0, 3), taskId);
    reader->info.phone_book_id = task->Int(0, 4);
    return reader;
}

}  // namespace sources
