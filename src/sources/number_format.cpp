#include "sources/number_format.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace sources {
namespace {

enum class Kind {
    Literal,
    Digit,    // 0 # ?
    Point,    // .
    Comma,    // ,
    Percent,  // %
    Exp,      // E+ E-
    Date,     // y m d h s runs (lower case)
    Elapsed,  // [h] [mm] [ss]
    AmPm,     // AM/PM, A/P
    At,       // @
    General,  // General
    Slash,    // / (a fraction's bar, or a date separator)
};

struct Token {
    Kind kind;
    std::string text;
};

struct Condition {
    std::string op;  // <, <=, >, >=, =, <>
    double value = 0;
    bool Matches(double v) const {
        if (op == "<") return v < value;
        if (op == "<=") return v <= value;
        if (op == ">") return v > value;
        if (op == ">=") return v >= value;
        if (op == "=") return v == value;
        if (op == "<>") return v != value;
        return true;
    }
};

struct Section {
    std::vector<Token> tokens;
    std::optional<Condition> condition;
    bool IsDate() const {
        for (const auto& t : tokens)
            if (t.kind == Kind::Date || t.kind == Kind::Elapsed) return true;
        return false;
    }
    bool HasAmPm() const {
        for (const auto& t : tokens)
            if (t.kind == Kind::AmPm) return true;
        return false;
    }
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, size_t pos, std::string_view what) {
    if (s.size() - pos < what.size()) return false;
    for (size_t i = 0; i < what.size(); ++i)
        if (Lower(s[pos + i]) != Lower(what[i])) return false;
    return true;
}

// Length of the UTF-8 character starting at s[i].
size_t CharLen(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

void AddLiteral(std::vector<Token>& out, std::string_view text) {
    if (!out.empty() && out.back().kind == Kind::Literal)
        out.back().text.append(text);
    else
        out.push_back({Kind::Literal, std::string(text)});
}

void ParseBracket(std::string_view inner, Section& sec) {
    if (inner.empty()) return;
    if (inner[0] == '$') {  // currency and locale: [$€-407], [$-409]
        const size_t dash = inner.find('-');
        AddLiteral(sec.tokens,
                   inner.substr(1, dash == std::string_view::npos ? inner.npos : dash - 1));
        return;
    }
    const char c0 = Lower(inner[0]);
    if (c0 == 'h' || c0 == 'm' || c0 == 's') {
        bool same = true;
        for (char c : inner) same = same && Lower(c) == c0;
        if (same) {
            std::string t(inner.size(), c0);
            sec.tokens.push_back({Kind::Elapsed, t});
            return;
        }
    }
    if (c0 == '<' || c0 == '>' || c0 == '=') {
        size_t k = 0;
        while (k < inner.size() && (inner[k] == '<' || inner[k] == '>' || inner[k] == '=')) ++k;
        Condition cond;
        cond.op = std::string(inner.substr(0, k));
        const std::string num(inner.substr(k));
        cond.value = std::strtod(num.c_str(), nullptr);
        sec.condition = cond;
        return;
    }
    // Colours and other modifiers show nothing.
}

Section ParseSection(std::string_view s) {
    Section sec;
    auto& out = sec.tokens;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const char lc = Lower(c);
        if (c == '"') {
            const size_t end = s.find('"', i + 1);
            const size_t stop = end == std::string_view::npos ? s.size() : end;
            AddLiteral(out, s.substr(i + 1, stop - i - 1));
            i = stop + 1;
        } else if (c == '\\') {
            if (i + 1 < s.size()) {
                const size_t n = CharLen(s, i + 1);
                AddLiteral(out, s.substr(i + 1, n));
                i += 1 + n;
            } else {
                ++i;
            }
        } else if (c == '_') {  // space as wide as the next character
            AddLiteral(out, " ");
            i += i + 1 < s.size() ? 1 + CharLen(s, i + 1) : 1;
        } else if (c == '*') {  // fill with the next character: shown as nothing
            i += i + 1 < s.size() ? 1 + CharLen(s, i + 1) : 1;
        } else if (c == '[') {
            const size_t end = s.find(']', i);
            const size_t stop = end == std::string_view::npos ? s.size() : end;
            ParseBracket(s.substr(i + 1, stop - i - 1), sec);
            i = stop + 1;
        } else if (c == '0' || c == '#' || c == '?') {
            out.push_back({Kind::Digit, std::string(1, c)});
            ++i;
        } else if (c == '.') {
            out.push_back({Kind::Point, "."});
            ++i;
        } else if (c == ',') {
            out.push_back({Kind::Comma, ","});
            ++i;
        } else if (c == '%') {
            out.push_back({Kind::Percent, "%"});
            ++i;
        } else if ((c == 'E' || c == 'e') && i + 1 < s.size() &&
                   (s[i + 1] == '+' || s[i + 1] == '-')) {
            out.push_back({Kind::Exp, std::string{'E', s[i + 1]}});
            i += 2;
        } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's' || lc == 'e') {
            size_t j = i;
            while (j < s.size() && Lower(s[j]) == lc) ++j;
            std::string run(j - i, lc == 'e' ? 'y' : lc);
            if (lc == 'e') run = "yyyy";
            out.push_back({Kind::Date, run});
            i = j;
        } else if (StartsWithNoCase(s, i, "am/pm")) {
            out.push_back({Kind::AmPm, std::string(s.substr(i, 5))});
            i += 5;
        } else if (StartsWithNoCase(s, i, "a/p")) {
            out.push_back({Kind::AmPm, std::string(s.substr(i, 3))});
            i += 3;
        } else if (StartsWithNoCase(s, i, "general")) {
            out.push_back({Kind::General, "General"});
            i += 7;
        } else if (c == '@') {
            out.push_back({Kind::At, "@"});
            ++i;
        } else if (c == '/') {
            out.push_back({Kind::Slash, "/"});
            ++i;
            // A denominator written out ("# ?/100") is text, not placeholders.
            if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
                size_t j = i;
                while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
                out.push_back({Kind::Literal, std::string(s.substr(i, j - i))});
                i = j;
            }
        } else {
            const size_t n = CharLen(s, i);
            AddLiteral(out, s.substr(i, n));
            i += n;
        }
    }
    return sec;
}

