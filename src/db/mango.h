#pragma once
// Mango: the JSON filter and sort language of import requests, parsed into item trees and
// turned into text through an IFormatter (the PostgreSQL formatter is in db/sql_format.h).
//
// A filter is a JSON object whose keys are column names (value or {operator: value}) or the
// logical words $and, $or and $not; a sort is a JSON array of {column: direction} objects
// (direction -1 is descending, anything else ascending).
//
// Every filter, sort, comparison value and bind is a db::Value: any JSON value
// (nlohmann::json), a filter item, a sort item, a list or map of Values built by the program,
// or a typed database value (Jsonb, Uuid, Timestamp). Program-made items pass through parsing
// unchanged, so code can mix JSON from a request with raw SQL fragments:
//
//     auto user = db::GetMangoFilter(db::Value(request_filter_text));     // Result<FilterItemPtr>
//     auto rewritten = db::MangoFilterMapComparison(*user, [](auto c) -> db::FilterItemPtr {
//         if (c->GetName() != "last_click") return c;
//         return db::NewRaw("last_click_ts >= now() - (?)::interval", {c->GetValue()});
//     });
//     db::Value filter = db::ValueMap{
//         {"$and", db::ValueList{rewritten, db::ValueMap{{"phone_book_id", book_id}}}}};
//     db::Value sort = db::ValueList{db::NewRaw("random()")};
//     // then db::PGMakeSelect(columns, "contact", filter, sort, 100, 0)
//
// Parsing and formatting are pure functions; they may run on any number of threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace db {

using base::Error;
using base::Result;

// ---------------------------------------------------------------------------------------------
// Values

class Value;
class IMongoFilterItem;
struct SMangoRaw;

using FilterItemPtr = std::shared_ptr<const IMongoFilterItem>;
using ValueList = std::vector<Value>;
// A map built by the program; keys are visited in sorted order.
using ValueMap = std::map<std::string, Value>;

// A jsonb value. A null document is written and read as SQL NULL.
struct Jsonb {
    nlohmann::json doc;
    bool operator==(const Jsonb&) const = default;
};

// A uuid value in its canonical text form (lower-case, with dashes); empty means no value.
struct Uuid {
    std::string text;
    bool operator==(const Uuid&) const = default;
};

// A point in time with the precision of PostgreSQL timestamps (microseconds, UTC).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// One sort key: column name and direction (-1 descending, anything else ascending).
struct SSortItem {
    std::string Name;
    int Dir = 1;
    bool operator==(const SSortItem&) const = default;
};

// PostgreSQL text of a time: "2024-01-02 03:04:05.123456+00" (fraction only when not zero).
std::string FormatTimestamp(Timestamp t);

// Any JSON value or any value the program supplies.
class Value {
public:
    using Variant = std::variant<nlohmann::json, FilterItemPtr, SSortItem, ValueList, ValueMap,
                                 Jsonb, Uuid, Timestamp>;

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(nlohmann::json j) : v_(std::move(j)) {}
    Value(bool b) : v_(nlohmann::json(b)) {}
    Value(int i) : v_(nlohmann::json(static_cast<int64_t>(i))) {}
    Value(long i) : v_(nlohmann::json(static_cast<int64_t>(i))) {}
    Value(long long i) : v_(nlohmann::json(static_cast<int64_t>(i))) {}
    Value(unsigned i) : v_(nlohmann::json(static_cast<uint64_t>(i))) {}
    Value(unsigned long i) : v_(nlohmann::json(static_cast<uint64_t>(i))) {}
    Value(unsigned long long i) : v_(nlohmann::json(static_cast<uint64_t>(i))) {}
    Value(double d) : v_(nlohmann::json(d)) {}
    Value(const char* s) : v_(nlohmann::json(s)) {}
    Value(std::string s) : v_(nlohmann::json(std::move(s))) {}
    Value(std::string_view s) : v_(nlohmann::json(std::string(s))) {}
    template <class T>
    requires std::is_base_of_v<IMongoFilterItem, T> Value(std::shared_ptr<T> item)
        : v_(FilterItemPtr(std::move(item))) {}
    Value(SSortItem s) : v_(std::move(s)) {}
    Value(ValueList l) : v_(std::move(l)) {}
    Value(ValueMap m) : v_(std::move(m)) {}
    Value(Jsonb j) : v_(std::move(j)) {}
    Value(Uuid u) : v_(std::move(u)) {}
    Value(Timestamp t) : v_(t) {}
    // An empty optional is null.
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    const Variant& variant() const { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    // JSON null (also an empty optional and a default Value).
    bool is_null() const;
    // The JSON value, or nullptr when this holds something else.
    const nlohmann::json* json() const { return get_if<nlohmann::json>(); }
    // The filter item, or nullptr.
    FilterItemPtr item() const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    Variant v_;
};

// A readable form for logs and test messages: texts as they are, other JSON values as JSON,
// lists as [a b].
std::string FormatValue(const Value& v);
std::string FormatValues(const ValueList& v);

// ---------------------------------------------------------------------------------------------
// Filter items

class IMongoFilterItem {
public:
    virtual ~IMongoFilterItem() = default;
    // 1 logical, 2 comparison, -1 raw.
    virtual int GetType() const = 0;
};

struct SFilterItem : IMongoFilterItem {
    int Type = 0;
    int GetType() const override { return Type; }
};

struct SFilterLogical : SFilterItem {
    SFilterLogical(std::string op, std::vector<FilterItemPtr> items)
        : Operator(std::move(op)), Items(std::move(items)) {
        Type = 1;
    }
    int GetType() const override { return 1; }
    const std::string& GetOperator() const { return Operator; }
    const std::vector<FilterItemPtr>& GetItems() const { return Items; }

