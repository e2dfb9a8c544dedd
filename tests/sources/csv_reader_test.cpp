#include "sources/csv_reader.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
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
        rows.push_back(!err.ok() ? Row{"<" + err.text() + ">"} : row);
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
        EXPECT_TRUE(err.ok()) << c.line;
        EXPECT_EQ(out, c.want) << c.line;
    }
}

TEST(SplitCsvLine, DelimitersThatCannotSeparate) {
    Row out;
    for (std::string d : {"\"", "\r", "\n", ""})
        EXPECT_FALSE(SplitCsvLine("a,b", d, out).ok()) << d;
}

// The split as it was written before it worked in place: one std::string a cell, searched with
// find(), kept here as the reference the in-place split must agree with.
Row ReferenceSplit(std::string_view line, std::string_view delimiter) {
    Row out;
    size_t pos = 0;
    const size_t len = line.size();
    while (true) {
        std::string& f = out.emplace_back();
        if (pos < len && line[pos] == '"') {
            ++pos;
            bool endOfRecord = true;
            while (true) {
                const size_t q = line.find('"', pos);
                if (q == std::string_view::npos) {
                    f.append(line.substr(pos));
                    pos = len;
                    break;
                }
                f.append(line.substr(pos, q - pos));
                pos = q + 1;
                if (pos < len && line[pos] == '"') {
                    f.push_back('"');
                    ++pos;
                } else if (line.substr(pos, delimiter.size()) == delimiter) {
                    pos += delimiter.size();
                    endOfRecord = false;
                    break;
                } else if (pos >= len) {
                    break;
                } else {
                    f.push_back('"');
                }
            }
            if (endOfRecord) break;
        } else {
            const size_t d = line.find(delimiter, pos);
            if (d == std::string_view::npos) {
                f.append(line.substr(pos));
                break;
            }
            f.append(line.substr(pos, d - pos));
            pos = d + delimiter.size();
        }
    }
    return out;
}

// The row workers' check of separate cells: what a recorded check must equal.
RowText CellsCheck(const Row& row) {
    bool nul = false;
    for (const auto& cell : row) {
        const base::TextCheck c = base::CheckText(cell);
        if (!c.valid_utf8) return RowText::kInvalidUtf8;
        nul = nul || c.has_nul;
    }
    return nul ? RowText::kNulByte : RowText::kValid;
}

// The in-place split against the reference on lines chosen for their edges (quotes at the end,
// doubled and stray quotes, delimiters inside quotes, malformed UTF-8 cut by a delimiter or a
// quote, NUL bytes in and out of quotes, empty and trailing cells, a CR before the end, long
// runs that the eight-byte scan crosses), with every kind of delimiter: the cells are equal, and
// where the split records a check of the text, it is the check of the separate cells.
TEST(SplitCells, AgreesWithTheReferenceSplitAndCheck) {
    using namespace std::string_literals;
    const std::string lines[] = {
        "",
        "a",
        "a,b,c",
        "a,",
        ",",
        ",,",
        "\"",
        "\"\"",
        "\"\"\"",
        "\"\"\"\"",
        "a\"",
        "\"a\"",
        "\"a\",",
        "\"a\"\"",
        "\"a\"\",b",
        "\"say \"\"hi\"\"\",2",
        "\"a,b\",c",
        "\"a;b\";c",
        "\"ab\"c\",d",
        "\"ab\"c,d",
        "\"unclosed,rest",
        "x,\"unclosed",
        " a , \"b\" ",
        "ab\"c,d",
        "a\rb",
        "a,b\r",
        "\xc3,\xa9",         // a two-byte sequence cut by the delimiter
        "\"\xc3\",\xa9",     // ... by a closing quote
        "\"\xc3\"\"\xa9\"",  // ... by a doubled quote
        "\xe2\x82,\xac;x",
        "caf\xc3\xa9,\xe2\x82\xac,\xf0\x9f\x98\x80",
        "\xff\xfe,x",
        "\xc0\xaf,x",          // overlong
        "\xed\xa0\x80",        // surrogate
        "\xf4\x90\x80\x80,y",  // past U+10FFFF
        "a\0b,c"s,
        "\"a\0,b\",c"s,  // NUL inside a quoted cell
        "\0"s,
        "a,\0\xff"s,  // NUL, then malformed: malformed wins
        "\xff,\0"s,
        "a§b§\"c§d\"",
        "\xc2§\xa7",
        std::string(40, 'x') + "," + std::string(17, 'y') + ",\"" + std::string(23, 'z') + "\"",
        std::string(30, 'x') + "\xc3\xa9" + std::string(9, 'y') + "\0"s + std::string(12, 'z'),
        std::string(31, 'q') + "\xe2\x82" + std::string(20, 'r'),
        "12345678,12345678\"12345678\"\"1234567,\"12345678\"\"12345678\",9",
        "a|b\t c;d e",
    };
    const std::string delimiters[] = {",", ";", "\t", " ", "|", "x", "§", "\xa7", "\0"s, "ab"};
    for (const auto& d : delimiters) {
        for (const auto& line : lines) {
            const std::string where =
                testing::PrintToString(line) + " split at " + testing::PrintToString(d);
            CellRow row{"stale", "cells"};
            row.Text() = line;
            ASSERT_TRUE(SplitCells(row, d).ok()) << where;
            const Row want = ReferenceSplit(line, d);
            EXPECT_EQ(row, want) << where;
            const bool checks = d.size() == 1 && d[0] != '\0' && static_cast<uint8_t>(d[0]) < 0x80;
            if (checks) {
                ASSERT_TRUE(row.Checked().has_value()) << where;
                EXPECT_EQ(*row.Checked(), CellsCheck(want)) << where;
            } else {
                EXPECT_FALSE(row.Checked().has_value()) << where;
            }
            EXPECT_EQ(CheckRowText(row), CellsCheck(want)) << where;

            Row out = {"stale"};
            ASSERT_TRUE(SplitCsvLine(line, d, out).ok()) << where;
            EXPECT_EQ(out, want) << where;
        }
    }
}

