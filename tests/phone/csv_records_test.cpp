/*
 * Runs phone::CsvRecords over in-memory CSV texts from a table and compares the records and the
 * error with the expected ones. Every case gets a fresh reader, drains it with Next until that
 * returns false, and only then looks at error(). For malformed input the table also lists the
 * records that come before the bad one, so partial results are part of what is checked.
 */
#include "phone/csv_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<std::string>>;

struct Case {
    std::string name;
    std::string data;
    Records want;
    std::string error;  // substring of the error; empty: no error
};

TEST(CsvRecords, Table) {
    const Case cases[] = {
        {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}, ""},
        {"no final newline", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
        {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
        {"empty lines skipped", "\n\na,b\n\r\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}, ""},
        {"empty fields", ",\na,\n", {{"", ""}, {"a", ""}}, ""},
        {"trailing comma at end", "a,", {{"a", ""}}, ""},
        {"quoted comma and quote", "\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}, ""},
        {"quoted line break", "\"a\nb\",c\nd,e\n", {{"a\nb", "c"}, {"d", "e"}}, ""},
        {"quoted crlf becomes lf", "\"a\r\nb\",c\r\n", {{"a\nb", "c"}}, ""},
        {"quoted empty", "\"\",x\n", {{"", "x"}}, ""},
        {"blanks kept", " a , b \n", {{" a ", " b "}}, ""},
        {"lone cr is data", "a\rb,c\n", {{"a\rb", "c"}}, ""},
        {"utf8", "Дарья,f\n", {{"Дарья", "f"}}, ""},
        {"field count", "a,b\nc\nd,e\n", {{"a", "b"}}, "record on line 2: wrong number of fields"},
        {"bare quote", "a,b\nc\"d,e\nf,g\n", {{"a", "b"}}, "bare \" in non-quoted-field"},
        {"text after closing quote", "\"a\"b,c\n", {}, "extraneous or missing \""},
        {"unterminated quote", "a,b\n\"c,d\n", {{"a", "b"}}, "extraneous or missing \""},
        {"empty", "", {}, ""},
    };
    for (const auto& c : cases) {
        phone::CsvRecords reader(c.data);
        Records got;
        std::vector<std::string> rec;
        while (reader.Next(rec)) got.push_back(rec);
        EXPECT_EQ(got, c.want) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(reader.error(), "") << c.name;
        } else {
            EXPECT_NE(reader.error().find(c.error), std::string::npos)
                << c.name << ": " << reader.error();
        }
        // Applies after an error as well as after a normal end of data.
        EXPECT_FALSE(reader.Next(rec)) << c.name;  // stays at the end
    }
}

}  // namespace