std::vector<std::string_view> SplitSections(std::string_view code) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    bool quoted = false;
    bool bracket = false;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (quoted) {
            if (c == '"') quoted = false;
        } else if (bracket) {
            if (c == ']') bracket = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[') {
            bracket = true;
        } else if (c == '\\') {
            ++i;
        } else if (c == ';') {
            parts.push_back(code.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(code.substr(start));
    return parts;
}

// ---- dates ----

struct DateTime {
    int64_t year = 1900, month = 1, day = 0, weekday = 0;
    int64_t hour = 0, minute = 0, second = 0, subsecond = 0;  // subsecond in 1/scale units
    int64_t total_seconds = 0;                                // for elapsed tokens
};

// Days since 1970-01-01 to civil date.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

bool SerialToDateTime(double serial, bool date1904, int scale, DateTime& dt) {
    if (!(serial >= 0) || serial > 2958465.99999) return false;  // past 9999-12-31
    const int64_t perDay = 86400LL * scale;
    const auto ticks = static_cast<int64_t>(std::llround(serial * static_cast<double>(perDay)));
    const int64_t days = ticks / perDay;
    int64_t rem = ticks % perDay;
    dt.total_seconds = ticks / scale;
    dt.subsecond = rem % scale;
    rem /= scale;
    dt.hour = rem / 3600;
    dt.minute = rem / 60 % 60;
    dt.second = rem % 60;
    // Days since 1970-01-01 of 1899-12-30 and 1904-01-01.
    constexpr int64_t k18991230 = -25569;
    constexpr int64_t k19040101 = -24107;
    if (date1904) {
        CivilFromDays(k19040101 + days, dt.year, dt.month, dt.day);
        dt.weekday = ((k19040101 + days) % 7 + 11) % 7;  // 1970-01-01 was a Thursday (4)
    } else if (days == 60) {                             // the 1900 system's 29 February 1900
        dt.year = 1900, dt.month = 2, dt.day = 29, dt.weekday = 3;
    } else if (days == 0) {  // the 1900 system's day 0 shows as 0 January 1900
        dt.year = 1900, dt.month = 1, dt.day = 0, dt.weekday = 6;
    } else {
        const int64_t civil = k18991230 + days + (days < 60 ? 1 : 0);
        CivilFromDays(civil, dt.year, dt.month, dt.day);
        // Weekdays follow the serial, fictitious 29 February 1900 included: day 1 (1 January
        // 1900) shows as a Sunday, as in the spreadsheet, though it was a Monday.
        dt.weekday = (days + 6) % 7;
    }
    return true;
}

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

std::string Pad(int64_t v, size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

std::string FormatDate(double value, const Section& sec, bool date1904) {
    const auto& toks = sec.tokens;
    // Fractional second digits: ".0", ".00", ".000" after seconds.
    int fracDigits = 0;
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
        if (toks[i].kind == Kind::Point && i > 0 &&
            (toks[i - 1].kind == Kind::Date || toks[i - 1].kind == Kind::Elapsed) &&
            toks[i - 1].text[0] == 's') {
            int n = 0;
            for (size_t j = i + 1; j < toks.size() && toks[j].kind == Kind::Digit; ++j) ++n;
            fracDigits = std::max(fracDigits, std::min(n, 3));
        }
    }
    int scale = 1;
    for (int k = 0; k < fracDigits; ++k) scale *= 10;
    DateTime dt;
    if (!SerialToDateTime(value, date1904, scale, dt)) return FormatGeneral(value);
    const bool twelve = sec.HasAmPm();

    // Whether the "m" run at index i means minutes.
    auto isMinute = [&](size_t i) {
        for (size_t j = i; j-- > 0;) {
            if (toks[j].kind == Kind::Date) {
                if (toks[j].text[0] == 'h') return true;
                break;
            }
            if (toks[j].kind == Kind::Elapsed) {
                if (toks[j].text[0] == 'h') return true;
                break;
            }
        }
        for (size_t j = i + 1; j < toks.size(); ++j) {
            if (toks[j].kind == Kind::Date || toks[j].kind == Kind::Elapsed)
                return toks[j].text[0] == 's';
        }
        return false;
    };

    std::string out;
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        const size_t n = t.text.size();
        switch (t.kind) {
            case Kind::Date:
                switch (t.text[0]) {
                    case 'y':
                        out += n <= 2 ? Pad(dt.year % 100, 2) : Pad(dt.year, 4);
                        break;
                    case 'm':
                        if (n <= 2 && isMinute(i)) {
                            out += Pad(dt.minute, n);
                        } else if (n <= 2) {
                            out += Pad(dt.month, n);
                        } else if (n == 3) {
                            out += kMonths[dt.month - 1].substr(0, 3);
                        } else if (n == 5) {
                            out += kMonths[dt.month - 1].substr(0, 1);
                        } else {
                            out += kMonths[dt.month - 1];
                        }
                        break;
                    case 'd':
                        if (n <= 2)
                            out += Pad(dt.day, n);
                        else if (n == 3)
                            out += kDays[dt.weekday].substr(0, 3);
                        else
                            out += kDays[dt.weekday];
                        break;
                    case 'h': {
                        int64_t h = dt.hour;
                        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
                        out += Pad(h, std::min<size_t>(n, 2));
                        break;
                    }
                    case 's':
                        out += Pad(dt.second, std::min<size_t>(n, 2));
                        break;
                }
                break;
            case Kind::Elapsed:
                if (t.text[0] == 'h')
                    out += Pad(dt.total_seconds / 3600, n);
                else if (t.text[0] == 'm')
                    out += Pad(dt.total_seconds / 60, n);
                else
                    out += Pad(dt.total_seconds, n);
                break;
            case Kind::AmPm: {
                const bool pm = dt.hour >= 12;
                if (t.text.size() == 3)  // A/P
                    out += pm ? t.text.substr(2, 1) : t.text.substr(0, 1);
                else
                    out += pm ? t.text.substr(3, 2) : t.text.substr(0, 2);
                break;
            }
            case Kind::Point:
                if (fracDigits > 0 && i + 1 < toks.size() && toks[i + 1].kind == Kind::Digit) {
                    int digits = 0;
                    while (i + 1 < toks.size() && toks[i + 1].kind == Kind::Digit) {
                        ++i;
                        ++digits;
                    }
                    std::string sub = Pad(dt.subsecond, static_cast<size_t>(fracDigits));
                    out += '.';
                    out += sub.substr(0, static_cast<size_t>(std::min(digits, fracDigits)));
                } else {
                    out += '.';
                }
                break;
            case Kind::Literal:
            case Kind::Comma:
            case Kind::Percent:
            case Kind::Slash:
                out += t.text;
                break;
            case Kind::General:
                out += FormatGeneral(value);
                break;
            default:
                break;
        }
    }
    return out;
}

// ---- numbers ----

// `v` (not negative) with `decimals` digits after the point, halves rounded up as spreadsheets
// do, after cutting the value to the 15 significant digits a spreadsheet keeps.
std::string FixedDigits(double v, int decimals) {
    if (!(v > 0) || !std::isfinite(v)) return fmt::format("{:.{}f}", 0.0, decimals);
    // 15 significant decimal digits and the exponent: v = 0.d1d2...d15 * 10^point.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", v);
    std::string digits;
    const char* p = buf;
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits += *p;
    int point = std::atoi(p + 1) + 1;
    // Round half up at `decimals` places after the point.
    const int keep = point + decimals;
    if (keep < 0) {
        digits.clear();
    } else if (keep < static_cast<int>(digits.size())) {
        const bool up = digits[static_cast<size_t>(keep)] >= '5';
        digits.resize(static_cast<size_t>(keep));
        if (up) {
            int i = keep - 1;
            while (i >= 0 && digits[static_cast<size_t>(i)] == '9')
                digits[static_cast<size_t>(i--)] = '0';
            if (i >= 0) {
                ++digits[static_cast<size_t>(i)];
            } else {
                digits.insert(digits.begin(), '1');
                ++point;
            }
        }
    }
    // Lay the digits out around the point.
    std::string intPart, fracPart;
    for (int i = 0; i < point; ++i)
        intPart += i < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(i)] : '0';
    for (int i = 0; i < decimals; ++i) {
        const int k = point + i;
        fracPart +=
            (k >= 0 && k < static_cast<int>(digits.size())) ? digits[static_cast<size_t>(k)] : '0';
    }
    const size_t nz = intPart.find_first_not_of('0');
    intPart = nz == std::string::npos ? "0" : intPart.substr(nz);
    return decimals > 0 ? intPart + "." + fracPart : intPart;
}

