/*
 * Checks how XlsxReader turns workbooks into rows of text, using files written with libxlsxwriter
 * and archives packed with libzip from XML held in the tests. The files go into a temporary
 * directory; a test opens one, drains it through Next and compares whole rows, so a surplus or
 * missing cell shows as well as a wrong text. Next returns false both at the end of a sheet and on
 * a failure, and ReadError tells the two apart. The reader keeps a position: SheetId picks the
 * sheet before reading starts, and Reset goes back to its first row. Hand-made XML covers what the
 * writer library does not produce, including input that must be refused.
 */
#include "sources/xlsx_reader.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <fstream>
#include <map>

#include "api/status.h"
#include "sources/csv_reader.h"
#include "sources/file_source.h"
#include "temp_dir.h"

namespace sources {
namespace {

using sourcestest::TempDir;

// Stops at the first false from Next, which a finished sheet and a failed one both give, so a test
// that cares must look at ReadError afterwards or use ReadWithError.
std::vector<Row> ReadAll(RowSource& r) {
    std::vector<Row> rows;
    // The same buffer serves the whole loop, so a reader that appended to it would show "left
    // over" in the first row and earlier cells in later ones.
    Row line{"left over"};  // the reader replaces whatever the buffer held
    while (r.Next(line)) rows.push_back(line);
    return rows;
}

// Returns null when opening fails. EXPECT_TRUE records the failure without leaving the function,
// which an ASSERT could not do in a function that returns a value, so the caller needs its own
// check before it dereferences the result.
std::unique_ptr<XlsxReader> OpenOk(const std::string& path) {
    auto r = XlsxReader::Open(path, "book.xlsx");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(r).value() : nullptr;
}

// Writes an archive of the given entries (name -> content).
void WriteZip(const std::string& path, const std::map<std::string, std::string>& entries) {
    int err = 0;
    // ZIP_TRUNCATE drops what an existing file held, so the archive contains just the entries
    // passed in.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, content] : entries) {
        // The final 0 tells libzip not to free the buffer. It reads the bytes no earlier than
        // zip_close, so the strings in entries must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        // Once the entry is added the archive owns src, so it is not freed here.
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    // The archive is compressed and written here. A failed ASSERT leaves this helper but not the
    // test that called it.
    ASSERT_EQ(zip_close(z), 0);
}

// A workbook of one sheet with the given sheet XML and optional shared strings and styles.
void WriteRawXlsx(const std::string& path, const std::string& sheetData,
                  const std::string& sharedStrings = "", const std::string& styles = "",
                  const std::string& workbookPr = "") {
    // Sheet data, shared strings and workbookPr land under roots that bind the main namespace to
    // the prefix x, so their elements need "x:". The styles root makes it the default namespace,
    // so style elements are written without a prefix.
    std::map<std::string, std::string> e;
    e["_rels/.rels"] =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
    // The r:id of the sheet must equal the Id of the worksheet relationship below; both are rId1.
    e["xl/workbook.xml"] =
        R"(<?xml version="1.0" encoding="UTF-8"?><x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
        workbookPr +
        R"(<x:sheets><x:sheet name="Raw" sheetId="1" r:id="rId1"/></x:sheets></x:workbook>)";
    // Left without its closing tag so that the optional relationships can be appended. The sheet's
    // target is absolute while those of the other two parts are relative to xl/, so the reader
    // meets both forms.
    std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet1.xml"/>)";
    // An empty argument leaves out both the part and its relationship, which makes a workbook that
    // has no shared strings at all.
    if (!sharedStrings.empty()) {
        rels +=
            R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
        e["xl/sharedStrings.xml"] =
            R"(<?xml version="1.0" encoding="UTF-8"?><x:sst xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
            sharedStrings + "</x:sst>";
    }
    if (!styles.empty()) {
        rels +=
            R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
        e["xl/styles.xml"] =
            R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
            styles + "</styleSheet>";
    }
    // The closing tag goes on after the optional relationships; before this the XML is incomplete.
    e["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
    // The fragment is pasted in unescaped and unchecked. A caller can therefore break the XML on
    // purpose: one ending in "<x:c" runs straight into "</x:sheetData>" and is malformed there.
    e["xl/worksheets/sheet1.xml"] =
        R"(<?xml version="1.0" encoding="UTF-8"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)" +
        sheetData + "</x:sheetData></x:worksheet>";
    WriteZip(path, e);
}

// Numbers written by a real XLSX writer, each with its format, read as a spreadsheet shows them.
TEST(XlsxReader, NumbersReadAsShown) {
    // Case i becomes row i of the sheet, so the reading loop walks the same array. In a serial the
    // whole part counts days and the fraction is the time: 45306 is 15 January 2024, and .75 of a
    // day is 18:00. The sum 0.1 + 0.2 is 0.30000000000000004 as a double but must read as 0.3.
    struct Case {
        double value;
        std::string format;  // empty: General
        int builtin;         // used when format is empty and builtin > 0
        std::string want;
    } cases[] = {
        {79161234567.0, "", 0, "79161234567"},
        {15551234567.0, "", 0, "15551234567"},
        {123456789012345.0, "", 0, "123456789012345"},
        {0.1 + 0.2, "", 0, "0.3"},
        {-17.25, "", 0, "-17.25"},
        {79161234567.0, "0", 0, "79161234567"},
        {79161234567.0, "@", 0, "79161234567"},
        {1234.5, "0.00", 0, "1234.50"},
        {1234567.891, "#,##0.00", 0, "1,234,567.89"},
        {0.125, "0.0%", 0, "12.5%"},
        {5551234567.0, "(###) ###-####", 0, "(555) 123-4567"},
        {45306, "", 14, "01-15-24"},
        {45306.75, "", 22, "1/15/24 18:00"},
        {0.75, "", 20, "18:00"},
        {45306, "dd.mm.yyyy", 0, "15.01.2024"},
        {45306.5, "yyyy-mm-dd hh:mm:ss", 0, "2024-01-15 12:00:00"},
        {1234.5, "", 4, "1,234.50"},
        {0.5, "", 9, "50%"},
    };
    TempDir dir;
    const std::string path = dir.file("numbers.xlsx");
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Numbers");
    int row = 0;
    for (const auto& c : cases) {
        // A null format leaves the cell in the default style, which is the General case.
        lxw_format* f = nullptr;
        if (!c.format.empty()) {
            f = workbook_add_format(wb);
            format_set_num_format(f, c.format.c_str());
        } else if (c.builtin > 0) {
            // An index names a format that spreadsheets have built in, so the reader has to supply
            // the format code for it.
            f = workbook_add_format(wb);
            format_set_num_format_index(f, static_cast<uint8_t>(c.builtin));
        }
        worksheet_write_number(ws, row++, 0, c.value, f);
    }
    // The file is written at this point and the workbook's memory, formats included, is released;
    // opening the path earlier would find no finished workbook.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

    auto r = OpenOk(path);
    ASSERT_TRUE(r);
    Row line;
    for (const auto& c : cases) {
        ASSERT_TRUE(r->Next(line));
        EXPECT_EQ(line, Row{c.want}) << c.value << " " << c.format << " " << c.builtin;
    }
    // One row per case and no more: a spare row at the end would pass the loop above unnoticed.
    EXPECT_FALSE(r->Next(line));
}

// Several sheets with blank rows, gaps between cells, strings and booleans.
class XlsxLayout : public ::testing::Test {
protected:
    // The tests rely on these shapes: "Contacts" has 4 rows of which row 1 is blank, the second
    // sheet has 40 rows, and "Empty" has none. If an ASSERT fails in here, GoogleTest does not run
    // the test body.
    void SetUp() override {
        path_ = dir_.file("layout.xlsx");
        lxw_workbook* wb = workbook_new(path_.c_str());
        lxw_worksheet* a = workbook_add_worksheet(wb, "Contacts");
        worksheet_write_string(a, 0, 0, "phone", nullptr);
        worksheet_write_string(a, 0, 1, "name", nullptr);
        // row 1 left blank
        worksheet_write_string(a, 2, 1, "B", nullptr);
        worksheet_write_string(a, 2, 3, "D", nullptr);
        // Eleven digits without a format: a phone number must not turn into exponent form.
        worksheet_write_number(a, 3, 0, 79161234567.0, nullptr);
        worksheet_write_string(a, 3, 1, "Иван 😀", nullptr);
        worksheet_write_boolean(a, 3, 2, 1, nullptr);
        worksheet_write_boolean(a, 3, 3, 0, nullptr);
        lxw_worksheet* b = workbook_add_worksheet(wb, "Второй");
        // The value equals the row index, so a row's text also proves its position.
        for (int i = 0; i < 40; ++i) worksheet_write_number(b, i, 0, i, nullptr);
        workbook_add_worksheet(wb, "Empty");
        ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    }

    TempDir dir_;
    std::string path_;
};

// A gap before a cell is filled with empty texts, so the index in the row is the column: row 2
// holds B and D and reads as four cells. Nothing is added after the last cell, so the rows differ
// in length.
TEST_F(XlsxLayout, BlankRowsAndGaps) {
    auto r = OpenOk(path_);
    ASSERT_TRUE(r);
    const std::vector<Row> want = {
        {"phone", "name"},
        {},  // the blank row is a row without cells
        {"", "B", "", "D"},
        {"79161234567", "Иван 😀", "TRUE", "FALSE"},
    };
    EXPECT_EQ(ReadAll(*r), want);
    EXPECT_TRUE(r->ReadError().ok());
    // The blank row counts, which makes 4. With 0 and 1 the count reaches as far as the row of
    // that index, giving 1 and 2, and -1 sets no such end.
    EXPECT_EQ(r->Size(-1), 4);
    EXPECT_EQ(r->Size(1), 2);
    EXPECT_EQ(r->Size(0), 1);

    // The sheet has been read to its end and counted by now; Reset must still bring back the first
    // row.
    r->Reset();
    Row row;
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, (Row{"phone", "name"}));
    ASSERT_TRUE(r->Next(row));
    // The buffer held the two header cells, so this also shows that a blank row clears it.
    EXPECT_TRUE(row.empty());
    EXPECT_TRUE(r->RowError().ok());
}

// A preview covers all sheets whatever SheetId says, and an empty sheet keeps its place in the
// list, so indexes in sheets match those in sheet_names.
TEST_F(XlsxLayout, SheetsAndPreview) {
    auto r = OpenOk(path_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Sheets(), (std::vector<std::string>{"Contacts", "Второй", "Empty"}));

    auto p = r->PreviewRows(30);
    EXPECT_EQ(p.sheet_names, r->Sheets());
    // ASSERT, because the lines below index into sheets.
    ASSERT_EQ(p.sheets.size(), 3u);
    // The blank row uses up a place but adds nothing.
    EXPECT_EQ(p.sheets[0].size(), 3u);
    // 40 rows are cut to the 30 asked for, so the last one kept has index 29 and reads "29".
    EXPECT_EQ(p.sheets[1].size(), 30u);
    EXPECT_EQ(p.sheets[1][29], Row{"29"});
    EXPECT_TRUE(p.sheets[2].empty());
    // The preview of a workbook goes into sheets; these other fields of the result stay empty.
    EXPECT_TRUE(p.text.empty());
    EXPECT_TRUE(p.rows.empty());
    EXPECT_EQ(p.count, 0);

    // The limit counts rows passed over, not rows kept: the header takes the first place and the
    // blank row the second, so one row is left.
    auto small = r->PreviewRows(2);
    EXPECT_EQ(small.sheets[0], (std::vector<Row>{{"phone", "name"}}));
}

TEST_F(XlsxLayout, ChosenSheetAndSheetBeyondTheLast) {
    auto r = OpenOk(path_);
    ASSERT_TRUE(r);
    // Set before the first Next, so no Reset is needed to start on this sheet.
    r->SheetId = 1;
    // Size follows SheetId, and the Next below still gives row "0", so counting does not use up
    // rows.
    EXPECT_EQ(r->Size(-1), 40);
    Row row;
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{"0"});

