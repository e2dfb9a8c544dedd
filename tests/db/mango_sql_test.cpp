// Filter and sort parsing, the PostgreSQL formatter and the statement builders.

#include <gtest/gtest.h>

#include <thread>

#include "db/mango.h"
#include "db/object_store.h"
#include "db/sql_format.h"

namespace {

using db::NewRaw;
using db::Value;
using db::ValueList;
using db::ValueMap;
using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Parsing: the shape of the parsed tree (FormatValue prints comparisons as {name op value}
// and groups as {op items...}; JSON numbers print as doubles, 1.0).

struct ParseCase {
    // Goes into the trace, so a failing row can be found in the table.
    const char* name;
    // A string here is JSON text still to be parsed, while a ValueMap or ValueList is a tree built
    // by the program. The difference shows in the expected trees: 1 from text prints as 1.0, 1
    // from a program map stays 1.
    Value filter;
    // Keys of a JSON object come out sorted, because nlohmann::json keeps objects in a sorted map.
    // That is why {"$lt": 65, "$gt": 18} is expected as $gt first, then $lt. Arrays keep their
    // written order.
    std::string tree;   // expected FormatValue of the item, when no error
    // The prefix form serves errors passed on from the JSON library, where just the leading
    // exception id is pinned and not the rest of its wording.
    std::string error;  // expected error text, or a prefix when it ends in '*'
};

// Parsing settles structure alone. An operator such as $regex gets through here and is refused
// later by the formatter, whereas a group with no operands or with a non-object operand is already
// refused here.
TEST(MangoFilter, ParsesAndRefuses) {
    const ParseCase cases[] = {
        {"single column gives one comparison", R"({"first_name": "Ann"})", "{first_name $eq Ann}",
         ""},
        {"two columns give an implicit $and", R"({"a": 1, "b": {"$gt": 2}})",
         "{$and {a $eq 1.0} {b $gt 2.0}}", ""},
        {"empty object gives an empty $and", "{}", "{$and}", ""},
        {"$or with an object operand", R"({"$or": {"a": 1}})", "{$or {a $eq 1.0}}", ""},
        {"$not is a logical item", R"({"$not": [{"a": 1}]})", "{$not {a $eq 1.0}}", ""},
        {"empty column object is $eq null", R"({"x": {}})", "{x $eq null}", ""},
        {"null column value is $eq null", R"({"x": null})", "{x $eq null}", ""},
        {"list value is $eq with the list", R"({"x": [1, "a"]})", "{x $eq [1.0,\"a\"]}", ""},
        {"operators are not checked when parsing", R"({"x": {"$regex": "a"}})", "{x $regex a}", ""},
        {"unknown $ word is a column", R"({"$nor": 1})", "{$nor $eq 1.0}", ""},
        {"logical words are case-sensitive", R"({"$OR": [1]})", "{$OR $eq [1.0]}", ""},
        {"several operators on one column combine by $and", R"({"age": {"$lt": 65, "$gt": 18}})",
         "{$and {age $gt 18.0} {age $lt 65.0}}", ""},
        {"nested groups keep operand order",
         R"({"$or": [{"b": 2}, {"$and": [{"c": 3}, {"a": 1}]}]})",
         "{$or {b $eq 2.0} {$and {c $eq 3.0} {a $eq 1.0}}}", ""},
        {"empty $or", R"({"$or": []})", "", "empty logical expression"},
        {"number operand", R"({"$or": [1]})", "", "invalid expression"},
        {"null operand", R"({"$and": [null]})", "", "invalid expression"},
        {"string operand", R"({"$and": "a"})", "", "invalid expression"},
        {"nested error stops everything", R"({"a": 1, "$or": [{"$and": []}]})", "",
         "empty logical expression"},
        {"array text", "[1]", "", "invalid mango filter"},
        {"string text", R"("x")", "", "invalid mango filter"},
        {"broken text", "{", "", "[json.exception.parse_error.101]*"},
        {"number value", Value(5), "", "invalid mango filter"},
        {"boolean value", Value(true), "", "invalid mango filter"},
        {"sort item value", Value(db::SSortItem{"a", 1}), "", "invalid mango filter"},
        {"program map with a raw operand",
         ValueMap{{"$and", ValueList{ValueMap{{"a", 1}}, NewRaw("x > ?", {2})}}},
         "{$and {a $eq 1} raw(x > ? [2])}", ""},
        {"program map with a program list column value",
         ValueMap{{"id", ValueMap{{"$in", ValueList{1, 2}}}}}, "{id $in [1 2]}", ""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to each failure message until the end of this loop pass.
        SCOPED_TRACE(c.name);
        auto item = db::GetMangoFilter(c.filter);
        if (!c.error.empty()) {
            // The streamed message is evaluated only when the assertion fails, that is when item
            // does hold a value, so reading *item there is valid.
            ASSERT_FALSE(item.ok()) << db::FormatValue(Value(*item));
            // rfind with start position 0 can match only at the very beginning, so a result of 0
            // means the text starts with the prefix. The substr drops the closing '*' first.
            if (c.error.back() == '*')
                EXPECT_EQ(item.error().text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
                    << item.error().text();
            else
                EXPECT_EQ(item.error().text(), c.error);
            // A refused filter has no item to read, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(item.ok()) << item.error().text();
        // Even {} must give an item, an empty $and. A null pointer is reserved for a null Value,
        // as the next test shows.
        ASSERT_NE(*item, nullptr);
        EXPECT_EQ(db::FormatValue(Value(*item)), c.tree);
    }
}

// Three outcomes have to stay apart: a null Value succeeds with a null pointer, a ready-made item
// succeeds with that same item, and bad input is an error.
TEST(MangoFilter, NullIsNoFilterAndItemsPassUnchanged) {
    auto none = db::GetMangoFilter(Value());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, nullptr);

    db::FilterItemPtr raw = NewRaw("random() < ?", {0.5});
    db::FilterItemPtr cmp = db::NewComparison("a", "$eq", 1);
    // The group reuses raw and cmp as operands, so the loop below covers a raw item, a comparison
    // and a logical item.
    db::FilterItemPtr group = db::NewLogical("$or", {raw, cmp});
    for (const auto& item : {raw, cmp, group}) {
        auto got = db::GetMangoFilter(Value(item));
        ASSERT_TRUE(got.ok());
        // Compares addresses and not contents, so a copy with equal contents would fail.
        EXPECT_EQ(got->get(), item.get());
    }
    // Operands that are items are taken as they are, not copied.
    auto parsed = db::GetMangoFilter(ValueMap{{"$or", ValueList{raw, cmp}}});
    ASSERT_TRUE(parsed.ok());
    auto logical = std::dynamic_pointer_cast<const db::SFilterLogical>(*parsed);
    ASSERT_NE(logical, nullptr);
    // Type code 1 stands for a logical item. A raw item reports -1, as the MangoFilterMap check
    // further down shows.
    EXPECT_EQ(logical->GetType(), 1);
    EXPECT_EQ(logical->GetOperator(), "$or");
    // Must be an assertion that stops the test, since the two lines below index the list.
    ASSERT_EQ(logical->GetItems().size(), 2u);
    EXPECT_EQ(logical->GetItems()[0].get(), raw.get());
    EXPECT_EQ(logical->GetItems()[1].get(), cmp.get());
}

// The third number is the largest unsigned 64-bit integer. The JSON library would by itself keep
// it as an integer, so the test shows that integers of either sign and of full width are turned
// into doubles. A double cannot hold this one exactly and rounds it to 2^64.
TEST(MangoFilter, JsonNumbersAreDoubles) {
    auto item = db::GetMangoFilter(Value(R"({"a": 1, "b": -7, "c": 18446744073709551615})"));
    ASSERT_TRUE(item.ok());
    auto logical = std::dynamic_pointer_cast<const db::SFilterLogical>(*item);
    ASSERT_NE(logical, nullptr);
    // Three columns in one object give an implicit $and, so each operand is expected to be a
    // comparison.
    for (const auto& sub : logical->GetItems()) {
        auto c = std::dynamic_pointer_cast<const db::SFilterComparison>(sub);
        ASSERT_NE(c, nullptr);
        // json() gives a pointer that is null when the value is not JSON, so it is checked before
        // the next line follows it.
        ASSERT_NE(c->GetValue().json(), nullptr);
        EXPECT_TRUE(c->GetValue().json()->is_number_float()) << c->GetName();
    }
}

// ---------------------------------------------------------------------------------------------
// Formatting filters as PostgreSQL conditions.

struct SqlCase {
    const char* name;
    Value filter;
    // Number of the first placeholder. With 5 the first bind is written as $5, which lets a
    // condition follow other parameters in a longer statement.
    int first_param;
    std::string text;
    // Listed in placeholder order: the first entry belongs to $first_param, the second to the
    // number after it. JSON numbers are parsed as doubles but the lists hold plain integers, so a
    // row passes only if 1.0 from the text matches 1 here.
    ValueList binds;
    std::string error;
};

// Placeholders are numbered as the text is written, left to right, and the sorted JSON keys decide
// that order. In the nested groups row "$or" sorts before "d", so a, b and c take $1 to $3 and d
// takes $4, although d stands first in the filter.
TEST(PGFilter, FormatsConditions) {
    // Some conditions use up no number. A null becomes "is null", an empty $in becomes false and
    // an empty $nin becomes true, so the next operand takes the number they left free: {"a": null,
    // "b": 2} binds b as $1.
    const SqlCase cases[] = {
        {"comparison", R"({"age": {"$gte": 18}})", 1, R"("age" >= $1)", {18}, ""},
        {"like is case-insensitive",
         R"({"name": {"$like": "an%"}})",
         1,
         R"("name" ilike $1)",
         {"an%"},
         ""},
        {"numbering starts where asked", R"({"a": "x"})", 5, R"("a" = $5)", {"x"}, ""},
        {"every operator word",
         R"({"$and": [{"a": {"$eq": 1}}, {"b": {"$gt": 2}}, {"c": {"$lt": 3}},
                      {"d": {"$lte": 4}}, {"e": {"$ne": 5}}]})",
         1,
         R"(( "a" = $1 and "b" > $2 and "c" < $3 and "d" <= $4 and "e" != $5 ))",
         {1, 2, 3, 4, 5},
         ""},
        {"null", R"({"x": null})", 1, R"("x" is null)", {}, ""},
        {"not null", R"({"x": {"$ne": null}})", 1, R"("x" is not null)", {}, ""},
        {"null with another operator", R"({"x": {"$gt": null}})", 1, R"("x" is null)", {}, ""},
        {"empty column object", R"({"x": {}})", 1, R"("x" is null)", {}, ""},
        {"null takes no parameter",
         R"({"a": null, "b": 2})",
         1,
         R"(( "a" is null and "b" = $1 ))",
         {2},
         ""},
        {"in", R"({"id": {"$in": [1, 2, 3]}})", 1, R"("id" in ($1, $2, $3))", {1, 2, 3}, ""},
        {"nin", R"({"id": {"$nin": [4]}})", 1, R"("id" not in ($1))", {4}, ""},
        {"in with nothing matches nothing",
         R"({"id": {"$in": []}, "b": 1})",
         1,
         R"(( "b" = $1 and false ))",
         {1},
         ""},
        {"nin with nothing matches all", R"({"id": {"$nin": []}})", 1, "true", {}, ""},
        {"in of a program list",
         ValueMap{{"id", ValueMap{{"$in", ValueList{"a", "b"}}}}},
         1,
         R"("id" in ($1, $2))",
         {"a", "b"},
         ""},
        {"in needs a list", R"({"id": {"$in": 5}})", 1, "", {}, "value of $in must be a list"},
        {"nin needs a list",
         R"({"id": {"$nin": null}})",
         1,
         "",
         {},
         "value of $nin must be a list"},
        {"or", R"({"$or": [{"a": 1}, {"b": 2}]})", 1, R"(( "a" = $1 or "b" = $2 ))", {1, 2}, ""},
        {"one-item and", R"({"$and": [{"a": 1}]})", 1, R"(( "a" = $1 ))", {1}, ""},
        {"raw continues the numbering",
         ValueMap{
             {"$and", ValueList{ValueMap{{"a", 1}},
                                NewRaw("last_click_ts >= now() - (?)::interval", {"7 days"})}}},
         1,
         R"(( "a" = $1 and ( last_click_ts >= now() - ($2)::interval ) ))",
         {1, "7 days"},
         ""},
        {"raw before a comparison",
         ValueMap{{"$or", ValueList{NewRaw("f(?, ?)", {"p", "q"}), ValueMap{{"a", 3}}}}},
         1,
         R"(( ( f($1, $2) ) or "a" = $3 ))",
         {"p", "q", 3},
         ""},
        {"raw alone, multibyte text",
         Value(NewRaw("name in ('ä', ?) and x = ?", {"é", 2})),
         1,
         "( name in ('ä', $1) and x = $2 )",
         {"é", 2},
         ""},
        {"not of one operand", R"({"$not": [{"a": 1}]})", 1, R"(( not ( "a" = $1 ) ))", {1}, ""},
        {"not of several operands",
         R"({"$not": [{"a": 1}, {"b": {"$in": [2, 3]}}]})",
         1,
         R"(( not ( "a" = $1 and "b" in ($2, $3) ) ))",
         {1, 2, 3},
         ""},
        {"nested groups in parameter order",
         R"({"d": "x", "$or": [{"a": 1, "b": 2}, {"c": {"$in": [3]}}]})",
         1,
         R"(( ( ( "a" = $1 and "b" = $2 ) or "c" in ($3) ) and "d" = $4 ))",
         {1, 2, 3, "x"},
         ""},
        {"several operators on one column",
         R"({"age": {"$gt": 18, "$lt": 65}})",
         1,
         R"(( "age" > $1 and "age" < $2 ))",
         {18, 65},
         ""},
        {"quote inside a name is doubled", R"({"a\"b": 1})", 1, R"("a""b" = $1)", {1}, ""},
        {"expression-looking key stays one identifier",
         R"~({"lower(name)": "ann"})~",
         1,
         R"~("lower(name)" = $1)~",
         {"ann"},
         ""},
        {"injection attempt stays inside the identifier",
         R"({"a\" = 1 or \"1": 1})",
         1,
         R"("a"" = 1 or ""1" = $1)",
         {1},
         ""},
        {"booleans and texts are binds",
         R"({"active": true, "note": "it's"})",
         1,
         R"(( "active" = $1 and "note" = $2 ))",
         {true, "it's"},
         ""},
        {"unknown $ word column", R"({"$nor": 1})", 1, R"("$nor" = $1)", {1}, ""},
        {"unknown operator", R"({"x": {"$foo": 1}})", 1, "", {}, "unknown operator: $foo"},
        {"regex is not an operator",
         R"({"x": {"$regex": "a"}})",
         1,
         "",
         {},
         "unknown operator: $regex"},
        {"failing second operand gives its error",
         R"({"$or": [{"a": 1}, {"b": {"$bad": 1}}]})",
         1,
         "",
         {},
         "unknown operator: $bad"},
        {"unknown logical operator of a program item",
         Value(db::NewLogical("$xor", {db::NewComparison("a", "$eq", 1)})),
         1,
         "",
         {},
         "unknown operator: $xor"},
        {"empty group", "{}", 1, "(  )", {}, ""},
        {"parse errors pass through", "[1]", 1, "", {}, "invalid mango filter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing and formatting happen in this one call, so a row's expected error may come from
        // either step.
        auto got = db::PGMangoFilterToSQL(c.filter, c.first_param);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok()) << got->text;
            EXPECT_EQ(got.error().text(), c.error);
            // No statement exists after an error, and reading got->text below would be invalid.
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got->text, c.text);
        // Text and binds are checked separately because right text with swapped binds would still
        // compare wrong columns with wrong values.
        EXPECT_EQ(got->binds, c.binds) << db::FormatValues(got->binds);
    }
}

