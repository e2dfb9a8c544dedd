#include "sources/csv_reader.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace sources {
namespace {

using sourcestest::TempDir;

// Reads every row; a row the source could not deliver shows as {"<error text>"}.
std::vector<Row> ReadAll(RowSource& r) {
    std::vector<Row> rows;
    Row row{"left over"};  // the reader replaces whatever the buffer held
    while (r.Next(row)) {
        auto err = r.RowError();
        rows.push_back(err ? Row{"<" + err.text() + ">"} : row);
    }
    return rows;
}

std::unique_ptr<CsvReader> OpenText(const TempDir& dir, const std::string& text,
                                    const std::string& delimiter = ",") {
    auto r = CsvReader::Open(dir.Write("in.csv", text), "in.csv");
    EXPECT_TRUE(r.ok()) << r.error().text();
    (*r)->Delimiter = delimiter;
    return std::move(r).value();
}

TEST(SplitCsvLine, LenientQuoting) {
    struct Case {
        std::string line;
        std::string delim;
        Row want;
    } cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"79161234567,\"Smith, John\",x", ",", {"79161234567", "Smith, John", "x"}},
        {"\"say \"\"hi\"\"\",2", ",", {"say \"hi\"", "2"}},
        {"ab\"c,d", ",", {"ab\"c", "d"}},  // quote inside an unquoted field
        // A stray quote inside a quoted field is kept and the field stays quoted.
        {"\"ab\"c\",d", ",", {"ab\"c", "d"}},
        {"\"ab\"c,d", ",", {"ab\"c,d"}},
        {"\"unclosed,rest", ",", {"unclosed,rest"}},  // takes the rest of the line
        {" a , \"b\" ", ",", {" a ", " \"b\" "}},     // spaces stay; quote not at field start
        {"a,", ",", {"a", ""}},
        {",", ",", {"", ""}},
        {"\"\"", ",", {""}},
        {"\"a\",", ",", {"a", ""}},
        {"x;y;z", ";", {"x", "y", "z"}},
        {"x;y", ",", {"x;y"}},
        {"a\tb", "\t", {"a", "b"}},
        {"a§b§\"c§d\"", "§", {"a", "b", "c§d"}},  // multi-byte delimiter
        {"a\rb", ",", {"a\rb"}},                  // a lone CR is an ordinary byte
        {"\xff\xfe,x", ",", {"\xff\xfe", "x"}},   // bytes are not decoded
    };
    for (const auto& c : cases) {
        Row out = {"stale", "cells", "here", "and", "more"};
        auto err = SplitCsvLine(c.line, c.delim, out);
        EXPECT_FALSE(err) << c.line;
        EXPECT_EQ(out, c.want) << c.line;
    }
}

TEST(SplitCsvLine, DelimitersThatCannotSeparate) {
    Row out;
    for (std::string d : {"\"", "\r", "\n", ""}) EXPECT_TRUE(SplitCsvLine("a,b", d, out)) << d;
}

TEST(CsvReader, FilesToRows) {
    struct Case {
        std::string name;
        std::string text;
        std::string delim;
        std::vector<Row> want;
    } cases[] = {
        {"semicolons",
         "79161234567;Ann\n79161234568;Bob\n",
         ";",
         {{"79161234567", "Ann"}, {"79161234568", "Bob"}}},
        {"quoted comma", "1,\"a,b\",3\n", ",", {{"1", "a,b", "3"}}},
        {"blank line in the middle", "a\n\nb\n", ",", {{"a"}, {}, {"b"}}},
        {"no final line feed", "a,b\nc,d", ",", {{"a", "b"}, {"c", "d"}}},
        {"CRLF line ends", "a,b\r\nc\r\n\r\nd", ",", {{"a", "b"}, {"c"}, {}, {"d"}}},
        {"byte-order mark stays", "\xEF\xBB\xBFphone,name\n", ",", {{"\xEF\xBB\xBFphone", "name"}}},
        {"empty file", "", ",", {}},
        {"only line feeds", "\n\n", ",", {{}, {}}},
        {"quoted field does not continue", "\"a\nb\"\n", ",", {{"a"}, {"b\""}}},
        {"quote delimiter fails on first non-empty line", "\n1,2\n3\n", "\"", {{}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto r = OpenText(dir, c.text, c.delim);
        EXPECT_EQ(ReadAll(*r), c.want) << c.name;
    }
}

TEST(CsvReader, LongLineIsOneRow) {
    TempDir dir;
    const std::string big(10000, 'x');
    const std::string longCell = "\"" + std::string(5000, 'y') + ",z\"";
    auto r = OpenText(dir, "a," + big + ",b\n" + longCell + "\nlast\n");
    auto rows = ReadAll(*r);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Row{"a", big, "b"}));
    EXPECT_EQ(rows[1], (Row{std::string(5000, 'y') + ",z"}));
    EXPECT_EQ(rows[2], (Row{"last"}));
}