std::string GroupThousands(const std::string& digits) {
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string FormatNumberSection(double value, const Section& sec, bool withSign) {
    const auto& toks = sec.tokens;
    // Regions: integer placeholders, fraction placeholders (after the first point) and exponent
    // placeholders (after E).
    int pointAt = -1, expAt = -1;
    for (size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].kind == Kind::Point && pointAt < 0 && expAt < 0) pointAt = static_cast<int>(i);
        if (toks[i].kind == Kind::Exp && expAt < 0) expAt = static_cast<int>(i);
    }
    const int intEnd =
        pointAt >= 0 ? pointAt : (expAt >= 0 ? expAt : static_cast<int>(toks.size()));
    const int fracEnd = expAt >= 0 ? expAt : static_cast<int>(toks.size());

    std::vector<size_t> intDigits, fracDigits;
    int expDigits = 0;
    bool thousands = false;
    int scaleCommas = 0;
    int percents = 0;
    for (size_t i = 0; i < toks.size(); ++i) {
        const int ii = static_cast<int>(i);
        if (toks[i].kind == Kind::Percent) ++percents;
        if (toks[i].kind == Kind::Digit) {
            if (ii < intEnd)
                intDigits.push_back(i);
            else if (ii < fracEnd)
                fracDigits.push_back(i);
            else
                ++expDigits;
        }
    }
    for (size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].kind != Kind::Comma || static_cast<int>(i) >= fracEnd) continue;
        if (intDigits.empty()) continue;
        if (static_cast<int>(i) < intEnd && i > intDigits.front() && i < intDigits.back())
            thousands = true;
        else if (i > intDigits.back())
            ++scaleCommas;
    }

    double v = std::fabs(value);
    for (int k = 0; k < percents; ++k) v *= 100;
    for (int k = 0; k < scaleCommas; ++k) v /= 1000;

    const int decimals = static_cast<int>(fracDigits.size());
    std::string intPart, fracPart, expText;
    if (expAt >= 0) {
        int e = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(v)));
        const int intPlaces = std::max<int>(1, static_cast<int>(intDigits.size()));
        // Engineering style ("##0.0E+0"): the exponent is a multiple of the integer places.
        if (intPlaces > 1 && v != 0)
            e = static_cast<int>(std::floor(e / double(intPlaces))) * intPlaces;
        double mant = v == 0 ? 0 : v / std::pow(10.0, e);
        std::string m = FixedDigits(mant, decimals);
        if (v != 0 && intPlaces == 1 && m.size() >= 2 && m[0] == '1' && m[1] == '0') {
            ++e;
            m = FixedDigits(v / std::pow(10.0, e), decimals);
        }
        const size_t dot = m.find('.');
        intPart = m.substr(0, dot);
        if (dot != std::string::npos) fracPart = m.substr(dot + 1);
        const std::string sign = e < 0 ? "-" : (toks[expAt].text[1] == '+' ? "+" : "");
        expText = "E" + sign + Pad(std::abs(e), static_cast<size_t>(std::max(expDigits, 1)));
    } else {
        std::string m = FixedDigits(v, decimals);
        const size_t dot = m.find('.');
        intPart = m.substr(0, dot);
        if (dot != std::string::npos) fracPart = m.substr(dot + 1);
    }
    if (intPart == "0") intPart.clear();
    const bool nonZero = intPart.find_first_not_of('0') != std::string::npos ||
                         fracPart.find_first_not_of('0') != std::string::npos;

    // Digits for each integer placeholder, filled from the right; the leftmost takes the rest.
    std::vector<std::string> assign(toks.size());
    if (!intDigits.empty()) {
        if (thousands) {
            size_t zeros = 0;
            for (size_t idx : intDigits) zeros += toks[idx].text == "0";
            std::string d = intPart;
            if (d.size() < zeros) d.insert(0, zeros - d.size(), '0');
            assign[intDigits.front()] = GroupThousands(d);
        } else {
            size_t left = intPart.size();
            for (size_t k = intDigits.size(); k-- > 0;) {
                const size_t idx = intDigits[k];
                if (k == 0 && left > 0) {
                    assign[idx] = intPart.substr(0, left);
                    left = 0;
                } else if (left > 0) {
                    assign[idx] = intPart.substr(left - 1, 1);
                    --left;
                } else {
                    const char p = toks[idx].text[0];
                    assign[idx] = p == '0' ? "0" : p == '?' ? " " : "";
                }
            }
        }
    }
    // Fraction placeholders: trailing zeros under "#" vanish and under "?" become spaces.
    if (!fracDigits.empty()) {
        size_t lastNonZero = fracPart.find_last_not_of('0');
        for (size_t k = 0; k < fracDigits.size(); ++k) {
            const size_t idx = fracDigits[k];
            const char p = toks[idx].text[0];
            if (lastNonZero != std::string::npos && k <= lastNonZero)
                assign[idx] = fracPart.substr(k, 1);
            else
                assign[idx] = p == '0' ? "0" : p == '?' ? " " : "";
        }
    }

    std::string out;
    if (withSign && value < 0 && nonZero) out += '-';
    bool pointDone = false;
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        switch (t.kind) {
            case Kind::Digit:
                out += assign[i];
                break;
            case Kind::Point:
                if (static_cast<int>(i) == pointAt && !pointDone) {
                    if (intDigits.empty()) out += intPart;
                    out += '.';
                    pointDone = true;
                } else {
                    out += '.';
                }
                break;
            case Kind::Exp:
                out += expText;
                break;
            case Kind::Percent:
                out += '%';
                break;
            case Kind::Literal:
            case Kind::Slash:
                out += t.text;
                break;
            case Kind::At:
            case Kind::General:
                out += FormatGeneral(std::fabs(value));
                break;
            default:
                break;
        }
    }
    return out;
}