// Lines drawn from the bytes the split and its check care about (quotes, delimiters, NUL, CR,
// pieces of well-formed and malformed UTF-8, runs long enough for the eight-byte scan), by a
// fixed-seed generator so that every run checks the same lines: the same agreement as above.
TEST(SplitCells, AgreesWithTheReferenceOnGeneratedLines) {
    using namespace std::string_literals;
    const std::string pieces[] = {"\"",       ",",        ";",    "\t",       "\0"s,  "\r",
                                  "a",        "bcdefghi", "\xc3", "\xa9",     "\xe2", "\x82\xac",
                                  "\xc3\xa9", "\xff",     "§",    "12345678", "\"\"", " "};
    const std::string delimiters[] = {",", ";", "\t", " ", "\0"s, "§", "\xa9"};
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&](uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    CellRow row;
    for (int n = 0; n < 20000; ++n) {
        std::string line;
        const uint64_t parts = next(24);
        for (uint64_t i = 0; i < parts; ++i) line += pieces[next(std::size(pieces))];
        const std::string& d = delimiters[next(std::size(delimiters))];
        const std::string where =
            testing::PrintToString(line) + " split at " + testing::PrintToString(d);
        row.Text() = line;
        ASSERT_TRUE(SplitCells(row, d).ok()) << where;
        const Row want = ReferenceSplit(line, d);
        ASSERT_EQ(row, want) << where;
        ASSERT_EQ(CheckRowText(row), CellsCheck(want)) << where;
    }
}

TEST(SplitCells, DelimitersThatCannotSeparateLeaveNoCells) {
    for (std::string d : {"\"", "\r", "\n", ""}) {
        CellRow row{"stale"};
        row.Text() = "a,b";
        EXPECT_FALSE(SplitCells(row, d).ok()) << d;
        EXPECT_TRUE(row.empty()) << d;
        EXPECT_FALSE(row.Checked().has_value()) << d;
    }
}

// The reader's two row forms give the same rows, the one-buffer form with the check of its
// cells' text for a one-byte delimiter; a row read into a buffer that held a longer one keeps
// nothing of it.
TEST(CsvReader, RowsInOneBufferMatchSeparateCells) {
    using namespace std::string_literals;
    const std::string text =
        "79161234567,\"Smith, John\",x\r\n"
        "\n"
        "caf\xc3\xa9,\"\xc3\",\xa9\n"
        "a\0b,c\n"s
        "\"q\"\"\",\"unclosed\n"
        "x,y,z,w,v,u,t,s\n"
        "1\n";
    for (const std::string d : {",", ";", "§"}) {
        TempDir dir;
        auto cells = OpenText(dir, text, d);
        auto separate = OpenText(dir, text, d);
        CellRow row{"left", "over", "cells", "in", "the", "buffer", "here", "too", "and", "more"};
        Row scratch, want;
        int n = 0;
        while (separate->Next(want)) {
            ASSERT_TRUE(cells->NextCells(row, scratch)) << "row " << n << " delimiter " << d;
            EXPECT_EQ(row, want) << "row " << n << " delimiter " << d;
            EXPECT_EQ(CheckRowText(row), CellsCheck(want)) << "row " << n << " delimiter " << d;
            EXPECT_EQ(row.Checked().has_value(), d.size() == 1 || want.empty())
                << "row " << n << " delimiter " << d;
            ++n;
        }
        EXPECT_EQ(n, 7);
        EXPECT_FALSE(cells->NextCells(row, scratch));
        EXPECT_TRUE(cells->ReadError().ok());
    }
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

// The line end "\r\n" is taken off when its "\r" ends one read buffer (64 KiB) and its "\n" starts
// the next; a "\r" ending a buffer in the middle of a line stays a byte of the line.
TEST(CsvReader, CrLfAcrossReadBuffers) {
    const std::string fill(64 * 1024 - 1, 'x');  // the "\r" after it is the buffer's last byte
    struct Case {
        std::string name, text;
        std::vector<Row> want;
    } cases[] = {
        {"CRLF split", fill + "\r\nb\r\n", {{fill}, {"b"}}},
        {"lone CR at the end", fill + "\rz\nb\n", {{fill + "\rz"}, {"b"}}},
        {"CR then CRLF split", fill.substr(1) + "\r\r\nb", {{fill.substr(1) + "\r"}, {"b"}}},
        {"LF right after the buffer", fill + "y\n\r\n", {{fill + "y"}, {}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto r = OpenText(dir, c.text);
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
    EXPECT_TRUE(r->ReadError().ok());  // the real end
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