    auto beyond = OpenOk(path_);
    // The workbook has sheets 0 to 2, so 3 is the first index past the end.
    beyond->SheetId = 3;
    ::testing::internal::CaptureStdout();
    // The missing sheet is reported on stdout, hence the capture around this call; the return
    // value alone looks like an empty sheet.
    EXPECT_FALSE(beyond->Next(row));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reading failed:"), std::string::npos) << out;
    EXPECT_TRUE(beyond->ReadError().ok());  // a missing sheet has no rows; it is not a failure
    EXPECT_EQ(beyond->Size(-1), 0);
}

// The kind comes from the extension of "upload_1.Xlsx", in mixed case, and the reported names come
// from "list.xlsx"; neither is taken from the path on disk.
TEST_F(XlsxLayout, OpenedByExtensionThroughTheFactory) {
    auto opened = OpenFileSource(path_, FileKindOf("upload_1.Xlsx"), "list.xlsx", ";", 1,
                                 kDefaultMaxLineBytes);
    ASSERT_TRUE(opened.reader) << opened.error.text();
    EXPECT_EQ(opened.info.file_type, "excel");
    EXPECT_EQ(opened.info.name, "list.xlsx");
    EXPECT_EQ(opened.info.source_name, "list.xlsx");
    // A borrowed pointer: opened.reader still owns the object and must outlive it.
    auto* xlsx = dynamic_cast<XlsxReader*>(opened.reader.get());
    ASSERT_NE(xlsx, nullptr);
    // 40 is the row count of the second sheet, so the 1 passed to the factory did select the
    // sheet; the first would give 4.
    EXPECT_EQ(xlsx->Size(-1), 40);
}

// XML forms that real writers produce and the test writer does not.
TEST(XlsxReader, RawSheetForms) {
    TempDir dir;
    const std::string path = dir.file("raw.xlsx");
    // Shared strings are numbered from 0 in this order. The text of a rich string is its runs
    // joined, "rich " and "text", without the phonetic rPh part, and _x000D_ is the escape for a
    // carriage return.
    const std::string sst =
        R"(<x:si><x:t>plain</x:t></x:si>)"
        R"(<x:si><x:r><x:t>rich </x:t></x:r><x:r><x:t>text</x:t></x:r><x:rPh><x:t>ignored</x:t></x:rPh></x:si>)"
        R"(<x:si><x:t>line_x000D_end</x:t></x:si>)";
    // A cell's s counts within cellXfs. If the xf of cellStyleXfs were counted too, the list would
    // shift by one: s="1" would be General and D1 would read "2.5" instead of "2.500".
    const std::string styles =
        R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.000"/></numFmts>)"
        R"(<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>)"
        R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/></cellXfs>)";
    // The second row and its cells carry no r, so they take the places after the ones before: row
    // 2, columns A to C. The jump from there to r="5" leaves rows 3 and 4 to be filled in.
    const std::string sheet =
        R"(<x:row r="1"><x:c r="A1"><x:v>1.5551234567E10</x:v></x:c><x:c r="B1" t="s"><x:v>1</x:v></x:c>)"
        R"(<x:c r="C1" t="inlineStr"><x:is><x:t>inline</x:t></x:is></x:c><x:c r="D1" s="1"><x:v>2.5</x:v></x:c></x:row>)"
        // Rows and cells without references follow one another.
        R"(<x:row><x:c t="s"><x:v>0</x:v></x:c><x:c t="s"><x:v>2</x:v></x:c><x:c t="str"><x:f>A1</x:f><x:v>formula</x:v></x:c></x:row>)"
        R"(<x:row r="5"><x:c r="C5" s="2"><x:v>45306</x:v></x:c><x:c r="D5" t="e"><x:v>#N/A</x:v></x:c><x:c r="E5" s="1"/></x:row>)"
        R"(<x:row r="6"/>)"
        R"(<x:row r="7"><x:c r="A7" t="s"><x:v>99</x:v></x:c><x:c r="B7" t="b"><x:v>1</x:v></x:c></x:row>)";
    WriteRawXlsx(path, sheet, sst, styles);
    auto r = OpenOk(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Sheets(), std::vector<std::string>{"Raw"});
    const std::vector<Row> want = {
        {"15551234567", "rich text", "inline", "2.500"},
        {"plain", "line\rend", "formula"},
        {},  // rows the sheet does not hold are rows without cells
        {},
        {"", "", "01-15-24", "#N/A"},  // a styled cell without value adds nothing at the end
        {},                            // a row element without cells
        {"", "TRUE"},                  // an unknown shared string index reads as empty
    };
    EXPECT_EQ(ReadAll(*r), want);
}

