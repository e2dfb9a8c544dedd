// Filters nested past the depth limit are refused before any recursive work, whichever way
// they arrive (JSON text, a decoded JSON value, the SQL translation).
#include <gtest/gtest.h>

#include <string>

#include "base/json_limits.h"
#include "db/mango.h"
#include "db/sql_format.h"

namespace {

// Wraps the innermost {"a":1} in depth $not objects, so the text holds depth + 1 nested objects:
// NotChain(2) gives {"$not":{"$not":{"a":1}}}, three deep.
std::string NotChain(size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"$not\":";
    s += "{\"a\":1}";
    for (size_t i = 0; i < depth; ++i) s += "}";
    return s;
}

// All routes must end in the same depth error text. NotChain(64) makes 65 nested objects, one more
// than the deepest filter accepted by the next test, so the two tests pin the limit from both
// sides.
TEST(MangoLimits, DeepFiltersAreRefusedWithTheDepthError) {
    struct Case {
        std::string name;
        std::function<base::Error()> run;
    } cases[] = {
        {"text 50000 deep", [] { return db::ParseMangoFilterString(NotChain(50000)).error(); }},
        {"text 64 deep", [] { return db::ParseMangoFilterString(NotChain(64)).error(); }},
        {"decoded JSON 100 deep",
         [] {
             nlohmann::json j = nlohmann::json::parse(NotChain(100));
             return db::GetMangoFilter(db::Value(j)).error();
         }},
        {"SQL translation",
         [] { return db::PGMangoFilterToSQL(db::Value(NotChain(200000)), 1).error(); }},
        {"deep value in a comparison",
         [] {
             // Here the depth comes from the operand and not from the operators: 100 brackets nest
             // inside just two objects.
             std::string v(100, '[');
             v += std::string(100, ']');
             return db::ParseMangoFilterString("{\"a\": {\"$in\": " + v + "}}").error();
         }},
        {"sort", [] { return db::PGMangoSortToSQL(db::Value("[" + NotChain(100) + "]")).error(); }},
    };
    // The closures run here, one at a time, so the trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run().text(), base::JsonTooDeepText());
    }
}

TEST(MangoLimits, FiltersWithinTheLimitStillTranslate) {
    // 63 $not levels plus the comparison object: 64 objects.
    auto sql = db::PGMangoFilterToSQL(db::Value(NotChain(63)), 1);
    ASSERT_TRUE(sql.ok()) << sql.error().text();
    EXPECT_NE(sql->text.find("\"a\" = $1"), std::string::npos);
    EXPECT_EQ(sql->binds.size(), 1u);

    // A wide filter is not a deep one.
    std::string wide = "{\"$or\": [";
    // The comma goes before each operand but the first, giving {"c0": 1},{"c1": 1} up to c19999.
    for (int i = 0; i < 20000; ++i)
        wide += std::string(i ? "," : "") + "{\"c" + std::to_string(i) + "\": 1}";
    wide += "]}";
    auto item = db::ParseMangoFilterString(wide);
    ASSERT_TRUE(item.ok()) << item.error().text();
    // The cast gives null for another item kind, which the next assertion catches before Items is
    // read.
    auto logical = std::dynamic_pointer_cast<const db::SFilterLogical>(*item);
    ASSERT_NE(logical, nullptr);
    EXPECT_EQ(logical->Items.size(), 20000u);
}

}  // namespace