// ---- fractions ----

// The shape of a fraction section ("# ?/?", "# ??/??", "?/???????", "# ?/8"): digit
// placeholders right before a slash are the numerator; after it either placeholders (the
// denominator's largest number of digits) or a number written out (a fixed denominator).
// Placeholders before the numerator, apart from it, take the whole part.
struct FractionShape {
    size_t slash = 0;
    size_t num_first = 0;               // first numerator placeholder
    size_t den_first = 0, den_end = 0;  // denominator placeholders [den_first, den_end)
    int64_t fixed_den = 0;              // a denominator written out, else 0
    size_t fixed_den_len = 0;           // its digits at the start of the literal after the slash
    std::vector<size_t> whole;          // whole-part placeholders
};

std::optional<FractionShape> FindFraction(const Section& sec) {
    const auto& toks = sec.tokens;
    for (size_t i = 1; i < toks.size(); ++i) {
        if (toks[i].kind != Kind::Slash || toks[i - 1].kind != Kind::Digit) continue;
        FractionShape f;
        f.slash = i;
        f.num_first = i - 1;
        while (f.num_first > 0 && toks[f.num_first - 1].kind == Kind::Digit) --f.num_first;
        f.den_first = f.den_end = i + 1;
        while (f.den_end < toks.size() && toks[f.den_end].kind == Kind::Digit) ++f.den_end;
        if (f.den_end == f.den_first) {
            if (f.den_first >= toks.size() || toks[f.den_first].kind != Kind::Literal) continue;
            const std::string& lit = toks[f.den_first].text;
            size_t n = 0;
            while (n < lit.size() && n < 9 && lit[n] >= '0' && lit[n] <= '9') ++n;
            if (n == 0) continue;
            f.fixed_den = std::strtoll(lit.substr(0, n).c_str(), nullptr, 10);
            f.fixed_den_len = n;
            if (f.fixed_den <= 0) continue;
        }
        for (size_t k = 0; k < f.num_first; ++k)
            if (toks[k].kind == Kind::Digit) f.whole.push_back(k);
        return f;
    }
    return std::nullopt;
}

