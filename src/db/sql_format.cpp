#include "db/sql_format.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>

namespace db {

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Accepts the two shapes a list can have: a ValueList, copied as it is, or a JSON array, whose
// elements are wrapped one by one. nullopt means "not a list" and must stay distinct from an empty
// list, because Comparison refuses the first and answers the second with a constant.
std::optional<ValueList> AsList(const Value& v) {
    if (auto l = v.get_if<ValueList>()) return *l;
    if (auto j = v.json(); j && j->is_array()) {
        ValueList out;
        out.reserve(j->size());
        for (const auto& e : *j) out.emplace_back(e);
        return out;
    }
    return std::nullopt;
}

std::vector<std::string> ColumnNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(PGColumnName(n));
    return out;
}

// An empty list leaves the text untouched, so the builders pass their returning argument on
// without testing it.
void AppendReturning(std::string& text, const std::vector<std::string>& returning) {
    if (returning.empty()) return;
    text += " returning ";
    text += Join(ColumnNames(returning), ",");
}

std::string NumberText(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    // Whole numbers (JSON numbers are doubles) are written as integers so that integer
    // columns accept them.
    if (d == std::trunc(d) && std::fabs(d) < 1e18) return std::to_string(static_cast<int64_t>(d));
    // Reached by fractions and by whole numbers from 1e18 up. That bound keeps the cast above
    // inside int64_t, whose largest value is about 9.22e18. 3.0 has already left as 3, while 2.5
    // arrives here and stays 2.5.
    return fmt::format("{}", d);
}

}  // namespace

SQLGetParam NewPGParamIterator(int start) {
    // Copies of the source share one counter, so a statement's formatters number together.
    auto next = std::make_shared<int>(start);
    // The post-increment hands out the old value, so a start of 3 gives $3, $4, $5. The counter is
    // a plain int behind a shared_ptr, so one source and its copies must stay on one thread.
    return [next]() { return fmt::format("${}", (*next)++); };
}

std::string PGEscapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string PGColumnName(std::string_view name) {
    if (name.find_first_of("()*") != std::string_view::npos) return std::string(name);
    return PGEscapeName(name);
}

std::string PGGetOperator(std::string_view op) {
    const std::string* word = MangoOperatorWord(op);
    return word ? *word : std::string();
}

Result<Formatted> SFormatterSql::Comparison(const std::string& name, const std::string& op,
                                            const Value& value) {
    std::string word = get_operator(op);
    if (word.empty()) return Error("unknown operator: " + op);
    if (op == "$in" || op == "$nin") {
        auto list = AsList(value);
        if (!list) return Error(fmt::format("value of {} must be a list", op));
        // "x in ()" is not valid SQL: nothing is in an empty list.
        if (list->empty()) return Formatted{op == "$in" ? "false" : "true", {}};
        if (!get_param) return Error("no parameter source for " + op);
        std::vector<std::string> params;
        params.reserve(list->size());
        for (size_t i = 0; i < list->size(); ++i) params.push_back(get_param());
        return Formatted{escape_name(name) + " " + word + " (" + Join(params, ", ") + ")",
                         std::move(*list)};
    }
    if (value.is_null()) {
        return Formatted{escape_name(name) + (op == "$ne" ? " is not null" : " is null"), {}};
    }
    if (!get_param) return Error("no parameter source for " + op);
    return Formatted{escape_name(name) + " " + word + " " + get_param(), {value}};
}

Result<std::string> SFormatterSql::MakeLogical(const std::string& op,
                                               const std::vector<std::string>& items) {
    std::string word = get_operator(op);
    if (word.empty()) return Error("unknown operator: " + op);
    if (op == "$not") return "( not ( " + Join(items, " and ") + " ) )";
    return "( " + Join(items, " " + word + " ") + " )";
}

std::string SFormatterSql::Raw(const std::string& text) {
    if (!get_param) return text;
    std::string out;
    out.reserve(text.size() + 8);
    // '?' never occurs inside a multi-byte UTF-8 sequence, so bytes are as good as characters.
    for (char c : text) {
        if (c == '?')
            out += get_param();
        else
            out += c;
    }
    return out;
}

std::string SFormatterSql::Sort(const std::string& name, int dir) {
    return escape_name(name) + (dir == -1 ? " desc" : " asc");
}

std::string SFormatterSql::SortGroup(const std::vector<std::string>& items) {
    return Join(items, ", ");
}

Result<Formatted> PGMangoFilterToSQL(const Value& filter, int first_param) {
    SFormatterSql f(PGEscapeName, PGGetOperator, NewPGParamIterator(first_param));
    return MangoFilterToString(filter, f);
}

Result<Formatted> PGMangoSortToSQL(const Value& sort) {
    SFormatterSql f(PGEscapeName, PGGetOperator, nullptr);
    return MangoSortToString(sort, f);
}

bool IsAbsentFilter(const Value& v) {
    if (auto j = v.json()) {
        switch (j->type()) {
            case nlohmann::json::value_t::null:
                return true;
            case nlohmann::json::value_t::string:
                return j->get_ref<const std::string&>().empty();
            case nlohmann::json::value_t::number_integer:
            case nlohmann::json::value_t::number_unsigned:
            case nlohmann::json::value_t::number_float:
                // One test serves all three number kinds, because get<double> converts integers as
                // well.
                return j->get<double>() == 0;
            case nlohmann::json::value_t::boolean:
                return !j->get<bool>();
            case nlohmann::json::value_t::object:
            case nlohmann::json::value_t::array:
                return j->empty();
            default:
                return false;
        }
    }
    if (auto m = v.get_if<ValueMap>()) return m->empty();
    if (auto l = v.get_if<ValueList>()) return l->empty();
    if (auto p = v.get_if<FilterItemPtr>()) return !*p;
    return false;
}