// The 1904 system starts 1462 days after the 1900 one, so 43844 here is the day that 45306 is
// there: 43844 + 1462 = 45306, 15 January 2024. Without the flag the cell would show a day in
// 2020.
TEST(XlsxReader, Date1904System) {
    TempDir dir;
    const std::string path = dir.file("1904.xlsx");
    WriteRawXlsx(path, R"(<x:row r="1"><x:c r="A1" s="1"><x:v>43844</x:v></x:c></x:row>)", "",
                 R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>)",
                 R"(<x:workbookPr date1904="1"/>)");
    auto r = OpenOk(path);
    ASSERT_TRUE(r);
    Row row;
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{"01-15-24"});
}

TEST(XlsxReader, TextsAreValidUtf8) {
    TempDir dir;
    const std::string path = dir.file("utf8.xlsx");
    // A lone surrogate written with the workbook escape, and a proper pair.
    WriteRawXlsx(
        path, R"(<x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>a_xD83D_b</x:t></x:is></x:c>)"
              R"(<x:c r="B1" t="inlineStr"><x:is><x:t>_xD83D__xDE00_</x:t></x:is></x:c></x:row>)");
    auto r = OpenOk(path);
    ASSERT_TRUE(r);
    Row line;
    ASSERT_TRUE(r->Next(line));
    // The lone surrogate becomes U+FFFD, the bytes EF BF BD, and the pair D83D DE00 joins into one
    // character. The literal is split before "b" because b is a hex digit and would be read as
    // part of the \xBD escape.
    EXPECT_EQ(line, (Row{"a\xEF\xBF\xBD"
                         "b",
                         "😀"}));
    EXPECT_TRUE(CheckValidLine(line));
}