// The fraction nearest to `x` (not negative) whose denominator is at most `maxDen`: the last
// convergent of its continued fraction within the bound, or the semiconvergent after it.
void NearestFraction(double x, int64_t maxDen, int64_t& num, int64_t& den) {
    int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;  // the two last convergents h/k
    double rest = x;
    for (int step = 0; step < 64; ++step) {
        const double a = std::floor(rest);
        if (a > 1e15) break;
        const auto ai = static_cast<int64_t>(a);
        if (k1 != 0 && ai > (maxDen - k0) / k1) break;
        const int64_t k2 = k0 + ai * k1;
        if (k2 > maxDen) break;
        int64_t h2 = 0;
        if (__builtin_mul_overflow(ai, h1, &h2) || __builtin_add_overflow(h2, h0, &h2)) break;
        h0 = h1;
        k0 = k1;
        h1 = h2;
        k1 = k2;
        const double frac = rest - a;
        if (frac < 1e-12) break;
        rest = 1 / frac;
        if (!std::isfinite(rest)) break;
    }
    if (k1 == 0) {  // nothing fits (cannot happen for maxDen >= 1)
        num = static_cast<int64_t>(std::llround(x));
        den = 1;
        return;
    }
    num = h1;
    den = k1;
    // The semiconvergent with the largest denominator within the bound.
    const int64_t t = (maxDen - k0) / k1;
    // A large whole number leaves room for no semiconvergent: its numerator would overflow.
    int64_t hs = 0;
    if (t > 0 && !__builtin_mul_overflow(t, h1, &hs) && !__builtin_add_overflow(hs, h0, &hs)) {
        const int64_t ks = k0 + t * k1;
        const double dConv = std::fabs(x - static_cast<double>(h1) / static_cast<double>(k1));
        const double dSemi = std::fabs(x - static_cast<double>(hs) / static_cast<double>(ks));
        if (dSemi < dConv) {
            num = hs;
            den = ks;
        }
    }
}

