/*
 * Checks how spreadsheet numbers become the text a cell shows, and how ISO dates become serial day
 * numbers. Most tests are tables of input and expected text walked by one loop, so a new rule
 * usually needs just one more row. A built-in format id is first turned into a format code, which
 * is then applied like any other code. Dates use the 1900 calendar with its extra 29 February
 * unless the 1904 flag is set, and both directions must agree on that.
 */
#include "sources/number_format.h"

#include <gtest/gtest.h>

namespace sources {
namespace {

// Plain digits give way to an exponent at both ends of the range: 0.00001 and the fifteen digits
// of 123456789012345 are written out, while 1e-12 and 1.5e20 become 1E-12 and 1.5E+20.
TEST(FormatGeneral, Cases) {
    struct Case {
        double v;
        std::string want;
    } cases[] = {
        {79161234567.0, "79161234567"},
        {1.5551234567E10, "15551234567"},
        {123456789012345.0, "123456789012345"},
        {0, "0"},
        {-42, "-42"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},  // binary noise beyond 15 digits is dropped
        {3.0000000000000004, "3"},
        {1234.5678, "1234.5678"},
        {-0.25, "-0.25"},
        {1e-5, "0.00001"},
        {1.5e20, "1.5E+20"},
        {1e-12, "1E-12"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatGeneral(c.v), c.want) << c.v;
}

// Fractions, as another reader (SheetJS's formatter) shows them: the nearest fraction whose
// denominator has at most as many digits as its placeholders, or the denominator written out;
// "?" placeholders keep their width with spaces.
TEST(FormatNumber, Fractions) {
    // The backslashes before some question marks only keep C++ from reading two of them and a
    // slash as a trigraph; the code holds plain question marks. For a fraction of .6789, one digit
    // allows 2/3 at best, and two digits allow 55/81. A written denominator is kept unreduced, so
    // 1.5 in eighths is 1 4/8. When the fraction rounds to a whole, as for 0.999, it is carried
    // over and its place is filled with spaces.
    struct Case {
        double v;
        std::string code;
        // Numerators are padded on the left and denominators on the right, which keeps the slashes
        // of a column in line: -0.5 with two places each gives "-  1/2 ".
        std::string want;
    } cases[] = {
        {12345.6789, "# ?/?", "12345 2/3"},
        {12345.6789, "# ?\?/?\?", "12345 55/81"},
        {12345.6789, "?/?\?\?\?\?\?\?", "123456789/10000  "},
        {0.5, "# ?/?", " 1/2"},
        {5, "# ?/?", "5    "},
        {0, "# ?/?", "0    "},
        {-1.25, "# ?/?", "-1 1/4"},
        {0.75, "?/?", "3/4"},
        {1.5, "# ?/8", "1 4/8"},
        {3.3333, "# ?\?\?/?\?\?", "3   1/3  "},
        {0.999, "# ?/?", "1    "},
        {-0.5, "# ?\?/?\?", "-  1/2 "},
        {0.1, "?/??", "1/10"},
        {12345.6789, "# ?/?;-# ?/?", "12345 2/3"},
        {5, "?/?", "5/1"},
        {0, "?/?", "0/1"},
        // A whole number this large leaves no room for a larger denominator (no overflow).
        {1e12, "?/?\?\?\?\?\?", "1000000000000/1     "},
        {999999999999999.0, "?/?\?\?\?\?\?", "999999999999999/1     "},
        {1.0 / 3, "# ?/100", " 33/100"},
        {45306, "m/d/yy", "1/15/24"},  // a slash between date parts stays a separator
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.code << " " << c.v;
    // The built-in fraction formats 12 and 13.
    EXPECT_EQ(FormatNumber(12345.6789, BuiltinNumberFormat(12)), "12345 2/3");
    // Format 13 allows two digits in the denominator, hence the closer fraction.
    EXPECT_EQ(FormatNumber(12345.6789, BuiltinNumberFormat(13)), "12345 55/81");
}

// Halves round away from zero: 2.5 gives 3, where rounding to even would give 2. The double
// nearest to 1.005 lies slightly below it, yet 1.01 is expected, so rounding must go by the
// decimal digits and not by the exact binary value.
TEST(FormatNumber, Codes) {
    struct Case {
        // A percent sign multiplies by 100, so 0.256 shows as 26%. A comma after the last digit
        // place divides by 1000, so 2500000 shows as 2,500K.
        double v;
        // Semicolons split a code into sections. The second one takes negative numbers and
        // supplies its own sign, so -5 under "0;(0)" is "(5)"; the third takes zero. A condition
        // in brackets replaces this choice: 1234567 meets <=9999999 and uses the seven-digit phone
        // form, 5551234567 falls through to the next section.
        std::string code;
        std::string want;
    } cases[] = {
        // numbers
        {79161234567.0, "General", "79161234567"},
        {79161234567.0, "0", "79161234567"},
        {79161234567.0, "@", "79161234567"},
        {12.5, "0", "13"},
        {1.005, "0.00", "1.01"},
        {2.5, "0", "3"},
        {1234.5, "0.00", "1234.50"},
        {1234567.891, "#,##0.00", "1,234,567.89"},
        {1234567, "#,##0", "1,234,567"},
        {0, "#,##0", "0"},
        {999, "#,##0", "999"},
        {-1234.5, "#,##0.00", "-1,234.50"},
        {0.256, "0%", "26%"},
        {0.256, "0.00%", "25.60%"},
        {12345, "0.00E+00", "1.23E+04"},
        {0.00012, "0.00E+00", "1.20E-04"},
        {5.5, "#.##", "5.5"},
        {0.5, "#.00", ".50"},
        {7, "000", "007"},
        {5551234567.0, "(###) ###-####", "(555) 123-4567"},
        {79161234567.0, "0-000-000-00-00", "7-916-123-45-67"},
        {1234567, "[<=9999999]###-####;(###) ###-####", "123-4567"},
        {5551234567.0, "[<=9999999]###-####;(###) ###-####", "(555) 123-4567"},
        {-5, "0;(0)", "(5)"},
        {0, "0;-0;\"zero\"", "zero"},
        {1234, "#,##0 ;(#,##0)", "1,234 "},
        {-1234, "#,##0 ;(#,##0)", "(1,234)"},
        {1234.5, "$#,##0.00_);($#,##0.00)", "$1,234.50 "},
        {1234.5, "[$€-407]#,##0.00", "€1,234.50"},
        {2500000, "#,##0,\"K\"", "2,500K"},
        {42, "0\" pcs\"", "42 pcs"},
        {42, "[Red]0", "42"},
        // dates and times (1900 system)
        {45306, "mm-dd-yy", "01-15-24"},
        {45306, "dd.mm.yyyy", "15.01.2024"},
        {45306, "yyyy-mm-dd", "2024-01-15"},
        {45306, "d-mmm-yy", "15-Jan-24"},
        {45306, "dddd, mmmm d, yyyy", "Monday, January 15, 2024"},
        {45306.75, "m/d/yy h:mm", "1/15/24 18:00"},
        {45306.75, "h:mm AM/PM", "6:00 PM"},
        {0.5 + 30.0 / 86400, "h:mm:ss", "12:00:30"},
        {1.5, "[h]:mm:ss", "36:00:00"},
        {0.0208333333, "mm:ss", "30:00"},
        {61, "yyyy-mm-dd", "1900-03-01"},
        {60, "yyyy-mm-dd", "1900-02-29"},
        {1, "yyyy-mm-dd", "1900-01-01"},
        {45306.99999999, "yyyy-mm-dd hh:mm:ss", "2024-01-16 00:00:00"},  // rounds into the next day
        {45306.5, "yyyy-mm-dd hh:mm:ss.000", "2024-01-15 12:00:00.000"},
        // Weekdays as a spreadsheet shows them: its calendar keeps 29 February 1900, so the
        // days before it fall one weekday earlier than they really did.
        {1, "dddd", "Sunday"},
        {59, "ddd d mmm", "Tue 28 Feb"},
        {60, "dddd", "Wednesday"},
        {61, "dddd", "Thursday"},
        {0, "dddd", "Saturday"},
    };
    // The letters mm mean months beside a day or year and minutes beside seconds. Times are
    // rounded to the smallest unit shown before they are split: 0.0208333333 of a day is just
    // under 1800 seconds and must give 30:00, not 29:59. Hours in brackets run past a day, so 1.5
    // gives 36:00:00.
    for (const auto& c : cases)
        EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.code << " " << c.v;
}

TEST(FormatNumber, Date1904) {
    EXPECT_EQ(FormatNumber(0, "yyyy-mm-dd", true), "1904-01-01");
    // The same day is 45306 in the 1900 system; the two counts lie 1462 days apart.
    EXPECT_EQ(FormatNumber(43844, "yyyy-mm-dd", true), "2024-01-15");
}

// Serial 60 is skipped, since no real date matches it: 28 February 1900 is 59 and 1 March is 61. A
// date before the start of the 1904 system gives no value instead of a negative one, and text
// after a good date rejects the whole input.
TEST(SerialFromIsoDate, Cases) {
    struct Case {
        std::string iso;
        bool date1904;
        std::optional<double> want;
    } cases[] = {
        {"2024-01-15", false, 45306},
        {"2024-01-15T18:00:00Z", false, 45306.75},
        {"2024-01-15T18:00", false, 45306.75},
        {"2024-01-15T00:00:30.5", false, 45306 + 30.5 / 86400},
        {"1900-03-01", false, 61},
        {"1900-02-28", false, 59},
        {"1900-01-01", false, 1},
        {"2024-01-15", true, 43844},
        {"1903-12-31", true, std::nullopt},
        {"2024-13-01", false, std::nullopt},
        {"15.01.2024", false, std::nullopt},
        {"2024-01-15 junk", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = SerialFromIsoDate(c.iso, c.date1904);
        // This must stop the test on a mismatch, because the lines below read the expected value
        // as soon as a result exists.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.iso;
        if (got) {
            // The tolerance is in days and comes to less than a tenth of a millisecond.
            EXPECT_NEAR(*got, *c.want, 1e-9) << c.iso;
        }
    }
}

TEST(BuiltinNumberFormat, KnownIds) {
    EXPECT_EQ(BuiltinNumberFormat(0), "General");
    EXPECT_EQ(BuiltinNumberFormat(14), "mm-dd-yy");
    EXPECT_EQ(BuiltinNumberFormat(49), "@");
    // An id without a known format falls back to General instead of failing.
    EXPECT_EQ(BuiltinNumberFormat(1000), "General");
}

}  // namespace
}  // namespace sources