// An item of a kind the formatter does not know.
struct OtherItem : db::IMongoFilterItem {
    // Neither 1, the code of logical items, nor -1, the code of raw items.
    int GetType() const override { return 7; }
};

// An item of unknown kind has to give an error and not be dropped, since leaving out one condition
// would change which rows the filter matches.
TEST(PGFilter, UnknownItemKinds) {
    db::FilterItemPtr other = std::make_shared<OtherItem>();
    // The known comparison comes first, so formatting has already produced some text when it
    // reaches the unknown operand. The whole result must still be an error.
    db::SFilterLogical group("$and", {db::NewComparison("a", "$eq", 1), other});
    // Assembled by hand from name quoting, operator lookup and a placeholder counter starting at
    // $1, because this test calls the formatter directly.
    db::SFormatterSql f(db::PGEscapeName, db::PGGetOperator, db::NewPGParamIterator(1));
    auto got = db::FilterItemToString(group, f);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "unknown filter item");

    // A base item reporting its own type code.
    db::SFilterItem plain;
    // Overwrites the type code of a plain base item, giving a second unknown kind without a new
    // class.
    plain.Type = 3;
    got = db::FilterItemToString(plain, f);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "unknown filter item");

    // Not accepted as a ready-made filter either.
    auto parsed = db::GetMangoFilter(Value(other));
    ASSERT_FALSE(parsed.ok());
    // The wording tells where the bad item stood: at the top it is an invalid filter, as an
    // operand of $or it is an invalid expression.
    EXPECT_EQ(parsed.error().text(), "invalid mango filter");
    auto operand = db::GetMangoFilter(ValueMap{{"$or", ValueList{other}}});
    ASSERT_FALSE(operand.ok());
    EXPECT_EQ(operand.error().text(), "invalid expression");
}

