#pragma once
// PostgreSQL text for Mango filters and sorts, and the select / insert / update builders.
//
// Filter and sort column names are always quoted identifiers ("a""b"; a key such as
// lower(name) stays one identifier). Statement column lists and table names follow the column
// rule: a name holding none of ( ) * is quoted, any other is an expression written unchanged
// (count(*)); those names come from the program only. Values never enter the text: each one
// becomes a numbered parameter $1, $2, ... and a bind, and raw fragments' ? continue the
// numbering.
//
//     auto sel = db::PGMakeSelect({"id", "phone"}, "contact",
//                                 db::Value(R"({"phone_book_id": {"$in": [3, 4]}})"),
//                                 db::Value(), 100, 0);
//     // sel->text:  select "id","phone" from contact where "phone_book_id" in ($1, $2) limit 100
//     // sel->binds: [3 4]
//     auto params = db::ToParams(sel->binds);   // Result<db::Params> for db::Pool::Exec
//     auto rows = pool.Exec(sel->text, *params);
//
// Every function here is pure and safe on any number of threads.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/mango.h"
#include "db/pg.h"

namespace db {

// A finished statement: its text and its bind values in parameter order.
struct Statement {
    std::string text;
    ValueList binds;
};

using SQLEscapeName = std::function<std::string(std::string_view)>;
// The SQL word of a Mango operator; empty when unknown.
using SQLGetOperator = std::function<std::string(std::string_view)>;
// Each call gives the next parameter placeholder.
using SQLGetParam = std::function<std::string()>;

// A parameter source whose first call gives "$<start>", then "$<start+1>", ...
SQLGetParam NewPGParamIterator(int start);
// "name" with every " inside doubled.
std::string PGEscapeName(std::string_view name);
// The column rule: names holding ( ) or * are expressions and stay unchanged, others are quoted.
std::string PGColumnName(std::string_view name);
std::string PGGetOperator(std::string_view op);

// The PostgreSQL formatter. One formatter (and its parameter source) serves one statement.
// Without a parameter source (sorts only) a ? in a raw fragment is left as it is.
//
// Decisions beyond the plain operator table:
// - $in / $nin need a list (JSON array or ValueList); anything else, null included, is refused
//   with "value of $in must be a list" (or $nin). An empty list gives false ($in) / true ($nin).
// - a null value takes no parameter: "x" is not null for $ne, "x" is null otherwise.
// - a $not group is one condition: ( not ( a and b ) ), i.e. none of its operands all hold;
//   its binds are the operands' binds in operand order.
class SFormatterSql final : public IFormatter {
public:
    SFormatterSql(SQLEscapeName escape, SQLGetOperator op, SQLGetParam param)
        : escape_name(std::move(escape)),
          get_operator(std::move(op)),
          get_param(std::move(param)) {}

    Result<Formatted> Comparison(const std::string& name, const std::string& op,
                                 const Value& value) override;
    Result<std::string> MakeLogical(const std::string& op,
                                    const std::vector<std::string>& items) override;
    std::string Raw(const std::string& text) override;
    std::string Sort(const std::string& name, int dir) override;
    std::string SortGroup(const std::vector<std::string>& items) override;

    SQLEscapeName escape_name;
    SQLGetOperator get_operator;
    SQLGetParam get_param;  // empty when the formatter serves sorts only
};

// A filter as a condition (no leading "where") whose parameters start at first_param.
Result<Formatted> PGMangoFilterToSQL(const Value& filter, int first_param);
// A sort as an order list. Raw fragments must carry no ? (there is no parameter source).
Result<Formatted> PGMangoSortToSQL(const Value& sort);

// True for null, "", 0, false, an empty map or list, and a null item: no clause is added.
bool IsAbsentFilter(const Value& v);

// select <columns> from <source> [where <filter>] [order by <sort>] [limit n] [offset n].
// `source` is written unchanged (a table, schema.table or "(subquery) alias"). A raw sort
// fragment's ? continue the filter's numbering.
Result<Statement> PGMakeSelect(const std::vector<std::string>& columns, std::string_view source,
                               const Value& filter, const Value& sort, int limit, int offset);

// Column values of an insert or update, written in this order.
using ColumnValues = std::vector<std::pair<std::string, Value>>;

// insert into "t" ("a", "b") values ($1, $2) [returning "a","b"]; without values
// insert into "t" default values [returning ...]
Statement PGMakeInsert(std::string_view table, const ColumnValues& values,
                       const std::vector<std::string>& returning);
// update "t" set "a" = $1, "b" = $2 [where <filter from $3>] [returning ...]
Result<Statement> PGMakeUpdate(std::string_view table, const ColumnValues& values,
                               const Value& filter, const std::vector<std::string>& returning);

// Splits a column tag "name,options" at the first comma.
std::pair<std::string, std::string> PGSplitTag(std::string_view tag);

// Bind values as libpq text parameters: null (and a null Jsonb) is NULL, booleans true/false,
// integral numbers in decimal, Jsonb and JSON arrays/objects as JSON text, times in UTC.
// Filter and sort items are not values: "unsupported bind value: ...".
Result<Param> ToParam(const Value& v);
Result<Params> ToParams(const ValueList& binds);

}  // namespace db