    std::string Operator;  // $and, $or or $not, as written
    std::vector<FilterItemPtr> Items;
};

struct SFilterComparison : SFilterItem {
    SFilterComparison(std::string name, std::string op, db::Value value)
        : Name(std::move(name)), Operator(std::move(op)), Value(std::move(value)) {
        Type = 2;
    }
    int GetType() const override { return 2; }
    const std::string& GetName() const { return Name; }
    const std::string& GetOperator() const { return Operator; }
    const db::Value& GetValue() const { return Value; }

    std::string Name;      // column name as written
    std::string Operator;  // Mango operator such as $eq (not checked when parsing)
    db::Value Value;
};

// A fragment of target-language text; each ? stands for the next bind value.
struct SMangoRaw : IMongoFilterItem {
    SMangoRaw(std::string text, ValueList binds) : Text(std::move(text)), Binds(std::move(binds)) {}
    int GetType() const override { return -1; }
    const std::string& GetText() const { return Text; }
    const ValueList& GetBinds() const { return Binds; }

    std::string Text;
    ValueList Binds;
};

std::shared_ptr<const SMangoRaw> NewRaw(std::string text, ValueList binds = {});
std::shared_ptr<const SFilterComparison> NewComparison(std::string name, std::string op,
                                                       Value value);
std::shared_ptr<const SFilterLogical> NewLogical(std::string op, std::vector<FilterItemPtr> items);

// ---------------------------------------------------------------------------------------------
// Formatting

// Text of one formatted item with its bind values in parameter order.
struct Formatted {
    std::string text;
    ValueList binds;
};

// Turns items into text. One formatter serves one statement (it may number parameters).
class IFormatter {
public:
    virtual ~IFormatter() = default;
    virtual Result<Formatted> Comparison(const std::string& name, const std::string& op,
                                         const Value& value) = 0;
    virtual Result<std::string> MakeLogical(const std::string& op,
                                            const std::vector<std::string>& items) = 0;
    virtual std::string Raw(const std::string& text) = 0;
    virtual std::string Sort(const std::string& name, int dir) = 0;
    virtual std::string SortGroup(const std::vector<std::string>& items) = 0;
};

// The Mango operator's target word ($like gives ilike), or nullptr when unknown.
const std::string* MangoOperatorWord(std::string_view op);

// ---------------------------------------------------------------------------------------------
// Filters

// A filter from null (no item, nullptr), a map (ValueMap or JSON object), a string of JSON
// text, or a ready-made SFilterLogical / SFilterComparison / SMangoRaw (returned unchanged).
Result<FilterItemPtr> GetMangoFilter(const Value& filter);
Result<FilterItemPtr> ParseMangoFilterString(std::string_view text);
// Parses one filter object. A column object with several operators gives one comparison per
// operator (in operator order) beside the object's other items, i.e. they are combined by $and.
Result<FilterItemPtr> ProcessMangoFilterMap(const ValueMap& map);

// Formats a non-empty filter.
Result<Formatted> MangoFilterToString(const Value& filter, IFormatter& formatter);
Result<Formatted> FilterItemToString(const IMongoFilterItem& item, IFormatter& formatter);

// One-level rewrite: a non-logical item gives fn(item); a logical item gives a new logical item
// with the same operator and fn applied to each direct item (nested groups are handed to fn
// whole, their items are not visited).
FilterItemPtr MangoFilterMap(const FilterItemPtr& item,
                             const std::function<FilterItemPtr(const FilterItemPtr&)>& fn);
// MangoFilterMap that hands only comparisons to fn; other items stay as they are.
FilterItemPtr MangoFilterMapComparison(
    const FilterItemPtr& item,
    const std::function<FilterItemPtr(const std::shared_ptr<const SFilterComparison>&)>& fn);

// ---------------------------------------------------------------------------------------------
// Sorts

// A parsed sort key: an SSortItem or a raw fragment (e.g. random()).
using SortEntry = std::variant<SSortItem, std::shared_ptr<const SMangoRaw>>;
using SortList = std::vector<SortEntry>;

// A sort from null (empty list), a list (ValueList or JSON array) or a string of JSON text.
Result<SortList> GetMangoSort(const Value& sort);
Result<SortList> ParseMangoSortString(std::string_view text);
Result<SortList> ProcessMangoSortJson(const ValueList& list);
Result<Formatted> MangoSortToString(const Value& sort, IFormatter& formatter);

// Decodes JSON text as the filter language reads it: every number becomes a double.
// Throws nothing; a syntax error is returned as the decoder words it.
Result<nlohmann::json> DecodeMangoJson(std::string_view text);

}  // namespace db