// ---------------------------------------------------------------------------------------------
// The one-level rewrite.

TEST(MangoFilterMap, RewritesDirectItemsOnly) {
    // The top $and has two direct operands, a last_click comparison and an $or that holds a second
    // last_click one level deeper.
    auto parsed = db::GetMangoFilter(
        Value(R"({"$and": [{"last_click": "7 days"}, {"$or": [{"last_click": "1 day"},
                                                             {"c": 3}]}]})"));
    ASSERT_TRUE(parsed.ok());
    // Records each column handed to the callback, so the test can tell an item that was not
    // visited from one that was visited and kept.
    std::vector<std::string> seen;
    // The callback's return type is spelled out because its branches return different pointer
    // types, which a lambda could not deduce by itself.
    auto out = db::MangoFilterMapComparison(
        *parsed, [&](const std::shared_ptr<const db::SFilterComparison>& c) -> db::FilterItemPtr {
            seen.push_back(c->GetName());
            // Returning the item it was given keeps that operand in the new group.
            if (c->GetName() != "last_click") return c;
            // The old value moves into the raw item's parameter list, so "7 days" still travels as
            // a bind and does not become part of the SQL text.
            return NewRaw("last_click_ts >= now() - (?)::interval", {c->GetValue()});
        });
    // The nested $or is not visited, so its last_click stays a plain column.
    EXPECT_EQ(seen, std::vector<std::string>{"last_click"});
    // Formatting the rewritten tree shows that the raw item joins the numbering: it takes $1, and
    // the nested $or goes on with $2 and $3.
    auto sql = db::PGMangoFilterToSQL(Value(out), 1);
    ASSERT_TRUE(sql.ok()) << sql.error().text();
    EXPECT_EQ(
        sql->text,
        R"(( ( last_click_ts >= now() - ($1)::interval ) and ( "last_click" = $2 or "c" = $3 ) ))");
    EXPECT_EQ(sql->binds, (ValueList{"7 days", "1 day", 3}));
    // The input tree is left as it was.
    EXPECT_EQ(db::FormatValue(Value(*parsed)),
              "{$and {last_click $eq 7 days} {$or {last_click $eq 1 day} {c $eq 3.0}}}");

    // A single comparison is handed to the function itself.
    auto single = db::NewComparison("last_click", "$eq", "2 days");
    // With no group around it, the callback's result is the whole result.
    auto replaced = db::MangoFilterMapComparison(
        single, [](const auto& c) -> db::FilterItemPtr { return NewRaw("x", {c->GetValue()}); });
    EXPECT_EQ(db::FormatValue(Value(replaced)), "raw(x [2 days])");

    // MangoFilterMap hands nested groups and raw items to the function whole.
    std::vector<int> types;
    // One raw operand and one nested group, the two kinds that the comparison-only rewrite above
    // does not hand to its callback.
    auto group = db::NewLogical(
        "$or", {NewRaw("r"), db::NewLogical("$and", {db::NewComparison("a", "$eq", 1)})});
    auto same = db::MangoFilterMap(group, [&](const db::FilterItemPtr& i) {
        types.push_back(i->GetType());
        return i;
    });
    // -1 is the raw item and 1 the nested $and. A third entry would mean that the comparison
    // inside the $and had been visited as well.
    EXPECT_EQ(types, (std::vector<int>{-1, 1}));
    // A new group is built even when the callback returns each operand unchanged, so callers
    // cannot use pointer equality to see whether anything was rewritten. The contents do match.
    EXPECT_NE(same.get(), group.get());
    EXPECT_EQ(db::FormatValue(Value(same)), db::FormatValue(Value(group)));
}

