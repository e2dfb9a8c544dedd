#pragma once
// A small object store: records read from and saved to one table each, through one declarative
// list of fields per record type. Each field names its column (optionally followed by a comma
// and an options text) and the member that holds it; GetObjects and SaveObject walk the list in
// declaration order, so adding a column is one line. A field whose tag has options is read
// back but never written (for columns the database fills in).
//
//     struct SReplyAction {
//         int64_t id = 0;
//         int64_t campaign_id = 0;
//         std::optional<std::string> message_template;
//         nlohmann::json params;                  // jsonb; null is NULL
//         db::Timestamp created_ts{};
//
//         static const db::PGFieldList<SReplyAction>& PGFields() {
//             static const db::PGFieldList<SReplyAction> fields{
//                 {"id", &SReplyAction::id},
//                 {"campaign_id", &SReplyAction::campaign_id},
//                 {"message_template", &SReplyAction::message_template},
//                 {"params", &SReplyAction::params},
//                 {"created_ts,readonly", &SReplyAction::created_ts},
//             };
//             return fields;
//         }
//     };
//
//     SReplyAction a{.campaign_id = 5, .message_template = "Hi"};
//     if (auto err = db::SaveObject(pool, "reply_action", "id", a)) ...;  // insert; a.id is set
//     a.message_template = std::nullopt;
//     db::SaveObject(pool, "reply_action", "id", a);                       // update by id
//     std::vector<SReplyAction> list;
//     auto count = db::GetObjects(pool, "reply_action", list,
//                                 db::ValueMap{{"campaign_id", 5}}, db::Value(), 10, 0);
//
// Supported member types: bool, int, int64_t, double, std::string, nlohmann::json (jsonb or
// json), db::Uuid, db::Timestamp, and std::optional of each (SQL NULL is an empty optional;
// NULL in a non-optional member other than nlohmann::json is a scan error). Both functions
// only use the pool, which is safe from every thread; no transaction is opened.

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mango.h"
#include "db/pg.h"
#include "db/sql_format.h"

namespace db {

// Reading one column text (nullopt for SQL NULL) into a member.
Error ScanField(std::optional<std::string_view> text, bool& out);
Error ScanField(std::optional<std::string_view> text, int& out);
Error ScanField(std::optional<std::string_view> text, int64_t& out);
Error ScanField(std::optional<std::string_view> text, double& out);
Error ScanField(std::optional<std::string_view> text, std::string& out);
Error ScanField(std::optional<std::string_view> text, nlohmann::json& out);
Error ScanField(std::optional<std::string_view> text, Uuid& out);
Error ScanField(std::optional<std::string_view> text, Timestamp& out);
template <class T>
Error ScanField(std::optional<std::string_view> text, std::optional<T>& out) {
    if (!text) {
        out.reset();
        return {};
    }
    T v{};
    if (auto err = ScanField(text, v); !err.ok()) return err;
    out = std::move(v);
    return {};
}

// PostgreSQL timestamp, timestamptz or date text (any UTC offset) as a UTC time.
Result<Timestamp> ParseTimestamp(std::string_view text);

// The bind value of a member.
template <class M>
Value FieldValue(const M& m) {
    if constexpr (std::is_same_v<M, nlohmann::json>)
        return Value(Jsonb{m});
    else
        return Value(m);
}

// True for the zero value of a member type: null, 0, "", false, an empty or nil uuid, the
// epoch; a key field holding it means the record has not been stored yet.
bool IsZeroValue(const Value& v);

// One stored member of record type R.
template <class R>
class PGField {
public:
    template <class M>
    PGField(std::string_view tag, M R::*member) {
        std::tie(column_, options_) = PGSplitTag(tag);
        get_ = [member](const R& r) { return FieldValue(r.*member); };
        scan_ = [member](R& r, std::optional<std::string_view> text) {
            return ScanField(text, r.*member);
        };
    }