// Placeholder digits for `digits` right-aligned over placeholders `at` (the leftmost takes any
// extra digits), or left-aligned (a denominator's padding goes after it).
std::string FillPlaceholders(const std::vector<Token>& toks, size_t first, size_t end,
                             const std::string& digits, bool leftAligned) {
    std::string pad;
    const size_t places = end - first;
    if (digits.size() < places) {
        for (size_t k = 0; k < places - digits.size(); ++k) {
            const size_t idx = leftAligned ? end - 1 - k : first + k;
            const char p = toks[idx].text[0];
            if (p == '0')
                pad += leftAligned ? ' ' : '0';  // no zeros after a denominator
            else if (p == '?')
                pad += ' ';
        }
    }
    return leftAligned ? digits + pad : pad + digits;
}

std::string FormatFractionSection(double value, const Section& sec, const FractionShape& f,
                                  bool withSign) {
    const auto& toks = sec.tokens;
    double v = std::fabs(value);
    for (const auto& t : toks)
        if (t.kind == Kind::Percent) v *= 100;
    if (!std::isfinite(v) || v >= 1e15) return FormatGeneral(value);
    const bool mixed = !f.whole.empty();
    double whole = mixed ? std::floor(v) : 0;
    const double part = v - whole;
    int64_t num = 0, den = 1;
    if (f.fixed_den > 0) {
        den = f.fixed_den;
        num = static_cast<int64_t>(std::llround(part * static_cast<double>(den)));
    } else {
        int64_t maxDen = 1;
        for (size_t k = f.den_first; k < f.den_end && maxDen < 100000000; ++k) maxDen *= 10;
        NearestFraction(part, maxDen - 1 > 0 ? maxDen - 1 : 1, num, den);
    }
    if (mixed && num >= den) {  // rounded up to the next whole number
        whole += 1;
        num = 0;
    }
    const bool zero = whole == 0 && num == 0;
    const bool fractionShown = num != 0 || !mixed;

    std::string out;
    if (withSign && value < 0 && !zero) out += '-';
    // The whole part: its digits over the whole-part placeholders, as for any number.
    if (mixed) {
        std::string digits = whole == 0 ? "" : FixedDigits(whole, 0);
        if (zero) digits = "0";
        size_t left = digits.size();
        std::vector<std::string> assign(f.whole.size());
        for (size_t k = f.whole.size(); k-- > 0;) {
            if (k == 0 && left > 0) {
                assign[k] = digits.substr(0, left);
                left = 0;
            } else if (left > 0) {
                assign[k] = digits.substr(left - 1, 1);
                --left;
            } else {
                const char p = toks[f.whole[k]].text[0];
                assign[k] = p == '0' ? "0" : p == '?' ? " " : "";
            }
        }
        size_t w = 0;
        for (size_t i = 0; i < f.num_first; ++i) {
            if (w < f.whole.size() && f.whole[w] == i) {
                out += assign[w++];
            } else if (toks[i].kind == Kind::Literal || toks[i].kind == Kind::Slash) {
                out += toks[i].text;
            } else if (toks[i].kind == Kind::Percent) {
                out += '%';
            }
        }
    } else {
        for (size_t i = 0; i < f.num_first; ++i)
            if (toks[i].kind == Kind::Literal) out += toks[i].text;
    }

    // The fraction, or as many spaces as it would take when there is none to show.
    std::string fraction = FillPlaceholders(toks, f.num_first, f.slash, std::to_string(num), false);
    fraction += '/';
    size_t after = f.den_end;
    if (f.fixed_den > 0) {
        fraction += toks[f.den_first].text.substr(0, f.fixed_den_len);
        std::string rest = toks[f.den_first].text.substr(f.fixed_den_len);
        after = f.den_first + 1;
        if (!fractionShown) fraction.assign(fraction.size(), ' ');
        out += fraction;
        out += rest;
    } else {
        fraction += FillPlaceholders(toks, f.den_first, f.den_end, std::to_string(den), true);
        if (!fractionShown) fraction.assign(fraction.size(), ' ');
        out += fraction;
    }
    for (size_t i = after; i < toks.size(); ++i) {
        if (toks[i].kind == Kind::Literal || toks[i].kind == Kind::Slash)
            out += toks[i].text;
        else if (toks[i].kind == Kind::Percent)
            out += '%';
    }
    return out;
}