// ---------------------------------------------------------------------------------------------
// Sorts.

struct SortCase {
    const char* name;
    // Takes the same forms as a filter, JSON text or program values, but has to be a list. The
    // order of its elements is the order of the sort.
    Value sort;
    std::string text;
    std::string error;
};

// Descending needs a direction that is exactly -1 once its fraction is cut off: -1.5 becomes -1
// and sorts descending, -0.5 becomes 0 and -2 stays -2, so both sort ascending. A text direction,
// even "desc", is ascending too.
TEST(PGSort, ParsesAndFormats) {
    const SortCase cases[] = {
        {"descending then ascending", R"([{"name": -1}, {"age": 1}])", R"("name" desc, "age" asc)",
         ""},
        {"text direction is ascending", R"([{"name": "desc"}])", R"("name" asc)", ""},
        {"zero is ascending", R"([{"name": 0}])", R"("name" asc)", ""},
        {"fraction cut toward zero: -1.5", R"([{"n": -1.5}])", R"("n" desc)", ""},
        {"fraction cut toward zero: -0.5", R"([{"n": -0.5}])", R"("n" asc)", ""},
        {"-2 is ascending", R"([{"n": -2}])", R"("n" asc)", ""},
        {"quote in a sort name", R"([{"a\"b": -1}])", R"("a""b" desc)", ""},
        {"empty list", "[]", "", ""},
        {"program list with items",
         ValueList{db::SSortItem{"created", -1}, ValueMap{{"id", 1}}, NewRaw("random()")},
         R"("created" desc, "id" asc, random())", ""},
        {"object text", "{}", "", "invalid mango sort string"},
        {"string text", R"("a")", "", "invalid mango sort string"},
        {"null element", "[null]", "", "invalid mango sort"},
        {"string element", R"(["name"])", "", "invalid mango sort"},
        {"list element", "[[1]]", "", "invalid mango sort"},
        {"comparison item element", ValueList{db::NewComparison("a", "$eq", 1)}, "",
         "invalid mango sort"},
        {"number", Value(5), "", "invalid mango sort object"},
        {"map", ValueMap{{"a", 1}}, "", "invalid mango sort object"},
        {"broken text", "[", "", "[json.exception.parse_error.101]*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes no starting number, unlike the filter call, so the rows here use raw items without
        // parameters.
        auto got = db::PGMangoSortToSQL(c.sort);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok()) << got->text;
            if (c.error.back() == '*')
                EXPECT_EQ(got.error().text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
                    << got.error().text();
            else
                EXPECT_EQ(got.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got->text, c.text);
        // Directions are written into the text as asc or desc, so they need no binds.
        EXPECT_TRUE(got->binds.empty());
    }
    auto none = db::GetMangoSort(Value());
    ASSERT_TRUE(none.ok());
    // A null sort is a valid empty list and not an error, which lets callers pass on an absent
    // sort unchecked.
    EXPECT_TRUE(none->empty());
    // 3.9 is stored as 3: the parser only cuts the fraction and does not reduce a direction to 1
    // or -1. Reading a number other than -1 as ascending is left to the formatter.
    auto dirs = db::GetMangoSort(Value(R"([{"b": -1}, {"a": 3.9}])"));
    ASSERT_TRUE(dirs.ok());
    ASSERT_EQ(dirs->size(), 2u);
    // std::get throws if the element holds a raw item, so this line also checks which kind was
    // parsed.
    EXPECT_EQ(std::get<db::SSortItem>((*dirs)[0]), (db::SSortItem{"b", -1}));
    EXPECT_EQ(std::get<db::SSortItem>((*dirs)[1]), (db::SSortItem{"a", 3}));
}

