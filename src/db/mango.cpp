/*
 * Parses Mango filters and sorts into read-only item trees and turns those into text with bind
 * values. The entry points tell the input forms apart (null, map or list, JSON text, ready-made
 * item). Text is decoded by DecodeMangoJson first; maps then go to ProcessMap and lists to
 * ProcessSort, which walk them through Node views. FilterItemToString and MangoSortToString hand
 * the resulting items to an IFormatter and gather the binds in the order it is called. Failures
 * travel back as Error values, and the first one ends the work.
 */
#include "db/mango.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "base/json_limits.h"

namespace db {

namespace {

using nlohmann::json;

const char* const kInvalidFilter = "invalid mango filter";
const char* const kInvalidExpression = "invalid expression";
const char* const kEmptyLogical = "empty logical expression";
const char* const kUnknownItem = "unknown filter item";
const char* const kInvalidSortObject = "invalid mango sort object";
const char* const kInvalidSortString = "invalid mango sort string";
const char* const kInvalidSort = "invalid mango sort";

// Bytes that are not valid UTF-8 come out as the replacement character; with the default handler
// dump would throw, and merely formatting a value for a log line could raise an exception.
std::string DumpJson(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A value met while parsing, looked at in place: either a JSON value or a program value that
// is not JSON. Parsing walks the caller's document through these views and never copies a
// subtree; only comparison values (the leaves) are copied into the items.
struct Node {
    // Exactly one of the two is set. The accessors test j first and otherwise dereference v
    // unchecked, so a Node must come from one of the Of functions.
    const json* j = nullptr;
    const Value* v = nullptr;

    // Borrows the value, which must outlive the Node. JSON inside a Value is unwrapped here, so a
    // JSON object and a ValueMap look the same to the parser.
    static Node Of(const Value& value) {
        if (auto js = value.json()) return Node{js, nullptr};
        return Node{nullptr, &value};
    }
    static Node Of(const json& js) { return Node{&js, nullptr}; }

    bool IsMap() const { return j ? j->is_object() : v->get_if<ValueMap>() != nullptr; }
    bool IsList() const { return j ? j->is_array() : v->get_if<ValueList>() != nullptr; }
    bool IsEmptyMap() const { return j ? j->empty() : v->get_if<ValueMap>()->empty(); }
    FilterItemPtr Item() const { return j ? nullptr : v->item(); }
    Value Copy() const { return j ? Value(*j) : *v; }

    // Calls fn(key, Node) for every entry of a map node; stops at the first error.
    template <class Fn>
    Error ForEachEntry(Fn&& fn) const {
        if (j) {
            for (auto it = j->begin(); it != j->end(); ++it)
                if (auto err = fn(it.key(), Node::Of(it.value())); !err.ok()) return err;
        } else {
            for (const auto& [k, e] : *v->get_if<ValueMap>())
                if (auto err = fn(k, Node::Of(e)); !err.ok()) return err;
        }
        return {};
    }
    // Calls fn(Node) for every element of a list node; stops at the first error.
    template <class Fn>
    Error ForEachElement(Fn&& fn) const {
        if (j) {
            for (const auto& e : *j)
                if (auto err = fn(Node::Of(e)); !err.ok()) return err;
        } else {
            for (const auto& e : *v->get_if<ValueList>())
                if (auto err = fn(Node::Of(e)); !err.ok()) return err;
        }
        return {};
    }
};

// Filter items that parsing accepts ready-made.
bool IsKnownItem(const FilterItemPtr& item) {
    // Goes by the class, not by GetType, so an item of some other IMongoFilterItem class is
    // refused whatever number it reports. A null pointer gives false.
    return item && (dynamic_cast<const SFilterLogical*>(item.get()) ||
                    dynamic_cast<const SFilterComparison*>(item.get()) ||
                    dynamic_cast<const SMangoRaw*>(item.get()));
}

bool IsLogicalWord(const std::string& key) {
    return key == "$or" || key == "$and" || key == "$not";
}

Error TooDeep() { return Error(base::JsonTooDeepText()); }

Result<FilterItemPtr> ProcessMap(Node map, size_t depth);

// Accepts a list of operands or a single bare one, so {"$not": {"a": 1}} and {"$not": [{"a": 1}]}
// give the same item. `depth` is that of the object holding the word; operands are parsed one
// level deeper.
Result<FilterItemPtr> ParseLogical(const std::string& op, Node value, size_t depth) {
    std::vector<FilterItemPtr> items;
    auto operand = [&](Node n) -> Error {
        if (n.IsMap()) {
            auto sub = ProcessMap(n, depth + 1);
            if (!sub.ok()) return sub.error();
            items.push_back(std::move(sub).value());
        } else if (auto item = n.Item(); IsKnownItem(item)) {
            items.push_back(std::move(item));
        } else {
            return Error(kInvalidExpression);
        }
        return {};
    };
    Error err = value.IsList() ? value.ForEachElement(operand) : operand(value);
    if (!err.ok()) return err;
    // An empty list leaves nothing to join, so {"$or": []} is an error. An operand {} does count
    // as an item.
    if (items.empty()) return Error(kEmptyLogical);
    return FilterItemPtr(NewLogical(op, std::move(items)));
}

// `depth` counts the filter objects around this one (the top object is 1); the recursion
// over nested logical words therefore stops at base::kMaxJsonDepth whatever the input.
Result<FilterItemPtr> ProcessMap(Node map, size_t depth) {
    // An object at level kMaxJsonDepth is still parsed, the next one inside it is refused. Maps
    // built by the program need this check too, since they do not pass the text check in
    // DecodeMangoJson.
    if (depth > base::kMaxJsonDepth) return TooDeep();
    std::vector<FilterItemPtr> items;
    Error err = map.ForEachEntry([&](const std::string& key, Node value) -> Error {
        if (IsLogicalWord(key)) {
            auto item = ParseLogical(key, value, depth);
            if (!item.ok()) return item.error();
            items.push_back(std::move(item).value());
        } else if (value.IsMap()) {
            // {"a": {}} names no operator and is read as a compared with null by $eq; the loop
            // below then adds nothing.
            if (value.IsEmptyMap()) items.push_back(NewComparison(key, "$eq", Value()));
            value.ForEachEntry([&](const std::string& op, Node operand) -> Error {
                // {"age": {"$gt": 1, "$lt": 5}} adds two comparisons on age. The operand is copied
                // whole, even when it is itself a map or a list.
                items.push_back(NewComparison(key, op, operand.Copy()));
                return {};
            });
        } else {
            items.push_back(NewComparison(key, "$eq", value.Copy()));
        }
        return {};
    });
    if (!err.ok()) return err;
    // A single entry is returned bare, so {"a": 1} gives a comparison without an $and around it,
    // and MangoFilterMap passes it straight to fn. An empty object falls through to an $and with
    // no items.
    if (items.size() == 1) return std::move(items.front());
    return FilterItemPtr(NewLogical("$and", std::move(items)));
}

// The integer part of a JSON number, cut toward zero and kept inside int.
int SortDir(const Value& v) {
    auto j = v.json();
    if (!j || !j->is_number()) return 1;
    if (j->is_number_integer()) {
        // Unsigned values are capped before the cast. Otherwise 18446744073709551615 would turn
        // into -1, which means descending.
        int64_t i = j->is_number_unsigned()
                        ? static_cast<int64_t>(std::min<uint64_t>(j->get<uint64_t>(), INT64_MAX))
                        : j->get<int64_t>();
        return static_cast<int>(std::clamp<int64_t>(i, INT32_MIN, INT32_MAX));
    }
    double d = j->get<double>();
    // Clamping does not bound NaN, and converting it to int is undefined, so it is settled first.
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    d = std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
    return static_cast<int>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

bool Value::is_null() const {
    // A null FilterItemPtr or a Jsonb with a null document is not null in this sense;
    // GetMangoFilter tests for the null item itself.
    auto j = json();
    return j && j->is_null();
}

FilterItemPtr Value::item() const {
    if (auto p = get_if<FilterItemPtr>()) return *p;
    return nullptr;
}

std::string FormatTimestamp(Timestamp t) {
    using namespace std::chrono;
    // Rounds down, not toward zero, so times before 1970 keep a positive time of day: one
    // microsecond before the epoch prints 1969-12-31 23:59:59.999999+00.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> hms{t - day};
    std::string out =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    if (hms.subseconds().count() != 0) out += fmt::format(".{:06}", hms.subseconds().count());
    return out + "+00";
}

std::string FormatValue(const Value& v) {
    struct Visitor {
        std::string operator()(const json& j) const {
            // Strings print without quotes, so the text "1" and the number 1 look alike; the
            // result is for reading, not for parsing back.
            return j.is_string() ? j.get<std::string>() : DumpJson(j);
        }
        std::string operator()(const FilterItemPtr& p) const {
            if (!p) return "<nil>";
            if (auto raw = dynamic_cast<const SMangoRaw*>(p.get()))
                return fmt::format("raw({} {})", raw->Text, FormatValues(raw->Binds));
            if (auto c = dynamic_cast<const SFilterComparison*>(p.get()))
                return fmt::format("{{{} {} {}}}", c->Name, c->Operator, FormatValue(c->Value));
            if (auto l = dynamic_cast<const SFilterLogical*>(p.get())) {
                std::string out = "{" + l->Operator;
                for (const auto& i : l->Items) out += " " + FormatValue(Value(i));
                return out + "}";
            }
            return fmt::format("<filter item {}>", p->GetType());
        }
        std::string operator()(const SSortItem& s) const {
            return fmt::format("{{{} {}}}", s.Name, s.Dir);
        }
        std::string operator()(const ValueList& l) const { return FormatValues(l); }
        std::string operator()(const ValueMap& m) const {
            std::string out = "map[";
            bool first = true;
            for (const auto& [k, e] : m) {
                if (!first) out += " ";
                first = false;
                out += k + ":" + FormatValue(e);
            }
            return out + "]";
        }
        std::string operator()(const Jsonb& j) const { return DumpJson(j.doc); }
        std::string operator()(const Uuid& u) const { return u.text; }
        std::string operator()(const Timestamp& t) const { return FormatTimestamp(t); }
    };
    return std::visit(Visitor{}, v.variant());
}

std::string FormatValues(const ValueList& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += " ";
        out += FormatValue(list[i]);
    }
    return out + "]";
}

// ---------------------------------------------------------------------------------------------
// Items

std::shared_ptr<const SMangoRaw> NewRaw(std::string text, ValueList binds) {
    return std::make_shared<const SMangoRaw>(std::move(text), std::move(binds));
}

std::shared_ptr<const SFilterComparison> NewComparison(std::string name, std::string op,
                                                       Value value) {
    return std::make_shared<const SFilterComparison>(std::move(name), std::move(op),
                                                     std::move(value));
}

std::shared_ptr<const SFilterLogical> NewLogical(std::string op, std::vector<FilterItemPtr> items) {
    return std::make_shared<const SFilterLogical>(std::move(op), std::move(items));
}

// Matching is exact, so "$EQ" or "eq" gives nullptr. The table is static, so the returned pointer
// stays usable after the call.
const std::string* MangoOperatorWord(std::string_view op) {
    // Built on first use (before any request in practice) and only read afterwards.
    static const std::unordered_map<std::string_view, std::string> table = {
        {"$eq", "="},    {"$gt", ">"},    {"$gte", ">="}, {"$in", "in"},
        {"$lt", "<"},    {"$lte", "<="},  {"$ne", "!="},  {"$nin", "not in"},
        {"$and", "and"}, {"$not", "not"}, {"$or", "or"},  {"$like", "ilike"},
    };
    auto it = table.find(op);
    return it == table.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Filters

Result<json> DecodeMangoJson(std::string_view text) {
    // Measured on the raw text, so a document nested too deeply is refused before a tree is built
    // for it.
    if (base::JsonDepthExceeds(text)) return TooDeep();
    try {
        return json::parse(text, [](int, json::parse_event_t event, json& parsed) {
            // The test covers signed and unsigned integers alike, so 5 arrives as 5.0; fractions
            // are doubles already. Returning true keeps the element in the document.
            if (event == json::parse_event_t::value && parsed.is_number_integer())
                parsed = parsed.get<double>();
            return true;
        });
    } catch (const json::exception& e) {
        return Error(e.what());
    }
}

Result<FilterItemPtr> GetMangoFilter(const Value& filter) {
    if (filter.is_null()) return FilterItemPtr();
    if (Node n = Node::Of(filter); n.IsMap()) return ProcessMap(n, 1);
    if (auto j = filter.json(); j && j->is_string())
        return ParseMangoFilterString(j->get_ref<const std::string&>());
    if (auto p = filter.get_if<FilterItemPtr>()) {
        // A null item pointer means no filter, the same as JSON null. An item of an unknown class
        // drops to the error below.
        if (!*p) return FilterItemPtr();
        if (IsKnownItem(*p)) return *p;
    }
    return Error(kInvalidFilter);
}

Result<FilterItemPtr> ParseMangoFilterString(std::string_view text) {
    auto doc = DecodeMangoJson(text);
    if (!doc.ok()) return doc.error();
    // Stricter than GetMangoFilter: the text null is an error here, while a null Value means no
    // filter. A string inside the text is not decoded again.
    if (!doc->is_object()) return Error(kInvalidFilter);
    return ProcessMap(Node::Of(*doc), 1);
}

Result<FilterItemPtr> ProcessMangoFilterMap(const ValueMap& map) {
    // Node needs a Value to point at, so the map is copied into one that lives until parsing is
    // done.
    const Value value(map);
    return ProcessMap(Node::Of(value), 1);
}

// Works depth first, so one formatter sees the comparisons from left to right. If it numbers
// parameters, that order has to stay the order in which the binds are collected.
Result<Formatted> FilterItemToString(const IMongoFilterItem& item, IFormatter& formatter) {
    switch (item.GetType()) {
        case -1:
            // The brackets keep an "or" inside the fragment from mixing with the operators around
            // it. The cast catches an item whose GetType does not match its class, which ends in
            // the error at the bottom.
            if (auto raw = dynamic_cast<const SMangoRaw*>(&item))
                return Formatted{"( " + formatter.Raw(raw->Text) + " )", raw->Binds};
            break;
        case 1:
            if (auto logical = dynamic_cast<const SFilterLogical*>(&item)) {
                std::vector<std::string> texts;
                ValueList binds;
                for (const auto& sub : logical->Items) {
                    // A rewrite through MangoFilterMap can leave null items, as the results of fn
                    // are stored unchecked; they turn into an error here.
                    if (!sub) return Error(kUnknownItem);
                    auto f = FilterItemToString(*sub, formatter);
                    if (!f.ok()) return f.error();
                    texts.push_back(std::move(f->text));
                    for (auto& b : f->binds) binds.push_back(std::move(b));
                }
                auto text = formatter.MakeLogical(logical->Operator, texts);
                if (!text.ok()) return text.error();
                return Formatted{std::move(text).value(), std::move(binds)};
            }
            break;
        case 2:
            if (auto c = dynamic_cast<const SFilterComparison*>(&item))
                return formatter.Comparison(c->Name, c->Operator, c->Value);
            break;
        default:
            break;
    }
    return Error(kUnknownItem);
}

Result<Formatted> MangoFilterToString(const Value& filter, IFormatter& formatter) {
    auto item = GetMangoFilter(filter);
    if (!item.ok()) return item.error();
    if (!*item) return Formatted{};
    return FilterItemToString(**item, formatter);
}

FilterItemPtr MangoFilterMap(const FilterItemPtr& item,
                             const std::function<FilterItemPtr(const FilterItemPtr&)>& fn) {
    auto logical = std::dynamic_pointer_cast<const SFilterLogical>(item);
    // A null item takes this path too, so fn must cope with nullptr.
    if (!logical || !item || item->GetType() != 1) return fn(item);
    std::vector<FilterItemPtr> items;
    items.reserve(logical->Items.size());
    for (const auto& sub : logical->Items) items.push_back(fn(sub));
    // Items are const and may be shared with other trees, so the rewrite builds a new group and
    // leaves the old one as it was.
    return NewLogical(logical->Operator, std::move(items));
}

FilterItemPtr MangoFilterMapComparison(
    const FilterItemPtr& item,
    const std::function<FilterItemPtr(const std::shared_ptr<const SFilterComparison>&)>& fn) {
    return MangoFilterMap(item, [&fn](const FilterItemPtr& sub) -> FilterItemPtr {
        if (auto c = std::dynamic_pointer_cast<const SFilterComparison>(sub)) return fn(c);
        return sub;
    });
}

// ---------------------------------------------------------------------------------------------
// Sorts

namespace {

Result<SortList> ProcessSort(Node list) {
    SortList out;
    Error err = list.ForEachElement([&](Node element) -> Error {
        if (element.IsMap()) {
            // An object with several keys gives one sort key per entry, in sorted name order:
            // {"b": 1, "a": -1} sorts by a first. Where precedence matters, the list needs one
            // object per key.
            element.ForEachEntry([&](const std::string& name, Node dir) -> Error {
                out.push_back(SSortItem{name, SortDir(dir.Copy())});
                return {};
            });
        } else if (auto s = element.v ? element.v->get_if<SSortItem>() : nullptr) {
            out.push_back(*s);
        } else if (auto raw = std::dynamic_pointer_cast<const SMangoRaw>(element.Item())) {
            out.push_back(std::move(raw));
        } else {
            return Error(kInvalidSort);
        }
        return {};
    });
    if (!err.ok()) return err;
    return out;
}

}  // namespace

Result<SortList> GetMangoSort(const Value& sort) {
    if (sort.is_null()) return SortList{};
    if (Node n = Node::Of(sort); n.IsList()) return ProcessSort(n);
    if (auto j = sort.json(); j && j->is_string())
        return ParseMangoSortString(j->get_ref<const std::string&>());
    // A lone object, SSortItem or raw fragment is refused; it has to stand in a list.
    return Error(kInvalidSortObject);
}

Result<SortList> ParseMangoSortString(std::string_view text) {
    auto doc = DecodeMangoJson(text);
    if (!doc.ok()) return doc.error();
    if (!doc->is_array()) return Error(kInvalidSortString);
    return ProcessSort(Node::Of(*doc));
}

Result<SortList> ProcessMangoSortJson(const ValueList& list) {
    const Value value(list);
    return ProcessSort(Node::Of(value));
}

Result<Formatted> MangoSortToString(const Value& sort, IFormatter& formatter) {
    auto list = GetMangoSort(sort);
    if (!list.ok()) return list.error();
    std::vector<std::string> texts;
    ValueList binds;
    for (const auto& entry : *list) {
        if (auto s = std::get_if<SSortItem>(&entry)) {
            texts.push_back(formatter.Sort(s->Name, s->Dir));
        } else {
            const auto& raw = std::get<std::shared_ptr<const SMangoRaw>>(entry);
            texts.push_back(formatter.Raw(raw->Text));
            binds.insert(binds.end(), raw->Binds.begin(), raw->Binds.end());
        }
    }
    // SortGroup is called even for an empty list, so the formatter decides what the absence of a
    // sort looks like.
    return Formatted{formatter.SortGroup(texts), std::move(binds)};
}

}  // namespace db