bool HasNumberPart(const Section& sec) {
    for (const auto& t : sec.tokens)
        if (t.kind == Kind::Digit || t.kind == Kind::General || t.kind == Kind::At) return true;
    return false;
}

}  // namespace

std::string_view BuiltinNumberFormat(int id) {
    switch (id) {
        case 0:
            return "General";
        case 1:
            return "0";
        case 2:
            return "0.00";
        case 3:
            return "#,##0";
        case 4:
            return "#,##0.00";
        case 5:
            return "$#,##0_);($#,##0)";
        case 6:
            return "$#,##0_);[Red]($#,##0)";
        case 7:
            return "$#,##0.00_);($#,##0.00)";
        case 8:
            return "$#,##0.00_);[Red]($#,##0.00)";
        case 9:
            return "0%";
        case 10:
            return "0.00%";
        case 11:
            return "0.00E+00";
        case 12:
            return "# ?/?";
        case 13:
            return "# ?\?/?\?";
        case 14:
            return "mm-dd-yy";
        case 15:
            return "d-mmm-yy";
        case 16:
            return "d-mmm";
        case 17:
            return "mmm-yy";
        case 18:
            return "h:mm AM/PM";
        case 19:
            return "h:mm:ss AM/PM";
        case 20:
            return "h:mm";
        case 21:
            return "h:mm:ss";
        case 22:
            return "m/d/yy h:mm";
        case 37:
            return "#,##0 ;(#,##0)";
        case 38:
            return "#,##0 ;[Red](#,##0)";
        case 39:
            return "#,##0.00;(#,##0.00)";
        case 40:
            return "#,##0.00;[Red](#,##0.00)";
        case 45:
            return "mm:ss";
        case 46:
            return "[h]:mm:ss";
        case 47:
            return "mmss.0";
        case 48:
            return "##0.0E+0";
        case 49:
            return "@";
        default:
            return "General";  // locale formats read as General
    }
}