// ---------------------------------------------------------------------------------------------
// Statement builders.

TEST(PGStatements, Select) {
    struct Case {
        const char* name;
        // A plain name is quoted, while an expression such as count(*) or t.* goes in as written.
        // A name with a quote in it, a"b, comes out as "a""b".
        std::vector<std::string> columns;
        // Placed after "from" as given, without quoting, which is what lets it be a subquery or
        // carry an alias such as "public.t x".
        std::string source;
        // Null, zero, empty text and empty containers all mean absent and leave out the where or
        // order by clause. Another number is an error: 0 is absent, 5 is refused.
        Value filter, sort;
        // Each adds its clause only when above zero, and independently of the other, so an offset
        // can stand without a limit. Zero and negative values mean no limit and no offset.
        int limit, offset;
        std::string text;
        ValueList binds;
        std::string error;
    };
    // Shared by the first two rows, whose statements differ only in the sort and the limit.
    const Value in34 = R"({"country_region_id": {"$in": [3, 4]}})";
    // The filter is numbered before the sort. In the raw sort row the filter uses $1 for a, so
    // abs(x - ?) becomes abs(x - $2) and its 5 is the second bind. Limit and offset are written as
    // digits and use no parameter.
    const Case cases[] = {
        {"filter",
         {"country_region_id", "code"},
         "country_region_code",
         in34,
         Value(),
         0,
         0,
         R"(select "country_region_id","code" from country_region_code where "country_region_id" in ($1, $2))",
         {3, 4},
         ""},
        {"random sample",
         {"country_region_id", "code"},
         "country_region_code",
         in34,
         ValueList{NewRaw("random()")},
         100,
         0,
         R"(select "country_region_id","code" from country_region_code where "country_region_id" in ($1, $2) order by random() limit 100)",
         {3, 4},
         ""},
        {"limit and offset",
         {"id"},
         "t",
         Value(),
         Value(),
         10,
         20,
         R"(select "id" from t limit 10 offset 20)",
         {},
         ""},
        {"negative limit and offset add nothing",
         {"id"},
         "t",
         Value(),
         Value(),
         -1,
         -5,
         R"(select "id" from t)",
         {},
         ""},
        {"offset without limit",
         {"id"},
         "t",
         Value(),
         Value(),
         0,
         7,
         R"(select "id" from t offset 7)",
         {},
         ""},
        {"expressions and quotes in columns",
         {"count(*)", "t.*", "a\"b"},
         "public.t x",
         Value(),
         Value(),
         0,
         0,
         R"(select count(*),t.*,"a""b" from public.t x)",
         {},
         ""},
        {"subquery source is not quoted",
         {"id"},
         "(select id from t where k = 1) s",
         R"({"id": {"$gt": 5}})",
         R"([{"id": -1}])",
         0,
         0,
         R"(select "id" from (select id from t where k = 1) s where "id" > $1 order by "id" desc)",
         {5},
         ""},
        {"absent filters and sorts: empty text",
         {"id"},
         "t",
         Value(""),
         Value(""),
         0,
         0,
         R"(select "id" from t)",
         {},
         ""},
        {"absent filters and sorts: zero",
         {"id"},
         "t",
         Value(0),
         Value(0),
         0,
         0,
         R"(select "id" from t)",
         {},
         ""},
        {"absent filters and sorts: empty map and list",
         {"id"},
         "t",
         ValueMap{},
         ValueList{},
         0,
         0,
         R"(select "id" from t)",
         {},
         ""},
        {"absent filters and sorts: empty JSON",
         {"id"},
         "t",
         Value(json::object()),
         Value(json::array()),
         0,
         0,
         R"(select "id" from t)",
         {},
         ""},
        {"raw sort parameters follow the filter's",
         {"id"},
         "t",
         R"({"a": 1})",
         ValueList{NewRaw("abs(x - ?)", {5})},
         0,
         0,
         R"(select "id" from t where "a" = $1 order by abs(x - $2))",
         {1, 5},
         ""},
        {"filter error", {"id"}, "t", Value(5), Value(), 0, 0, "", {}, "invalid mango filter"},
        {"sort error", {"id"}, "t", Value(), Value(5), 0, 0, "", {}, "invalid mango sort object"},
        {"operator error",
         {"id"},
         "t",
         R"({"a": {"$x": 1}})",
         Value(),
         0,
         0,
         "",
         {},
         "unknown operator: $x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Either the filter or the sort can fail here, and the error comes back with the wording
        // of the parser or formatter that refused it.
        auto got = db::PGMakeSelect(c.columns, c.source, c.filter, c.sort, c.limit, c.offset);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok()) << got->text;
            EXPECT_EQ(got.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got->text, c.text);
        EXPECT_EQ(got->binds, c.binds) << db::FormatValues(got->binds);
    }
}