TEST(XlsxReader, BrokenWorkbooks) {
    TempDir dir;
    // Three ways to fail at opening: a file that is no archive, a path that does not exist, and an
    // intact archive without a workbook part.
    EXPECT_FALSE(XlsxReader::Open(dir.Write("text.xlsx", "not a zip"), "x").ok());
    EXPECT_FALSE(XlsxReader::Open(dir.file("missing.xlsx"), "x").ok());
    const std::string noWorkbook = dir.file("empty.xlsx");
    WriteZip(noWorkbook, {{"hello.txt", "hi"}});
    EXPECT_FALSE(XlsxReader::Open(noWorkbook, "x").ok());

    // A sheet whose XML breaks off: rows before the break, then reading stops.
    const std::string cut = dir.file("cut.xlsx");
    // The second row ends inside a tag, so the break comes after row 1 is complete.
    WriteRawXlsx(cut, R"(<x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row><x:row r="2"><x:c)");
    auto r = OpenOk(cut);
    ASSERT_TRUE(r);
    ::testing::internal::CaptureStdout();
    auto rows = ReadAll(*r);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // At most the one complete row; this check leaves open whether it is delivered before the
    // failure shows.
    EXPECT_LE(rows.size(), 1u);
    EXPECT_NE(out.find("Reading failed:"), std::string::npos) << out;

    // Reopens the text file written at the start of this test, with the kind given outright, so
    // the failure comes from the content and not from the extension.
    auto opened =
        OpenFileSource(dir.file("text.xlsx"), FileKind::Xlsx, "x", "", 0, kDefaultMaxLineBytes);
    EXPECT_FALSE(opened.reader);
    // The factory's error maps to a server error, not to one that blames the request.
    EXPECT_EQ(api::http::HttpStatus(opened.error), 500);
}

