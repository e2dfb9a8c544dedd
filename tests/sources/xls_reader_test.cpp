/*
 * Checks the XLS reader against two fixture workbooks, one with three sheets and one that must be
 * refused. Tests open their own readers, because the chosen SheetId and the reading position
 * belong to the reader object. Rows are pulled with Next until it returns false, and ReadError
 * then tells the end of a sheet from a failure. The last test reaches the same reader through
 * OpenFileSource.
 */
#include "sources/xls_reader.h"

#include <gtest/gtest.h>

#include "api/status.h"
#include "sources/csv_reader.h"
#include "sources/file_source.h"

namespace sources {
namespace {

// The directory macro must expand to a string literal, since it is joined to the path by literal
// concatenation.
const std::string kContacts = IMPORTER_SOURCE_DIR "/tests/fixtures/xls/contacts.xls";
const std::string kBroken = IMPORTER_SOURCE_DIR "/tests/fixtures/xls/broken.xls";

std::unique_ptr<XlsReader> OpenContacts() {
    auto r = NewXlsReader(kContacts);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return std::move(r).value();
}

std::vector<Row> ReadAll(RowSource& r) {
    std::vector<Row> rows;
    Row line{"left over"};  // the reader replaces whatever the buffer held
    while (r.Next(line)) rows.push_back(line);
    return rows;
}

TEST(XlsReader, RowsFromFirstToLastRecordedCell) {
    auto r = OpenContacts();
    const std::vector<Row> want = {
        {"phone", "name"},
        {"79161234567", "Иван"},
        {},              // blank row inside the range
        {"B", "", "D"},  // leading empty column A is not represented
        {"42", "1.5", "2024-01-15", "  spaced  "},
        {"15551234567", "x,y;\"z\""},
    };
    EXPECT_EQ(ReadAll(*r), want);
    EXPECT_TRUE(r->ReadError().ok());
    EXPECT_EQ(r->Size(), 6);  // the whole sheet

    // Reset goes back to the first row even after the sheet was read to its end.
    r->Reset();
    Row row;
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, (Row{"phone", "name"}));
}

TEST(XlsReader, SheetsAreNumberedNotNamed) {
    auto r = OpenContacts();
    EXPECT_EQ(r->Sheets(), (std::vector<std::string>{"Sheet 0", "Sheet 1", "Sheet 2"}));
}

TEST(XlsReader, OtherSheetsAndSheetsBeyondTheLast) {
    auto r = OpenContacts();
    // The sheet is chosen before the first Next.
    r->SheetId = 1;
    EXPECT_EQ(ReadAll(*r), (std::vector<Row>{{"only", "7"}}));

    // Sheet 2 exists but is empty, while 3 and 100 do not exist; all three must look alike, with
    // no rows and no error.
    for (int id : {2, 3, 100}) {
        auto s = OpenContacts();
        s->SheetId = id;
        Row row;
        EXPECT_FALSE(s->Next(row)) << id;
        EXPECT_TRUE(s->ReadError().ok()) << id;
        EXPECT_EQ(s->Size(), 0) << id;
    }
}

TEST(XlsReader, PreviewOfEverySheetKeepsReadingPosition) {
    auto r = OpenContacts();
    Row row;
    ASSERT_TRUE(r->Next(row));
    ASSERT_TRUE(r->Next(row));
    auto p = r->PreviewRows(3);
    EXPECT_EQ(p.sheet_names, r->Sheets());
    ASSERT_EQ(p.sheets.size(), 3u);
    EXPECT_EQ(p.sheets[0], (std::vector<Row>{{"phone", "name"}, {"79161234567", "Иван"}, {}}));
    EXPECT_EQ(p.sheets[1], (std::vector<Row>{{"only", "7"}}));
    EXPECT_TRUE(p.sheets[2].empty());
    EXPECT_TRUE(p.text.empty());
    EXPECT_TRUE(p.rows.empty());
    EXPECT_EQ(p.count, 0);
    // The reader goes on with its own sheet.
    EXPECT_EQ(row, (Row{"79161234567", "Иван"}));
    // Two rows were read before the preview, so the third, the blank one, must come next.
    ASSERT_TRUE(r->Next(row));
    EXPECT_EQ(row, Row{});
}

TEST(XlsReader, BrokenWorkbookFailsToOpen) {
    auto r = NewXlsReader(kBroken);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().text().empty());
}

TEST(FileSource, OpensXlsByExtension) {
    // The upper-case extension must still select the XLS reader, and the argument 1 picks the
    // second sheet, hence its single row below.
    auto opened = OpenFileSource(kContacts, FileKindOf("upload_x.XLS"), "List.XLS", "", 1,
                                 kDefaultMaxLineBytes);
    ASSERT_TRUE(opened.reader) << opened.error.text();
    EXPECT_EQ(opened.info.file_type, "excel");
    EXPECT_EQ(opened.info.name, "List.XLS");
    EXPECT_EQ(ReadAll(*opened.reader), (std::vector<Row>{{"only", "7"}}));

    auto broken = OpenFileSource(kBroken, FileKind::Xls, "b.xls", "", 0, kDefaultMaxLineBytes);
    EXPECT_FALSE(broken.reader);
    EXPECT_EQ(api::http::HttpStatus(broken.error), 500);
}

}  // namespace
}  // namespace sources