// Columns keep the order in which the caller lists them, unlike the sorted keys of a filter, so
// placeholders can be matched to values by position.
TEST(PGStatements, InsertAndUpdate) {
    const std::vector<std::string> returning = {"id", "action_type", "campaign_id",
                                                "message_template"};
    // The table name is quoted here, while the select builder takes its source unquoted, so a
    // subquery or an alias would not work as an insert target.
    auto ins = db::PGMakeInsert(
        "reply_action", {{"action_type", 1}, {"campaign_id", 2}, {"message_template", "hi"}},
        returning);
    EXPECT_EQ(
        ins.text,
        R"(insert into "reply_action" ("action_type", "campaign_id", "message_template") values ($1, $2, $3) returning "id","action_type","campaign_id","message_template")");
    EXPECT_EQ(ins.binds, (ValueList{1, 2, "hi"}));

    // A null value still takes a placeholder and a bind. Only filters turn null into text without
    // one.
    ins = db::PGMakeInsert("t", {{"a", Value()}}, {});
    EXPECT_EQ(ins.text, R"(insert into "t" ("a") values ($1))");
    EXPECT_EQ(ins.binds, (ValueList{Value()}));

    // With no columns there is no values list to write, so the statement falls back to "default
    // values" and the returning clause still follows.
    ins = db::PGMakeInsert("t", {}, {"id"});
    EXPECT_EQ(ins.text, R"(insert into "t" default values returning "id")");

    // The set list is numbered first and the where clause goes on from there: three columns take
    // $1 to $3, so id is $4 and 9 is the last bind.
    auto upd = db::PGMakeUpdate(
        "reply_action", {{"campaign_id", 2}, {"message_template", "hi"}, {"action_type", 1}},
        ValueMap{{"id", 9}}, returning);
    ASSERT_TRUE(upd.ok());
    EXPECT_EQ(
        upd->text,
        R"(update "reply_action" set "campaign_id" = $1, "message_template" = $2, "action_type" = $3 where "id" = $4 returning "id","action_type","campaign_id","message_template")");
    EXPECT_EQ(upd->binds, (ValueList{2, "hi", 1, 9}));

    // Null is treated differently in the two halves: in the set list b is assigned through $2,
    // whereas a null in the filter would become "is null" and take no number. The filter's c and d
    // therefore start at $3.
    upd = db::PGMakeUpdate("t", {{"a", "x"}, {"b", Value()}},
                           Value(R"({"c": 3, "d": {"$in": ["u"]}})"), {});
    ASSERT_TRUE(upd.ok());
    EXPECT_EQ(upd->text, R"(update "t" set "a" = $1, "b" = $2 where ( "c" = $3 and "d" in ($4) ))");
    EXPECT_EQ(upd->binds, (ValueList{"x", Value(), 3, "u"}));

    // A null filter leaves out the where clause, so the statement updates every row of the table.
    upd = db::PGMakeUpdate("t", {{"a", 1}}, Value(), {});
    ASSERT_TRUE(upd.ok());
    EXPECT_EQ(upd->text, R"(update "t" set "a" = $1)");

    upd = db::PGMakeUpdate("t", {{"a", 1}}, Value(R"({"b": {"$nope": 1}})"), {});
    // A filter that cannot be formatted fails the whole update, so no statement without its where
    // clause comes out.
    ASSERT_FALSE(upd.ok());
    EXPECT_EQ(upd.error().text(), "unknown operator: $nope");
}