    const std::string& Column() const { return column_; }
    const std::string& Options() const { return options_; }
    Value Get(const R& r) const { return get_(r); }
    Error Scan(R& r, const Rows& rows, int row, int col) const {
        std::optional<std::string_view> text;
        if (!rows.IsNull(row, col)) text = rows.Get(row, col);
        if (auto err = scan_(r, text); !err.ok())
            return Error(fmt::format("can't scan column \"{}\": {}", column_, err.text()));
        return {};
    }

private:
    std::string column_, options_;
    std::function<Value(const R&)> get_;
    std::function<Error(R&, std::optional<std::string_view>)> scan_;
};

template <class R>
using PGFieldList = std::vector<PGField<R>>;

// A record type with a field list.
template <class R>
concept PGRecord = requires {
    { R::PGFields() } -> std::convertible_to<const PGFieldList<R>&>;
};

namespace detail {
// Logs and runs one statement; `one_row` asks for exactly one row (kNoRows otherwise).
Result<Rows> RunStatement(Pool& pool, const Statement& st, bool one_row);
Result<int64_t> CountRows(Pool& pool, std::string_view table, const Value& filter);

template <class R>
std::vector<const PGField<R>*> StoredFields() {
    std::vector<const PGField<R>*> out;
    for (const auto& f : R::PGFields())
        if (!f.Column().empty()) out.push_back(&f);
    return out;
}

template <class R>
Error ScanRecord(const std::vector<const PGField<R>*>& fields, const Rows& rows, int row, R& r) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (auto err = fields[i]->Scan(r, rows, row, static_cast<int>(i)); !err.ok()) return err;
    return {};
}
}  // namespace detail

// The value of the first field stored in column `key`; the integer 0 when there is none.
template <PGRecord R>
Value PGGetObjectPkValue(const R& record, std::string_view key) {
    for (const auto& f : R::PGFields())
        if (!f.Column().empty() && f.Column() == key) return f.Get(record);
    return Value(0);
}

// Appends the rows of `table` matching `filter` (ordered by `sort`, limit/offset when > 0)
// to `out` and returns the number of all matching rows, whatever the limit.
template <PGRecord R>
Result<int64_t> GetObjects(Pool& pool, std::string_view table, std::vector<R>& out,
                           const Value& filter, const Value& sort, int limit, int offset) {
    auto fields = detail::StoredFields<R>();
    std::vector<std::string> columns;
    columns.reserve(fields.size());
    for (const auto* f : fields) columns.push_back(f->Column());
    auto st = PGMakeSelect(columns, table, filter, sort, limit, offset);
    if (!st.ok()) return st.error();
    auto rows = detail::RunStatement(pool, *st, false);
    if (!rows.ok()) return rows.error();
    for (int r = 0; r < rows->size(); ++r) {
        R record{};
        if (auto err = detail::ScanRecord(fields, *rows, r, record); !err.ok()) return err;
        out.push_back(std::move(record));
    }
    return detail::CountRows(pool, table, filter);
}

// Inserts `record` (no key yet: `key` empty, unknown, or its field holds the zero value) or
// updates the row whose `key` column equals the record's key, then reads the stored row back
// into the record. Fields with options are not written; with an empty `key` every other field
// is. An update that matches no row fails with kNoRows.
template <PGRecord R>
Error SaveObject(Pool& pool, std::string_view table, std::string_view key, R& record) {
    auto fields = detail::StoredFields<R>();
    ColumnValues values;
    std::vector<std::string> returning;
    bool key_found = false;
    for (const auto* f : fields) {
        returning.push_back(f->Column());
        if (!key.empty() && f->Column() == key) key_found = true;
        if (f->Options().empty() && (key.empty() || f->Column() != key))
            values.emplace_back(f->Column(), f->Get(record));
    }
    Value pk = PGGetObjectPkValue(record, key);
    Statement st;
    if (key.empty() || !key_found || IsZeroValue(pk)) {
        st = PGMakeInsert(table, values, returning);
    } else if (values.empty()) {
        // Nothing to write: read the stored row back.
        auto sel = PGMakeSelect(returning, PGColumnName(table), ValueMap{{std::string(key), pk}},
                                Value(), 0, 0);
        if (!sel.ok()) return sel.error();
        st = std::move(sel).value();
    } else {
        auto upd = PGMakeUpdate(table, values, ValueMap{{std::string(key), pk}}, returning);
        if (!upd.ok()) return upd.error();
        st = std::move(upd).value();
    }
    auto rows = detail::RunStatement(pool, st, true);
    if (!rows.ok()) return rows.error();
    return detail::ScanRecord(fields, *rows, 0, record);
}

}  // namespace db