Result<Statement> PGMakeSelect(const std::vector<std::string>& columns, std::string_view source,
                               const Value& filter, const Value& sort, int limit, int offset) {
    Statement st;
    st.text = "select " + Join(ColumnNames(columns), ",") + " from " + std::string(source);
    // Both formatters below get copies of this source. The filter must be converted first, since
    // its clause and its binds come first: if it uses $1 and $2, a ? in the sort becomes $3 and
    // its bind is appended third.
    SQLGetParam params = NewPGParamIterator(1);
    if (!IsAbsentFilter(filter)) {
        SFormatterSql f(PGEscapeName, PGGetOperator, params);
        auto where = MangoFilterToString(filter, f);
        if (!where.ok()) return where.error();
        st.text += " where " + where->text;
        st.binds = std::move(where->binds);
    }
    if (!IsAbsentFilter(sort)) {
        SFormatterSql f(PGEscapeName, PGGetOperator, params);
        auto order = MangoSortToString(sort, f);
        if (!order.ok()) return order.error();
        st.text += " order by " + order->text;
        for (auto& b : order->binds) st.binds.push_back(std::move(b));
    }
    // Zero and negative numbers mean "no limit" and "no offset"; a limit of 0 does not ask for
    // zero rows.
    if (limit > 0) st.text += fmt::format(" limit {}", limit);
    if (offset > 0) st.text += fmt::format(" offset {}", offset);
    return st;
}

Statement PGMakeInsert(std::string_view table, const ColumnValues& values,
                       const std::vector<std::string>& returning) {
    SQLGetParam param = NewPGParamIterator(1);
    std::vector<std::string> columns, params;
    Statement st;
    // Column, placeholder and bind are added in the same pass, which keeps the three lists aligned
    // by position.
    for (const auto& [column, value] : values) {
        columns.push_back(PGColumnName(column));
        params.push_back(param());
        st.binds.push_back(value);
    }
    if (values.empty()) {
        // "() values ()" is not valid SQL.
        st.text = "insert into " + PGColumnName(table) + " default values";
    } else {
        st.text = "insert into " + PGColumnName(table) + " (" + Join(columns, ", ") + ") values (" +
                  Join(params, ", ") + ")";
    }
    AppendReturning(st.text, returning);
    return st;
}

Result<Statement> PGMakeUpdate(std::string_view table, const ColumnValues& values,
                               const Value& filter, const std::vector<std::string>& returning) {
    SQLGetParam param = NewPGParamIterator(1);
    std::vector<std::string> sets;
    Statement st;
    for (const auto& [column, value] : values) {
        sets.push_back(PGColumnName(column) + " = " + param());
        st.binds.push_back(value);
    }
    st.text = "update " + PGColumnName(table) + " set " + Join(sets, ", ");
    if (!IsAbsentFilter(filter)) {
        // PGMangoFilterToSQL starts a counter of its own, so it has to be told where the set list
        // stopped. Each assigned column used one number: three columns take $1 to $3 and the
        // filter starts at $4.
        auto where = PGMangoFilterToSQL(filter, static_cast<int>(sets.size()) + 1);
        if (!where.ok()) return where.error();
        st.text += " where " + where->text;
        for (auto& b : where->binds) st.binds.push_back(std::move(b));
    }
    AppendReturning(st.text, returning);
    return st;
}

std::pair<std::string, std::string> PGSplitTag(std::string_view tag) {
    auto comma = tag.find(',');
    // Without a comma the whole tag is the name and the options are empty. "id,pk,auto" gives "id"
    // and "pk,auto", as later commas stay in the options.
    if (comma == std::string_view::npos) return {std::string(tag), std::string()};
    return {std::string(tag.substr(0, comma)), std::string(tag.substr(comma + 1))};
}

Result<Param> ToParam(const Value& v) {
    if (auto j = v.json()) {
        switch (j->type()) {
            case nlohmann::json::value_t::null:
                return Param();
            case nlohmann::json::value_t::boolean:
                return P(j->get<bool>());
            case nlohmann::json::value_t::number_integer:
                return Param(std::to_string(j->get<int64_t>()));
            case nlohmann::json::value_t::number_unsigned:
                return Param(std::to_string(j->get<uint64_t>()));
            case nlohmann::json::value_t::number_float:
                return Param(NumberText(j->get<double>()));
            case nlohmann::json::value_t::string:
                return Param(j->get<std::string>());
            default:
                // The replace handler puts U+FFFD in place of invalid UTF-8, where the default
                // handler would throw out of this function.
                return Param(j->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    if (auto j = v.get_if<Jsonb>()) {
        if (j->doc.is_null()) return Param();
        return Param(j->doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // A Uuid with empty text is sent as NULL, since an empty string is not valid input for a uuid
    // column.
    if (auto u = v.get_if<Uuid>()) return u->text.empty() ? Param() : Param(u->text);
    if (auto t = v.get_if<Timestamp>()) return Param(FormatTimestamp(*t));
    return Error("unsupported bind value: " + FormatValue(v));
}

Result<Params> ToParams(const ValueList& binds) {
    Params out;
    out.reserve(binds.size());
    for (const auto& b : binds) {
        auto p = ToParam(b);
        // The first value that cannot be converted ends the loop, and the parameters built so far
        // are dropped.
        if (!p.ok()) return p.error();
        out.push_back(std::move(p).value());
    }
    return out;
}

}  // namespace db