// A big sheet is streamed: every row arrives, in order.
TEST(XlsxReader, LargeSheetStreams) {
    TempDir dir;
    const std::string path = dir.file("big.xlsx");
    lxw_workbook_options options = {};
    // In this mode libxlsxwriter flushes a row once a later one is begun, so rows must be written
    // in rising order, as the loop does. It also writes texts inline instead of as shared strings.
    options.constant_memory = LXW_TRUE;
    // The option takes a writable char*, so the path is copied into a string of its own that
    // outlives the workbook.
    std::string tmp = dir.path();
    options.tmpdir = tmp.data();
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Big");
    constexpr int kRows = 200000;
    // Column 1 is skipped, so a row reads as three cells with an empty one in the middle.
    for (int i = 0; i < kRows; ++i) {
        worksheet_write_number(ws, i, 0, 79000000000.0 + i, nullptr);
        worksheet_write_string(ws, i, 2, "name", nullptr);
    }
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

    auto r = OpenOk(path);
    ASSERT_TRUE(r);
    int64_t n = 0;
    // One flag for the whole sheet, because a check per row could print 200,000 failures.
    bool inOrder = true;
    Row line;
    while (r->Next(line)) {
        // The size is tested before the cells are indexed. The numbers stay far below 2^53, so the
        // doubles written hold them exactly and the texts can be compared with integers.
        inOrder = inOrder && line.size() == 3 && line[0] == std::to_string(79000000000LL + n) &&
                  line[2] == "name";
        ++n;
    }
    EXPECT_EQ(n, kRows);
    EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace sources

namespace sources {
namespace {

// Reads every row; the failure that ended the reading, if any.
std::pair<std::vector<Row>, std::string> ReadWithError(RowSource& r) {
    std::vector<Row> rows;
    Row row;
    while (r.Next(row)) rows.push_back(row);
    // The error is asked for after the last Next, when the reason for stopping is known; its text
    // is empty if the sheet simply ended.
    return {rows, r.ReadError().text()};
}

// Letters that do not compress.
std::string Noise(size_t n) {
    std::string out(n, 'a');
    // A fixed seed, so the text and its compressed size are the same on every run.
    uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        // Uses the higher bits, since the low bits of such a generator repeat after short periods
        // and would compress well. With 26 letters the text still shrinks a little, but nowhere
        // near 200 to 1.
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return out;
}

// n must not be negative: the cast would turn it into a huge size for reserve.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Workbooks made to hurt: each is refused when opened, or its reading ends with the reason,
// without the reader ever holding more than the bound allows.
TEST(XlsxReader, HostileWorkbooks) {
    TempDir dir;
    // Past the 32767 characters a cell may hold, so one such text is enough to fail.
    const std::string big(40000, 'x');
    // Within the cell bound, so failures with this text come from sums: the same string in 200
    // cells makes 6,000,000 bytes against the row bound of 4,194,304, though it is stored once.
    const std::string cell30k = std::string(30000, 'y');
    WorkbookLimits small;
    // 1,048,576 bytes. The sheet tried against it repeats 38 bytes of XML 40,000 times, 1,520,000
    // in all.
    small.entry_bytes = 1 << 20;
    // Column letters count in base 26: XFE is 24*676 + 6*26 + 5 = 16385, one past the last. Twenty
    // letters overflow 64 bits, and the message expected for them carries the largest int64 value,
    // so the count must saturate rather than wrap into the valid range.
    struct Case {
        std::string what;
        std::string sheet, sst;
        WorkbookLimits limits;
        std::string openError;  // empty: opens; then `rows` rows and `readError`
        // Rows delivered before the failure. The row that breaks a bound is not handed out in
        // part, so a failure in row 2 leaves 1.
        size_t rows;
        std::string readError;
    } cases[] = {
        {"one shared string of 1 MiB used by 100 cells",
         Repeat(R"(<x:row><x:c t="s"><x:v>0</x:v></x:c></x:row>)", 100),
         "<x:si><x:t>" + std::string(1 << 20, 'a') + "</x:t></x:si>",
         {},
         "workbook part xl/sharedStrings.xml is compressed more than 200 to 1"},
        {"the same with a string that does not compress",
         Repeat(R"(<x:row><x:c t="s"><x:v>0</x:v></x:c></x:row>)", 100),
         "<x:si><x:t>" + Noise(1 << 20) + "</x:t></x:si>",
         {},
         "a cell holds more than 32767 characters"},
        {"a shared string past the cell bound",
         "",
         "<x:si><x:t>" + big + "</x:t></x:si>",
         {},
         "a cell holds more than 32767 characters"},
        {"shared strings past their bound", "",
         Repeat("<x:si><x:t>" + cell30k + "</x:t></x:si>", 10),
         [] {
             // Starts from the defaults so that a single bound is tightened. Three strings of
             // 30,000 fit in 100,000 bytes; the fourth brings the sum to 120,000.
             WorkbookLimits l;
             l.shared_string_bytes = 100000;
             return l;
         }(),
         "shared strings take more than 100000 bytes"},
        {"a row of 200 cells each sharing one string of 30,000 characters",
         R"(<x:row r="1"><x:c t="s"><x:v>0</x:v></x:c></x:row><x:row r="2">)" +
             Repeat(R"(<x:c t="s"><x:v>0</x:v></x:c>)", 200) + "</x:row>",
         "<x:si><x:t>" + cell30k + "</x:t></x:si>",
         {},
         "",
         1,
         "row 2 holds more than 4194304 bytes"},
        {"an inline text past the cell bound",
         R"(<x:row r="1"><x:c t="inlineStr"><x:is><x:t>)" + big + "</x:t></x:is></x:c></x:row>",
         "",
         {},
         "",
         0,
         "a cell holds more than 32767 characters"},
        {"a huge row number",
         R"(<x:row r="1"><x:c><x:v>1</x:v></x:c></x:row><x:row r="9000000000000000000"><x:c><x:v>2</x:v></x:c></x:row>)",
         "",
         {},
         "",
         1,
         "row number 9000000000000000000 is past the last row 1048576"},
        {"a row number one past the last",
         R"(<x:row r="1048577"><x:c><x:v>2</x:v></x:c></x:row>)",
         "",
         {},
         "",
         0,
         "row number 1048577 is past the last row 1048576"},
        {"a column one past the last",
         R"(<x:row r="1"><x:c r="XFE1"><x:v>1</x:v></x:c></x:row>)",
         "",
         {},
         "",
         0,
         "column number 16385 is past the last column 16384"},
        {"a column of many letters",
         R"(<x:row r="1"><x:c r="AAAAAAAAAAAAAAAAAAAA1"><x:v>1</x:v></x:c></x:row>)",
         "",
         {},
         "",
         0,
         "column number 9223372036854775807 is past the last column 16384"},
        {"cells without references past the last column",
         "<x:row>" + Repeat("<x:c><x:v>1</x:v></x:c>", 16385) + "</x:row>",
         "",
         {},
         "",
         0,
         "column number 16385 is past the last column 16384"},
        {"an entry past its size bound", Repeat(R"(<x:row><x:c><x:v>1</x:v></x:c></x:row>)", 40000),
         "", small, "", 0, "workbook part xl/worksheets/sheet1.xml is larger than 1048576 bytes"},
        {"an entry compressed past the ratio bound",
         R"(<x:row r="1"><x:c><x:v>1</x:v></x:c></x:row>)" + std::string(8 << 20, ' '),
         "",
         {},
         "",
         0,
         "workbook part xl/worksheets/sheet1.xml is compressed more than 200 to 1"},
        {"a sheet whose XML breaks off",
         R"(<x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row><x:row r="2"><x:c r="A2"><x:v>2</x:v></x:c></x:row><x:row r="3"><x:c)",
         "",
         {},
         "",
         2,
         "XML syntax error on line 1: not well-formed (invalid token)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("hostile" + std::to_string(++n) + ".xlsx");
        WriteRawXlsx(path, c.sheet, c.sst);
        auto r = XlsxReader::Open(path, "h.xlsx", c.limits);
        // Shared strings are loaded on opening, so their bounds fail there; the sheet is read
        // later, so its faults appear in the rows loop below.
        if (!c.openError.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.openError);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().text();
        ::testing::internal::CaptureStdout();
        auto [rows, error] = ReadWithError(**r);
        // The preview shows the rows before the failure.
        auto p = (*r)->PreviewRows(30);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rows.size(), c.rows);
        EXPECT_EQ(error, c.readError);
        // The expected counts are at most 2, far under the limit of 30, so the preview must match
        // them even though this reader has already failed once.
        EXPECT_EQ(p.sheets[0].size(), c.rows);
    }
}

// An archive cut short, or with a damaged sheet entry: refused, or the reading fails.
TEST(XlsxReader, DamagedArchives) {
    TempDir dir;
    const std::string path = dir.file("whole.xlsx");
    std::string rows;
    // The numbers differ from row to row, so the sheet does not shrink to almost nothing: there
    // must be enough compressed data to damage, and its ratio must stay within the bound.
    for (int i = 0; i < 3000; ++i)
        rows +=
            "<x:row><x:c><x:v>" + std::to_string(79000000000LL + i * 7919) + "</x:v></x:c></x:row>";
    WriteRawXlsx(path, rows);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Cut: the archive's directory at its end is gone.
    EXPECT_FALSE(
        XlsxReader::Open(dir.Write("cut.xlsx", bytes.substr(0, bytes.size() / 2)), "c").ok());

    // Damaged: bytes inside the sheet's compressed data changed.
    const size_t at = bytes.find("xl/worksheets/sheet1.xml");
    ASSERT_NE(at, std::string::npos);
    std::string damaged = bytes;
    // 200 bytes on is past the 24-character name and inside the compressed data. XOR with a
    // nonzero value changes each byte it touches, whatever it was.
    for (size_t i = at + 200; i < at + 260 && i < damaged.size(); ++i) damaged[i] ^= 0x5A;
    auto r = XlsxReader::Open(dir.Write("damaged.xlsx", damaged), "d");
    // Opening succeeds because the directory and the other parts are intact; the damage is met
    // when the sheet is decompressed.
    ASSERT_TRUE(r.ok()) << r.error().text();
    ::testing::internal::CaptureStdout();
    auto [got, error] = ReadWithError(**r);
    ::testing::internal::GetCapturedStdout();
    // The exact count depends on how far decompression gets, so the test asks just for fewer rows
    // than were written, and for a reason.
    EXPECT_LT(got.size(), 3000u);
    EXPECT_FALSE(error.empty());
}

// Cells as spreadsheets keep them: dynamic-array formulas with their cached results, the 1904
// flag however it is spelled, weekdays of serials before March 1900.
TEST(XlsxReader, FormulaAndDateForms) {
    TempDir dir;
    const std::string styles =
        R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="dddd"/><numFmt numFmtId="165" formatCode="yyyy-mm-dd"/></numFmts>)"
        R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs>)";
    // The formulas are not evaluated: the cached x:v is the cell's text. The 1900 system counts a
    // 29 February 1900 that never was as serial 60, so weekdays before it are a day off the
    // calendar: serial 1 reads Sunday though 1 January 1900 was a Monday. From 61, Thursday 1
    // March, they agree.
    const std::string sheet =
        R"(<x:row r="1"><x:c r="A1" cm="1"><x:f t="array" ref="A1:A2">_xlfn.SEQUENCE(2)</x:f><x:v>1</x:v></x:c>)"
        R"(<x:c r="B1" t="str" cm="1"><x:f t="array" ref="B1">_xlfn.CONCAT("7","9161234567")</x:f><x:v>79161234567</x:v></x:c>)"
        R"(<x:c r="C1" s="1"><x:v>1</x:v></x:c><x:c r="D1" s="1"><x:v>59</x:v></x:c><x:c r="E1" s="1"><x:v>60</x:v></x:c><x:c r="F1" s="1"><x:v>61</x:v></x:c></x:row>)"
        R"(<x:row r="2"><x:c r="A2"><x:v>2</x:v></x:c><x:c r="B2" s="2"><x:v>43844</x:v></x:c>)"
        R"(<x:c r="C2" t="d" s="2"><x:v>2024-01-15T00:00:00Z</x:v></x:c></x:row>)";
    const std::string plain = dir.file("plain.xlsx");
    WriteRawXlsx(plain, sheet, "", styles);
    auto r = OpenOk(plain);
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadAll(*r),
              (std::vector<Row>{{"1", "79161234567", "Sunday", "Tuesday", "Wednesday", "Thursday"},
                                {"2", "2020-01-14", "2024-01-15"}}));
    int files = 0;
    // Case and surrounding blanks must not matter. The tab and newline are real characters in the
    // attribute, which an XML parser hands on as spaces.
    for (const char* flag : {"1", "true", "True", "on", " 1 ", "\ttrue\n"}) {
        const std::string path = dir.file("d1904-" + std::to_string(++files) + ".xlsx");
        WriteRawXlsx(path, sheet, "", styles,
                     std::string(R"(<x:workbookPr date1904=")") + flag + R"("/>)");
        auto d = OpenOk(path);
        ASSERT_TRUE(d);
        auto rows = ReadAll(*d);
        ASSERT_EQ(rows.size(), 2u);
        // B2 moves from 2020-01-14 to 2024-01-15 under the flag, while C2 is stored as an ISO date
        // and stays the same in both systems.
        EXPECT_EQ(rows[1], (Row{"2", "2024-01-15", "2024-01-15"})) << flag;
    }
}

// The workbook part in the forms writers give it: the date system's flag however it is spelled
// and wherever it sits, element prefixes, the strict namespaces, another part name. Excel
// writes an extension element of the same local name, x15:workbookPr, after the sheets; it
// carries no flag, and reading it as the workbook's own properties turned a 1904 workbook back
// to the 1900 system.
TEST(XlsxReader, WorkbookPartForms) {
    // A form is one way to spell the same workbook. The loop below builds all parts from these
    // fields, and the contents of its sheet never change, so the dates read depend on date1904
    // alone.
    struct Form {
        const char* what;
        const char* part;    // the workbook part's name in the archive
        const char* target;  // its target in _rels/.rels
        const char* ns;      // the main namespace and the relationship types' base
        const char* rel;
        const char* p;     // element prefix of the main namespace, with its colon, or ""
        const char* head;  // the workbook's children before <sheets>
        const char* tail;  // and after it
        bool date1904;
    };
    const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const char* kStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
    const char* kStrictRel = "http://purl.oclc.org/ooxml/officeDocument/relationships";
    // Holds a workbookPr in the x15 namespace without date1904. A reader that matched by local
    // name would take it for the workbook's own and lose a flag it had already seen.
    const char* kExcelTail =
        R"(<calcPr calcId="152511"/><extLst><ext uri="{140A7094-0E35-4892-8432-C4D2E57EDEB5}" xmlns:x15="http://schemas.microsoft.com/office/spreadsheetml/2010/11/main"><x15:workbookPr chartTrackingRefBase="1"/></ext></extLst>)";
    const std::vector<Form> forms = {
        {"no flag", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel, "", "", "", false},
        {"flag 1", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel, "",
         R"(<workbookPr date1904="1"/>)", "", true},
        {"flag 0", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel, "",
         R"(<workbookPr date1904="0"/>)", "", false},
        {"flag false", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel, "",
         R"(<workbookPr date1904="false"/>)", "", false},
        {"flag TRUE", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel, "",
         R"(<workbookPr date1904="TRUE"/>)", "", true},
        {"prefixed elements", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel,
         "x:", R"(<x:workbookPr date1904="True"/>)", "", true},
        {"after other elements", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel, "",
         R"(<fileVersion appName="xl"/><workbookPr defaultThemeVersion="153222" date1904="1"/>)"
         R"(<mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"><mc:Choice Requires="x15"><x15ac:absPath xmlns:x15ac="http://schemas.microsoft.com/office/spreadsheetml/2010/11/ac" url="C:\"/></mc:Choice></mc:AlternateContent>)",
         "", true},
        {"Excel's extension after the flag", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel, "",
         R"(<workbookPr date1904="1"/>)", kExcelTail, true},
        {"Excel's extension, prefixed elements", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel,
         "x:", R"(<x:workbookPr date1904="1"/>)", kExcelTail, true},
        {"Excel's extension without the flag", "xl/workbook.xml", "xl/workbook.xml", kMain, kRel,
         "", R"(<workbookPr/>)", kExcelTail, false},
        {"strict namespaces", "xl/workbook.xml", "xl/workbook.xml", kStrict, kStrictRel, "",
         R"(<workbookPr date1904="1"/>)", "", true},
        {"strict, prefixed, Excel's extension", "xl/workbook.xml", "xl/workbook.xml", kStrict,
         kStrictRel, "s:", R"(<s:workbookPr date1904="true"/>)", kExcelTail, true},
        {"another part name, absolute target", "xl/book2.xml", "/xl/book2.xml", kMain, kRel, "",
         R"(<workbookPr date1904="1"/>)", "", true},
        {"part outside xl/", "wb/main.xml", "wb/main.xml", kStrict, kStrictRel, "",
         R"(<workbookPr date1904="1"/>)", "", true},
    };
    TempDir dir;
    int files = 0;
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        const std::string p = f.p, ns = f.ns, rel = f.rel, part = f.part;
        // "x:" gives xmlns:x, and an empty prefix gives plain xmlns, the default namespace.
        const std::string xmlns = p.empty() ? "xmlns" : "xmlns:" + p.substr(0, p.size() - 1);
        const size_t slash = part.rfind('/');
        // Keeps the slash: "wb/main.xml" gives "wb/", and the relationships part becomes
        // "wb/_rels/main.xml.rels".
        const std::string partDir = part.substr(0, slash + 1);
        const std::string relsHead =
            R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
        std::map<std::string, std::string> e;
        e["_rels/.rels"] = relsHead + R"(<Relationship Id="rId1" Type=")" + rel +
                           R"(/officeDocument" Target=")" + f.target + R"("/></Relationships>)";
        // The prefix r is bound to the same base as the relationship types, so the strict forms
        // use the strict namespace for r:id as well.
        e[part] = "<" + p + "workbook " + xmlns + "=\"" + ns + "\" xmlns:r=\"" + rel + "\">" +
                  f.head + "<" + p + "sheets><" + p +
                  R"(sheet name="Dates" sheetId="1" r:id="rId1"/></)" + p + "sheets>" + f.tail +
                  "</" + p + "workbook>";
        // These targets are relative to the workbook part's own directory, so for "wb/main.xml"
        // the sheet is "wb/sheets/one.xml"; a reader that assumed xl/ would not find it.
        e[partDir + "_rels/" + part.substr(slash + 1) + ".rels"] =
            relsHead + R"(<Relationship Id="rId1" Type=")" + rel +
            R"(/worksheet" Target="sheets/one.xml"/><Relationship Id="rId2" Type=")" + rel +
            R"(/styles" Target="styles.xml"/></Relationships>)";
        e[partDir + "styles.xml"] =
            "<" + p + "styleSheet " + xmlns + "=\"" + ns + "\"><" + p + R"(numFmts count="1"><)" +
            p + R"(numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></)" + p + "numFmts><" + p +
            R"(cellXfs count="2"><)" + p + R"(xf numFmtId="0"/><)" + p +
            R"(xf numFmtId="164"/></)" + p + "cellXfs></" + p + "styleSheet>";
        // Two serials under the date format: 1 shows where the system starts, and 43844 shows the
        // 1462 days between the two.
        e[partDir + "sheets/one.xml"] =
            "<" + p + "worksheet " + xmlns + "=\"" + ns + "\"><" + p + "sheetData><" + p +
            R"(row r="1"><)" + p + R"(c r="A1" s="1"><)" + p + "v>1</" + p + "v></" + p + "c><" +
            p + R"(c r="B1" s="1"><)" + p + "v>43844</" + p + "v></" + p + "c></" + p + "row></" +
            p + "sheetData></" + p + "worksheet>";
        const std::string path = dir.file("form-" + std::to_string(++files) + ".xlsx");
        WriteZip(path, e);
        auto r = OpenOk(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Sheets(), std::vector<std::string>{"Dates"});
        // The 1904 system counts its first day as 0, so serial 1 is 2 January 1904, while in the
        // 1900 system serial 1 is 1 January 1900.
        EXPECT_EQ(ReadAll(*r), (std::vector<Row>{f.date1904 ? Row{"1904-01-02", "2024-01-15"}
                                                            : Row{"1900-01-01", "2020-01-14"}}));
    }
}

}  // namespace
}  // namespace sources