std::string FormatGeneral(double value) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "Inf" : "-Inf");
    if (value == 0) return "0";
    const double a = std::fabs(value);
    if (a < 1e15 && std::floor(a) == a) {
        char digits[32];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value));
        return std::string(digits, end);
    }
    // Keep 15 significant digits (what the spreadsheet stores reliably) and drop binary noise.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    const double rounded = std::strtod(buf, nullptr);
    const double ra = std::fabs(rounded);
    if (ra >= 1e-9 && ra < 1e15) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed);
        return std::string(buf, end);
    }
    // Very large or very small: mantissa and exponent as the spreadsheet writes them (1.5E+20).
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::scientific);
    std::string s(buf, end);
    const size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    int exp = std::atoi(s.c_str() + e + 1);
    return fmt::format("{}E{}{:02}", mant, exp < 0 ? '-' : '+', std::abs(exp));
}

struct NumberFormat::Compiled {
    std::vector<Section> sections;
};

NumberFormat::NumberFormat(std::string_view code) {
    if (code.empty() || (code.size() == 7 && StartsWithNoCase(code, 0, "general"))) return;
    auto c = std::make_shared<Compiled>();
    const auto parts = SplitSections(code);
    c->sections.reserve(parts.size());
    for (auto p : parts) c->sections.push_back(ParseSection(p));
    impl_ = std::move(c);
}

std::string NumberFormat::Format(double value, bool date1904) const {
    if (!impl_) return FormatGeneral(value);
    const auto& sections = impl_->sections;

    // Choose the section: conditions when given, else positive;negative;zero;text.
    const Section* sec = &sections[0];
    bool withSign = true;
    const bool conditional = sections[0].condition.has_value() ||
                             (sections.size() > 1 && sections[1].condition.has_value());
    if (conditional) {
        if (sections[0].condition && sections[0].condition->Matches(value)) {
            sec = &sections[0];
        } else if (sections.size() > 1 && sections[1].condition &&
                   sections[1].condition->Matches(value)) {
            sec = &sections[1];
        } else if (sections.size() > 1 && !sections[1].condition) {
            sec = &sections[1];
        } else if (sections.size() > 2) {
            sec = &sections[2];
        }
    } else if (sections.size() >= 2 && value < 0) {
        sec = &sections[1];
        withSign = false;
    } else if (sections.size() >= 3 && value == 0) {
        sec = &sections[2];
    }

    if (sec->IsDate()) return FormatDate(value, *sec, date1904);
    if (sec->tokens.empty()) return "";
    if (!HasNumberPart(*sec)) {  // literal-only section, e.g. "-" for zero
        std::string out;
        for (const auto& t : sec->tokens)
            if (t.kind == Kind::Literal) out += t.text;
        return out;
    }
    if (auto fraction = FindFraction(*sec))
        return FormatFractionSection(value, *sec, *fraction, withSign);
    return FormatNumberSection(value, *sec, withSign);
}

namespace {

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool Digits(std::string_view s, size_t at, size_t n, int64_t& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<double> SerialFromIsoDate(std::string_view iso, bool date1904) {
    int64_t y, m, d, hh = 0, mm = 0, ss = 0;
    if (!Digits(iso, 0, 4, y) || iso.size() < 10 || iso[4] != '-' || iso[7] != '-' ||
        !Digits(iso, 5, 2, m) || !Digits(iso, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    double fraction = 0;
    if (iso.size() > 10) {
        if (iso[10] != 'T' || !Digits(iso, 11, 2, hh) || iso.size() < 16 || iso[13] != ':' ||
            !Digits(iso, 14, 2, mm))
            return std::nullopt;
        size_t at = 16;
        if (at < iso.size() && iso[at] == ':') {
            if (!Digits(iso, at + 1, 2, ss)) return std::nullopt;
            at += 3;
            if (at < iso.size() && iso[at] == '.') {
                double scale = 0.1;
                for (++at; at < iso.size() && iso[at] >= '0' && iso[at] <= '9'; ++at) {
                    fraction += (iso[at] - '0') * scale;
                    scale /= 10;
                }
            }
        }
        if (at < iso.size() && iso.substr(at) != "Z") return std::nullopt;
    }
    const int64_t days = DaysFromCivil(y, m, d);
    int64_t serial;
    if (date1904) {
        serial = days - DaysFromCivil(1904, 1, 1);
    } else {
        serial = days - DaysFromCivil(1899, 12, 30);
        if (serial < 61) --serial;  // before the fictitious 29 February 1900
    }
    if (serial < 0) return std::nullopt;
    return static_cast<double>(serial) + (hh * 3600 + mm * 60 + ss + fraction) / 86400.0;
}

std::string FormatNumber(double value, std::string_view code, bool date1904) {
    return NumberFormat(code).Format(value, date1904);
}

}  // namespace sources
