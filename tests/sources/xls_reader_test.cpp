#include "sources/xls_reader.h"

#include <gtest/gtest.h>

#include "sources/file_source.h"

namespace sources {
namespace {

const std::string kContacts = IMPORTER_SOURCE_DIR "/tests/fixtures/xls/contacts.xls";
const std::string kBroken = IMPORTER_SOURCE_DIR "/tests/fixtures/xls/broken.xls";

std::unique_ptr<XlsReader> OpenContacts() {
    auto r = NewXlsReader(kContacts);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return std::move(r).value();
}

std::vector<Row> ReadAll(ILineReader& r) {
    std::vector<Row> rows;
    while (r.Next()) {
        auto line = r.Line();
        rows.push_back(line.ok() ? *line : Row{"<none>"});
    }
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
    EXPECT_FALSE(r->Line().ok());
    EXPECT_EQ(r->Line().error().text(), "empty line");
    EXPECT_EQ(r->Size(-1), 6);
    EXPECT_EQ(r->Size(1), 6);  // the whole sheet, whatever n is

    r->Reset();
    EXPECT_FALSE(r->Line().ok());  // before the first row
    ASSERT_TRUE(r->Next());
    EXPECT_EQ(*r->Line(), (Row{"phone", "name"}));
}

TEST(XlsReader, SheetsAreNumberedNotNamed) {
    auto r = OpenContacts();
    EXPECT_EQ(r->Sheets(), (std::vector<std::string>{"Sheet 0", "Sheet 1", "Sheet 2"}));
}

TEST(XlsReader, OtherSheetsAndSheetsBeyondTheLast) {
    auto r = OpenContacts();
    r->SheetId = 1;
    EXPECT_EQ(ReadAll(*r), (std::vector<Row>{{"only", "7"}}));

    for (int id : {2, 3, 100}) {
        auto s = OpenContacts();
        s->SheetId = id;
        EXPECT_FALSE(s->Next()) << id;
        EXPECT_FALSE(s->Line().ok()) << id;
        EXPECT_EQ(s->Size(-1), 0) << id;
    }
}

TEST(XlsReader, PreviewOfEverySheetKeepsReadingPosition) {
    auto r = OpenContacts();
    ASSERT_TRUE(r->Next());
    ASSERT_TRUE(r->Next());
    auto p = r->Preview(3);
    EXPECT_EQ(p.sheetNames, r->Sheets());
    ASSERT_EQ(p.sheets.size(), 3u);
    EXPECT_EQ(p.sheets[0], (std::vector<Row>{{"phone", "name"}, {"79161234567", "Иван"}, {}}));
    EXPECT_EQ(p.sheets[1], (std::vector<Row>{{"only", "7"}}));
    EXPECT_TRUE(p.sheets[2].empty());
    EXPECT_TRUE(p.text.empty());
    EXPECT_TRUE(p.rows.empty());
    EXPECT_EQ(p.count, 0);
    // The reader goes on with its own sheet.
    EXPECT_EQ(*r->Line(), (Row{"79161234567", "Иван"}));
    ASSERT_TRUE(r->Next());
    EXPECT_EQ(*r->Line(), Row{});
}

TEST(XlsReader, BrokenWorkbookFailsToOpen) {
    auto r = NewXlsReader(kBroken);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().text().empty());
}

TEST(FileSource, OpensXlsByExtension) {
    auto opened = OpenFileSource(kContacts, FileKindOf("upload_x.XLS"), "List.XLS", "", 1);
    ASSERT_TRUE(opened.reader) << opened.error.text();
    EXPECT_EQ(opened.fileType, "excel");
    EXPECT_EQ(opened.reader->GetName(), "List.XLS");
    EXPECT_EQ(ReadAll(*opened.reader), (std::vector<Row>{{"only", "7"}}));

    auto broken = OpenFileSource(kBroken, FileKind::Xls, "b.xls", "", 0);
    EXPECT_FALSE(broken.reader);
    EXPECT_EQ(broken.status, 500);
}

}  // namespace
}  // namespace sources