TEST(PGStatements, NamesTagsAndParameters) {
    // The name holds three quotes. Each is doubled and one more pair encloses the result, which
    // makes eight quotes in all.
    EXPECT_EQ(db::PGEscapeName("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
    EXPECT_EQ(db::PGEscapeName("count(*)"), "\"count(*)\"");
    // This call lets expressions through where PGEscapeName above quotes them, which is the
    // difference between a select column and a filter key: a key count(*) would be looked up as a
    // column of that name.
    EXPECT_EQ(db::PGColumnName("count(*)"), "count(*)");
    EXPECT_EQ(db::PGColumnName("code"), "\"code\"");
    EXPECT_EQ(db::PGColumnName("x*2"), "x*2");
    // Not a direct counterpart: $like maps to the case-insensitive ilike.
    EXPECT_EQ(db::PGGetOperator("$like"), "ilike");
    EXPECT_EQ(db::PGGetOperator("$nin"), "not in");
    EXPECT_EQ(db::PGGetOperator("$regex"), "");
    EXPECT_EQ(db::PGGetOperator("$EQ"), "");

    using Split = std::pair<std::string, std::string>;
    EXPECT_EQ(db::PGSplitTag("id"), (Split{"id", ""}));
    EXPECT_EQ(db::PGSplitTag("id,readonly"), (Split{"id", "readonly"}));
    // Only the first comma splits, so the second part may itself contain commas.
    EXPECT_EQ(db::PGSplitTag("a,b,c"), (Split{"a", "b,c"}));
    EXPECT_EQ(db::PGSplitTag(""), (Split{"", ""}));
    EXPECT_EQ(db::PGSplitTag(",x"), (Split{"", "x"}));

    // The iterator keeps its own count, and each call returns the next placeholder. One iterator
    // has to serve a whole statement, or numbers would repeat.
    auto p = db::NewPGParamIterator(3);
    EXPECT_EQ(p(), "$3");
    EXPECT_EQ(p(), "$4");
    // A second iterator starts from its own number, whatever the first has already handed out.
    auto q = db::NewPGParamIterator(1);
    EXPECT_EQ(q(), "$1");
}

// Parameters go out as text, with an empty optional standing for SQL null. The table fixes the
// exact text for each kind of value, including the default-made Jsonb and Uuid, which become null.
TEST(PGStatements, BindsAsParameters) {
    using namespace std::chrono;
    // The 123 microseconds must print as .000123, with leading zeros kept. The 1999 row has no
    // fraction and prints none.
    db::Timestamp t = sys_days(2024y / 1 / 2) + 3h + 4min + 5s + 123us;
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes out right only if
    // integers are not passed through a double. A Jsonb string keeps its JSON quotes, while a
    // plain text such as it's goes out bare.
    const std::pair<Value, db::Param> cases[] = {
        {Value(), std::nullopt},
        {Value(std::optional<int64_t>()), std::nullopt},
        {Value(std::optional<int64_t>(8)), "8"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value(-42), "-42"},
        {Value(int64_t{9007199254740993}), "9007199254740993"},
        {Value(3.0), "3"},
        {Value(2.5), "2.5"},
        {Value(1e20), "1e+20"},
        {Value("it's"), "it's"},
        {Value(json::parse(R"([1,"a"])")), R"([1,"a"])"},
        {Value(db::Jsonb{json::parse(R"({"a":[1,null]})")}), R"({"a":[1,null]})"},
        {Value(db::Jsonb{json("text")}), R"("text")"},
        {Value(db::Jsonb{}), std::nullopt},
        {Value(db::Uuid{"0f8fad5b-d9cb-469f-a165-70867728950e"}),
         "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {Value(db::Uuid{}), std::nullopt},
        {Value(t), "2024-01-02 03:04:05.000123+00"},
        {Value(db::Timestamp(sys_days(1999y / 12 / 31))), "1999-12-31 00:00:00+00"},
    };
    for (const auto& [v, want] : cases) {
        SCOPED_TRACE(db::FormatValue(v));
        auto got = db::ToParam(v);
        ASSERT_TRUE(got.ok()) << got.error().text();
        // Compares the optionals themselves, so a null and a text cannot be mistaken for each
        // other.
        EXPECT_EQ(*got, want);
    }
    // The first value converts and the second, a filter item, does not. One bad value fails the
    // whole list, and the error text shows which it was.
    auto bad = db::ToParams({1, NewRaw("x")});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "unsupported bind value: raw(x [])");
}

TEST(PGStatements, TimestampsParseAnyOffset) {
    using namespace std::chrono;
    // The instant in UTC that most rows below describe in different ways.
    db::Timestamp base = sys_days(2024y / 1 / 2) + 1h + 4min + 5s;
    // The offset is subtracted to reach UTC: 06:34:05 at +05:30 is 01:04:05, and 23:00:05 at
    // -02:04 is 25:04:05, which is 01:04:05 on the next day. A text without an offset is read as
    // UTC, and a date alone as midnight.
    const std::pair<const char*, db::Timestamp> cases[] = {
        {"2024-01-02 01:04:05+00", base},
        {"2024-01-02 03:04:05.5+02", base + 500ms},
        {"2024-01-02 06:34:05.000001+05:30", base + 1us},
        {"2024-01-01 23:00:05-02:04", base},
        {"2024-01-02 01:04:05", base},
        {"2024-01-02T01:04:05Z", base},
        {"2024-01-02", db::Timestamp(sys_days(2024y / 1 / 2))},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto got = db::ParseTimestamp(text);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, want);
    }
    // Refused with an error and not rounded to a nearby time: a special value, a month that does
    // not exist, a time without seconds, a date before the common era and a text with no date.
    for (const char* bad : {"infinity", "2024-13-01", "2024-01-02 01:04", "0044-03-15 BC", ""}) {
        EXPECT_FALSE(db::ParseTimestamp(bad).ok()) << bad;
    }
}

// Builders share nothing between calls: many threads build from the same filter tree.
TEST(PGStatements, ConcurrentBuildsAgree) {
    // Parsed once and then read by all threads through the same pointer, so the builders must
    // leave the tree unchanged.
    auto filter = db::GetMangoFilter(
        ValueMap{{"$or", ValueList{ValueMap{{"a", 1}, {"b", ValueMap{{"$in", ValueList{2, 3}}}}},
                                   NewRaw("c > ?", {4})}}});
    ASSERT_TRUE(filter.ok());
    // Built before any thread starts, as the reference for the results built at the same time.
    auto want = db::PGMakeSelect({"id"}, "t", Value(*filter), Value(R"([{"id": -1}])"), 5, 0);
    ASSERT_TRUE(want.ok());
    // Pins the reference itself, since threads could otherwise agree with it on a wrong statement.
    EXPECT_EQ(
        want->text,
        R"(select "id" from t where ( ( "a" = $1 and "b" in ($2, $3) ) or ( c > $4 ) ) order by "id" desc limit 5)");
    std::vector<std::thread> threads;
    // One counter per thread. Different elements of a vector<int> can be written at the same time
    // without a lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads are starting. The rest
        // is captured by reference, so these locals must outlive the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                auto got =
                    db::PGMakeSelect({"id"}, "t", Value(*filter), Value(R"([{"id": -1}])"), 5, 0);
                // got.ok() is tested first, so an error counts as a mismatch and its missing text
                // is not read.
                if (!got.ok() || got->text != want->text || got->binds != want->binds)
                    ++mismatches[t];
            }
        });
    }
    // Has to come before the counters are read, and before the vector goes away: destroying a
    // thread that is still joinable ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
