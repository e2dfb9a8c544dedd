// Mango filters and sorts from JSON text, turned into PostgreSQL text with parameters.
#include "db/mango.h"

#include <cstdint>
#include <string>

#include "db/sql_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The result must be ok and its pointer non-null before the tree is used below.
    if (auto item = db::ParseMangoFilterString(text); item.ok() && *item) {
        auto sql = db::PGMangoFilterToSQL(db::Value(text), 1);
        if (sql.ok()) {
            // Every bind has its parameter.
            if (!sql->binds.empty() &&
                sql->text.find("$" + std::to_string(sql->binds.size())) == std::string::npos)
                __builtin_trap();
        }
        // Comparisons on other names are returned as they are; one on "clicked" becomes a raw
        // condition, with its value passed beside the text instead of written into it.
        auto rewritten = db::MangoFilterMapComparison(
            *item, [](const std::shared_ptr<const db::SFilterComparison>& c) -> db::FilterItemPtr {
                if (c->GetName() != "clicked") return c;
                return db::NewRaw("last_click_ts >= now() - (?)::interval", {c->GetValue()});
            });
        // The rewritten tree is nested under $and with a plain comparison, so the select builder
        // meets ready-made nodes and map syntax in one filter.
        db::Value filter =
            db::ValueMap{{"$and", db::ValueList{rewritten, db::ValueMap{{"id", 1}}}}};
        (void)db::PGMakeSelect({"id", "count(*)"}, "contact", filter,
                               db::ValueList{db::NewRaw("random()")}, 10, 0);
    }
    (void)db::PGMangoSortToSQL(db::Value(text));
    // Refused filters and sorts end here too, as a normal result.
    return 0;
}
