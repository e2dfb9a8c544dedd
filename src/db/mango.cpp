#include "db/mango.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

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

std::string DumpJson(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The entries of a map Value (program map or JSON object), or nullopt.
std::optional<ValueMap> AsMap(const Value& v) {
    if (auto m = v.get_if<ValueMap>()) return *m;
    if (auto j = v.json(); j && j->is_object()) {
        ValueMap out;
        for (const auto& [k, e] : j->items()) out.emplace(k, Value(e));
        return out;
    }
    return std::nullopt;
}

// The elements of a list Value (program list or JSON array), or nullopt.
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

// Filter items that parsing accepts ready-made.
bool IsKnownItem(const FilterItemPtr& item) {
    return item && (dynamic_cast<const SFilterLogical*>(item.get()) ||
                    dynamic_cast<const SFilterComparison*>(item.get()) ||
                    dynamic_cast<const SMangoRaw*>(item.get()));
}

bool IsLogicalWord(const std::string& key) {
    return key == "$or" || key == "$and" || key == "$not";
}

Result<FilterItemPtr> ParseLogical(const std::string& op, const Value& value) {
    ValueList operands;
    if (auto l = AsList(value)) {
        operands = std::move(*l);
    } else {
        operands.push_back(value);
    }
    std::vector<FilterItemPtr> items;
    items.reserve(operands.size());
    for (const auto& operand : operands) {
        if (auto m = AsMap(operand)) {
            auto sub = ProcessMangoFilterMap(*m);
            if (!sub.ok()) return sub.error();
            items.push_back(std::move(sub).value());
        } else if (auto item = operand.item(); IsKnownItem(item)) {
            items.push_back(std::move(item));
        } else {
            return Error(kInvalidExpression);
        }
    }
    if (items.empty()) return Error(kEmptyLogical);
    return FilterItemPtr(NewLogical(op, std::move(items)));
}

// The integer part of a JSON number, cut toward zero and kept inside int.
int SortDir(const Value& v) {
    auto j = v.json();
    if (!j || !j->is_number()) return 1;
    if (j->is_number_integer()) {
        int64_t i = j->is_number_unsigned()
                        ? static_cast<int64_t>(std::min<uint64_t>(j->get<uint64_t>(), INT64_MAX))
                        : j->get<int64_t>();
        return static_cast<int>(std::clamp<int64_t>(i, INT32_MIN, INT32_MAX));
    }
    double d = j->get<double>();
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    d = std::clamp(d, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
    return static_cast<int>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

bool Value::is_null() const {
    auto j = json();
    return j && j->is_null();
}

FilterItemPtr Value::item() const {
    if (auto p = get_if<FilterItemPtr>()) return *p;
    return nullptr;
}

std::string FormatTimestamp(Timestamp t) {
    using namespace std::chrono;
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
    try {
        return json::parse(text, [](int, json::parse_event_t event, json& parsed) {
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
    if (auto m = AsMap(filter)) return ProcessMangoFilterMap(*m);
    if (auto j = filter.json(); j && j->is_string())
        return ParseMangoFilterString(j->get_ref<const std::string&>());
    if (auto p = filter.get_if<FilterItemPtr>()) {
        if (!*p) return FilterItemPtr();
        if (IsKnownItem(*p)) return *p;
    }
    return Error(kInvalidFilter);
}

Result<FilterItemPtr> ParseMangoFilterString(std::string_view text) {
    auto doc = DecodeMangoJson(text);
    if (!doc.ok()) return doc.error();
    if (!doc->is_object()) return Error(kInvalidFilter);
    return ProcessMangoFilterMap(*AsMap(Value(std::move(doc).value())));
}

Result<FilterItemPtr> ProcessMangoFilterMap(const ValueMap& map) {
    std::vector<FilterItemPtr> items;
    for (const auto& [key, value] : map) {
        if (IsLogicalWord(key)) {
            auto item = ParseLogical(key, value);
            if (!item.ok()) return item.error();
            items.push_back(std::move(item).value());
            continue;
        }
        if (auto ops = AsMap(value)) {
            if (ops->empty()) items.push_back(NewComparison(key, "$eq", Value()));
            for (const auto& [op, operand] : *ops) items.push_back(NewComparison(key, op, operand));
        } else {
            items.push_back(NewComparison(key, "$eq", value));
        }
    }
    if (items.size() == 1) return std::move(items.front());
    return FilterItemPtr(NewLogical("$and", std::move(items)));
}

Result<Formatted> FilterItemToString(const IMongoFilterItem& item, IFormatter& formatter) {
    switch (item.GetType()) {
        case -1:
            if (auto raw = dynamic_cast<const SMangoRaw*>(&item))
                return Formatted{"( " + formatter.Raw(raw->Text) + " )", raw->Binds};
            break;
        case 1:
            if (auto logical = dynamic_cast<const SFilterLogical*>(&item)) {
                std::vector<std::string> texts;
                ValueList binds;
                for (const auto& sub : logical->Items) {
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
    if (!logical || !item || item->GetType() != 1) return fn(item);
    std::vector<FilterItemPtr> items;
    items.reserve(logical->Items.size());
    for (const auto& sub : logical->Items) items.push_back(fn(sub));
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

Result<SortList> GetMangoSort(const Value& sort) {
    if (sort.is_null()) return SortList{};
    if (auto l = AsList(sort)) return ProcessMangoSortJson(*l);
    if (auto j = sort.json(); j && j->is_string())
        return ParseMangoSortString(j->get_ref<const std::string&>());
    return Error(kInvalidSortObject);
}

Result<SortList> ParseMangoSortString(std::string_view text) {
    auto doc = DecodeMangoJson(text);
    if (!doc.ok()) return doc.error();
    if (!doc->is_array()) return Error(kInvalidSortString);
    return ProcessMangoSortJson(*AsList(Value(std::move(doc).value())));
}

Result<SortList> ProcessMangoSortJson(const ValueList& list) {
    SortList out;
    for (const auto& element : list) {
        if (auto m = AsMap(element)) {
            for (const auto& [name, dir] : *m) out.push_back(SSortItem{name, SortDir(dir)});
        } else if (auto s = element.get_if<SSortItem>()) {
            out.push_back(*s);
        } else if (auto raw = std::dynamic_pointer_cast<const SMangoRaw>(element.item())) {
            out.push_back(std::move(raw));
        } else {
            return Error(kInvalidSort);
        }
    }
    return out;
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
    return Formatted{formatter.SortGroup(texts), std::move(binds)};
}

}  // namespace db
