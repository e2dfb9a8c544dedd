/*
 * Turns the text of database columns into C++ values, tests values for emptiness and runs built
 * statements on a pool. The ScanField overloads take an optional text, where nullopt is SQL NULL,
 * and report a NULL or malformed field as an Error; json differs by reading NULL as JSON null. The
 * output argument is meaningful only after success, since some overloads write it before they
 * check. CountRows shows the whole path: build a statement, pass it to RunStatement, scan the
 * field.
 */
#include "db/object_store.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/log.h"

namespace db {

namespace {

Error NullInto(std::string_view type) {
    return Error(fmt::format("cannot scan NULL into {}", type));
}

Error BadText(std::string_view text, std::string_view type) {
    return Error(fmt::format("cannot parse \"{}\" as {}", text, type));
}

// Reads an unsigned decimal of min..max digits at `pos`.
bool ReadNumber(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits,
                int64_t& out) {
    // Stops at max_digits and leaves further digits in place, so the caller's next check rejects
    // them. No caller asks for more than 9 digits, so out cannot overflow.
    size_t start = pos;
    out = 0;
    while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9')
        out = out * 10 + (s[pos++] - '0');
    return pos - start >= min_digits;
}

bool Expect(std::string_view s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

Error ScanField(std::optional<std::string_view> text, bool& out) {
    if (!text) return NullInto("bool");
    if (*text == "t" || *text == "true") {
        out = true;
    } else if (*text == "f" || *text == "false") {
        out = false;
    } else {
        return BadText(*text, "bool");
    }
    return {};
}

Error ScanField(std::optional<std::string_view> text, int64_t& out) {
    if (!text) return NullInto("int64");
    auto r = std::from_chars(text->data(), text->data() + text->size(), out);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // "12a"; empty text and overflow are reported in ec.
    if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return BadText(*text, "int64");
    return {};
}

Error ScanField(std::optional<std::string_view> text, int& out) {
    if (!text) return NullInto("int");
    auto r = std::from_chars(text->data(), text->data() + text->size(), out);
    if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return BadText(*text, "int");
    return {};
}

Error ScanField(std::optional<std::string_view> text, double& out) {
    if (!text) return NullInto("float64");
    // strtod needs a terminating zero, which a string_view does not promise, hence the copy. Empty
    // text needs its own test below, because end equals the end of the string there too.
    std::string s(*text);
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) return BadText(*text, "float64");
    return {};
}

Error ScanField(std::optional<std::string_view> text, std::string& out) {
    if (!text) return NullInto("string");
    out.assign(text->data(), text->size());
    return {};
}

Error ScanField(std::optional<std::string_view> text, nlohmann::json& out) {
    if (!text) {
        out = nullptr;
        return {};
    }
    try {
        out = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
    return {};
}

Error ScanField(std::optional<std::string_view> text, Uuid& out) {
    if (!text) return NullInto("uuid");
    out.text.assign(text->data(), text->size());
    return {};
}

Error ScanField(std::optional<std::string_view> text, Timestamp& out) {
    if (!text) return NullInto("timestamp");
    auto t = ParseTimestamp(*text);
    if (!t.ok()) return t.error();
    out = *t;
    return {};
}

Result<Timestamp> ParseTimestamp(std::string_view s) {
    using namespace std::chrono;
    size_t pos = 0;
    int64_t y, mo, d, h = 0, mi = 0, sec = 0, frac = 0, off = 0;
    bool ok = ReadNumber(s, pos, 4, 9, y) && Expect(s, pos, '-') && ReadNumber(s, pos, 2, 2, mo) &&
              Expect(s, pos, '-') && ReadNumber(s, pos, 2, 2, d);
    if (ok && pos < s.size()) {
        ok = (Expect(s, pos, ' ') || Expect(s, pos, 'T')) && ReadNumber(s, pos, 2, 2, h) &&
             Expect(s, pos, ':') && ReadNumber(s, pos, 2, 2, mi) && Expect(s, pos, ':') &&
             ReadNumber(s, pos, 2, 2, sec);
        if (ok && Expect(s, pos, '.')) {
            size_t start = pos;
            ok = ReadNumber(s, pos, 1, 6, frac);
            // Scales the fraction to microseconds: ".12" reads as 12 and is multiplied by ten four
            // times, giving 120000.
            for (size_t n = pos - start; n < 6; ++n) frac *= 10;
        }
        if (ok && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            int sign = s[pos++] == '-' ? -1 : 1;
            int64_t oh = 0, om = 0, os = 0;
            // Hours are required, minutes and seconds optional: "+05:30" gives 5 * 3600 + 30 * 60
            // = 19800 seconds.
            ok = ReadNumber(s, pos, 2, 2, oh);
            if (ok && Expect(s, pos, ':')) ok = ReadNumber(s, pos, 2, 2, om);
            if (ok && Expect(s, pos, ':')) ok = ReadNumber(s, pos, 2, 2, os);
            off = sign * (oh * 3600 + om * 60 + os);
        }
        if (ok && Expect(s, pos, 'Z')) off = 0;
    }
    if (!ok || pos != s.size()) return BadText(s, "timestamp");
    year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)),
                       day(static_cast<unsigned>(d))};
    // The calendar check rejects days such as February 30. Hour 24 and second 60 pass and carry
    // over in the sum below, so 24:00:00 becomes midnight of the next day.
    if (!ymd.ok() || h > 24 || mi > 59 || sec > 60) return BadText(s, "timestamp");
    // The offset is subtracted to get from local time to UTC: 03:04:05+02 becomes 01:04:05.
    return Timestamp(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + microseconds(frac) -
           seconds(off);
}

bool IsZeroValue(const Value& v) {
    if (auto j = v.json()) {
        switch (j->type()) {
            case nlohmann::json::value_t::null:
                return true;
            case nlohmann::json::value_t::boolean:
                return !j->get<bool>();
            case nlohmann::json::value_t::number_integer:
            case nlohmann::json::value_t::number_unsigned:
            case nlohmann::json::value_t::number_float:
                return j->get<double>() == 0;
            case nlohmann::json::value_t::string:
            case nlohmann::json::value_t::array:
            case nlohmann::json::value_t::object:
                // In this library empty() is false for a string of any length, since a scalar
                // counts as one element, hence the separate string test.
                return j->empty() || (j->is_string() && j->get_ref<const std::string&>().empty());
            default:
                return false;
        }
    }
    // A Jsonb counts as zero for a null document alone; one holding {} does not, unlike the plain
    // JSON above.
    if (auto j = v.get_if<Jsonb>()) return j->doc.is_null();
    if (auto u = v.get_if<Uuid>())
        return u->text.empty() || u->text == "00000000-0000-0000-0000-000000000000";
    if (auto t = v.get_if<Timestamp>()) return t->time_since_epoch().count() == 0;
    if (auto m = v.get_if<ValueMap>()) return m->empty();
    if (auto l = v.get_if<ValueList>()) return l->empty();
    if (auto p = v.get_if<FilterItemPtr>()) return !*p;
    return false;
}

namespace detail {

Result<Rows> RunStatement(Pool& pool, const Statement& st, bool one_row) {
    // Logged before the binds are converted, so a statement whose conversion fails is still passed
    // to the log.
    base::UtilLogger().Debug(fmt::format("PG: {}, {}", st.text, FormatValues(st.binds)));
    auto params = ToParams(st.binds);
    if (!params.ok()) return params.error();
    return one_row ? pool.QueryRow(st.text, *params) : pool.Exec(st.text, *params);
}

Result<int64_t> CountRows(Pool& pool, std::string_view table, const Value& filter) {
    auto st = PGMakeSelect({"count(*)"}, table, filter, Value(), 0, 0);
    if (!st.ok()) return st.error();
    auto rows = RunStatement(pool, *st, true);
    if (!rows.ok()) return rows.error();
    int64_t n = 0;
    // A plain count(*) yields one row even when nothing matches, so field (0, 0) exists and reads
    // 0.
    if (auto err = ScanField(rows->Get(0, 0), n); !err.ok()) return err;
    return n;
}

}  // namespace detail

}  // namespace db