TEST(CsvReader, SizeNextResetAndEnd) {
    TempDir dir;
    auto r = OpenText(dir, "1\n2\n\n4\n");
    Row row;

    EXPECT_EQ(r->Size(-1), 4);
    EXPECT_EQ(r->Size(0), 1);
    EXPECT_EQ(r->Size(1), 2);
    EXPECT_EQ(r->Size(10), 4);

    // Size rewinds: reading starts at the first line, and so does Reset midway.
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{"1"});
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{"2"});
    r->Reset();
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{"1"});
    ASSERT_TRUE(r->Next(row));
    ASSERT_TRUE(r->Next(row));
    EXPECT_TRUE(row.empty());  // an empty line is a row without cells
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{"4"});

    EXPECT_FALSE(r->Next(row));
    EXPECT_FALSE(r->ReadError());  // the real end
    EXPECT_FALSE(r->Next(row));
}

TEST(CsvReader, ReadingEndLogsFailure) {
    TempDir dir;
    auto r = OpenText(dir, "1\n");
    Row row;
    ASSERT_TRUE(r->Next(row));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(r->Next(row));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reading failed: EOF"), std::string::npos) << out;
}

TEST(CsvReader, PreviewKeepsRawLinesAndPosition) {
    TempDir dir;
    auto r = OpenText(dir, "a;b\r\nc\n\nd");
    Row row;
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(r->PreviewRows(2).text, "a;b\r\nc\n");
    EXPECT_EQ(r->PreviewRows(3).text, "a;b\r\nc\n\n");
    EXPECT_EQ(r->PreviewRows(300).text, "a;b\r\nc\n\nd");
    EXPECT_EQ(r->PreviewRows(0).text, "");
    auto p = r->PreviewRows(1);
    EXPECT_TRUE(p.rows.empty());
    EXPECT_TRUE(p.sheets.empty());
    EXPECT_TRUE(p.sheet_names.empty());
    EXPECT_EQ(p.count, 0);
    // Reading goes on where it was.
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{"c"});
    EXPECT_EQ(r->Name, "in.csv");
}

TEST(CsvReader, PreviewOfLongLinesAcrossBufferChunksStopsAtItsByteCap) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 40; ++i) text += std::string(30000, 'a' + i % 26) + "\n";
    auto r = OpenText(dir, text);
    EXPECT_EQ(r->PreviewRows(30).text, text.substr(0, 30 * 30001));

    std::string wide;
    for (int i = 0; i < 40; ++i) wide += std::string(100000, 'a' + i % 26) + "\n";
    auto w = OpenText(dir, wide);
    EXPECT_EQ(w->PreviewRows(30).text, wide.substr(0, sources::kPreviewMaxBytes));
}

TEST(CsvReader, OpenMissingFileFails) {
    TempDir dir;
    auto r = CsvReader::Open(dir.file("gone.csv"), "gone.csv");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("no such file or directory"), std::string::npos);
}

TEST(CsvReader, DelimiterFromRequestText) {
    TempDir dir;
    auto r = OpenText(dir, "1");
    r->SetDelimiterFrom(";,");
    EXPECT_EQ(r->Delimiter, ",");
    r->SetDelimiterFrom("");
    EXPECT_EQ(r->Delimiter, ",");
    r->SetDelimiterFrom("x§");
    EXPECT_EQ(r->Delimiter, "§");
    r->SetDelimiterFrom("\t");
    EXPECT_EQ(r->Delimiter, "\t");
}

TEST(DetectDelimiter, Cases) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::string want;
    } cases[] = {
        {"semicolon", {"79161234567;Ann", "79161234568;Bob"}, ";"},
        {"tab", {"79161234567\tAnn", "x\t79161234568"}, "\t"},
        {"bar", {"a|79161234567|b"}, "|"},
        {"comma beats space", {"79161234567,+7 916 123 45 67"}, ","},
        {"no phone numbers", {"name,city", "Ann,Paris"}, ","},
        {"nothing at all", {}, ","},
        // Lines of one phone number each score equally for all five: the first listed wins.
        {"tie goes to the first candidate", {"79161234567", "79161234568"}, " "},
        {"tie between comma and semicolon", {"79161234567,x;79161234568"}, ","},
        {"short numbers do not count", {"123456;abc"}, ","},
        {"letters spoil a part", {"7916123456a7;x"}, ","},
        {"cyrillic letters spoil a part", {"79161234567ж;79161234567"}, ";"},
    };
    for (const auto& c : cases) EXPECT_EQ(DetectDelimiter(c.lines), c.want) << c.name;
}

}  // namespace
}  // namespace sources
