/*
 * Pins down how rows of text cells are judged and read, and when a staged upload file is deleted.
 * Tables of cases pair an input row with the answer expected from the row helpers. The upload
 * tests share a fixture that gives each test a temporary folder of its own: a SourceInfo is turned
 * into a path there, and a StagedUpload built from that path deletes the file, either on request
 * or at the end of its life. The last test reads typed values from the test database and compares
 * their text.
 */
#include "sources/row_source.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "db/pg.h"
#include "sources/csv_reader.h"
#include "support/test_db.h"
#include "temp_dir.h"
#include "uploads/uploads.h"

namespace sources {
namespace {

using sourcestest::TempDir;

// A row is empty when no cell holds a character, so a row without cells counts as empty, while a
// single space is already content.
TEST(LineIsEmpty, Cases) {
    struct Case {
        Row row;
        bool empty;
    } cases[] = {
        {{}, true},
        {{"", "", ""}, true},
        {{" "}, false},
        {{"", "x"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LineIsEmpty(c.row), c.empty) << ::testing::PrintToString(c.row);
}

// A CellRow notes whether a cell holds text as its cells come: made from cells, split from a
// line (over a buffer that held a fuller row before), cleared, appended to and swapped.
TEST(LineIsEmpty, CellRowsAsTheirCellsSay) {
    struct Case {
        std::string line;
        bool empty;
    } cases[] = {
        {"", true},   {",,", true},   {"\"\",\"\"", true}, {" ,", false},
        {"a", false}, {",,x", false}, {"\"\",y", false},
    };
    for (const auto& c : cases) {
        // The row starts with two filled cells, then its text is replaced and split again. A note
        // left over from "left" and "over" would make ",," look filled.
        CellRow row{"left", "over"};
        row.Text() = c.line;
        ASSERT_TRUE(SplitCells(row, ",").ok()) << c.line;
        EXPECT_EQ(LineIsEmpty(row), c.empty) << c.line;
        // The same cells copied into a plain Row must get the same answer, which ties the kept
        // note to a direct look at the cells.
        Row cells;
        for (std::string_view cell : row) cells.emplace_back(cell);
        EXPECT_EQ(LineIsEmpty(row), LineIsEmpty(cells)) << c.line;
        CellRow other{"x"};
        // The note has to travel with the cells in both directions: other takes over the split
        // line's answer, and row, now holding "x", is not empty.
        other.swap(row);
        EXPECT_EQ(LineIsEmpty(other), c.empty) << c.line;
        EXPECT_FALSE(LineIsEmpty(row)) << c.line;
    }
    CellRow row{"x", ""};
    EXPECT_FALSE(LineIsEmpty(row));
    row.clear();
    EXPECT_TRUE(LineIsEmpty(row));
    row.Append("");
    EXPECT_TRUE(LineIsEmpty(row));
    row.Append("y");
    EXPECT_FALSE(LineIsEmpty(row));
    // The row holds "y" at this point, so ClearCells must reset the note as well as drop the
    // cells.
    row.ClearCells();
    EXPECT_TRUE(LineIsEmpty(row));
    row.Assign({"", "z"});
    EXPECT_FALSE(LineIsEmpty(row));
    EXPECT_TRUE(LineIsEmpty(CellRow(Row{"", ""})));
}

TEST(LineGetIntPtr, Cases) {
    // Three outcomes are kept apart: an empty cell or an index outside the row gives nullopt, text
    // that is no usable integer gives 0, and the rest give their value. A plus sign is accepted,
    // but the leading space in " 5" makes it 0. The row has seven cells, so index 7 is the first
    // one past the end.
    const Row row = {"12", "", "x", "-7", "+3", " 5", "99999999999999999999"};
    struct Case {
        int64_t index;
        std::optional<int64_t> want;
    } cases[] = {
        {0, 12},
        {1, std::nullopt},
        {2, 0},
        {5, 0},
        {3, -7},
        {4, 3},
        {6, 0},  // out of range for 64 bits: not a usable integer
        {7, std::nullopt},
        {-1, std::nullopt},
        {100, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LineGetIntPtr(row, c.index), c.want) << c.index;

    const Row cells = {"12", "", "x"};
    EXPECT_EQ(LineGetIntPtr(cells, 5), std::nullopt);
}

// One malformed cell fails the whole row, wherever the good cells stand.
TEST(CheckValidLine, Cases) {
    EXPECT_TRUE(CheckValidLine({}));
    EXPECT_TRUE(CheckValidLine({"abc", "Привет", "😀", ""}));
    EXPECT_FALSE(CheckValidLine({"ok", "\xff"}));
    EXPECT_FALSE(CheckValidLine({"\xc3"}));              // truncated sequence
    EXPECT_FALSE(CheckValidLine({"\xc0\xaf"}));          // overlong slash
    EXPECT_FALSE(CheckValidLine({"\xed\xa0\x80"}));      // surrogate
    EXPECT_FALSE(CheckValidLine({"\xf4\x90\x80\x80"}));  // past U+10FFFF
}

TEST(CheckRowText, MalformedTextWinsOverANulByteInAnyCell) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of a literal. Without it "a\0b" would become a string
    // that ends at the NUL, and the cell would hold just "a".
    const struct {
        Row row;
        RowText want;
    } cases[] = {
        {{}, RowText::kValid},
        {{"abc", "Привет", ""}, RowText::kValid},
        {{"ok", "a\0b"s}, RowText::kNulByte},
        {{"\0"s}, RowText::kNulByte},
        {{"ok", "\xff"}, RowText::kInvalidUtf8},
        {{"a\0b"s, "\xc3"}, RowText::kInvalidUtf8},  // the NUL comes first, the bad cell wins
        {{"\xc3", "a\0b"s}, RowText::kInvalidUtf8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckRowText(c.row), c.want) << testing::PrintToString(c.row);
}

// A null and an empty string both come out as "", so callers cannot tell them apart by the text.
TEST(GetStringValue, TextAndNull) {
    EXPECT_EQ(GetStringValue(std::optional<std::string>()), "");
    EXPECT_EQ(GetStringValue(std::optional<std::string>("42")), "42");
}

TEST(NewFileId, FreshIdsWithExtension) {
    const std::string a = uploads::NewFileId("csv");
    const std::string b = uploads::NewFileId("csv");
    EXPECT_NE(a, b);
    // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. FullMatch
    // also rules out anything before or after the id.
    const RE2 form(
        "upload_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.csv");
    EXPECT_TRUE(RE2::FullMatch(a, form)) << a;
    EXPECT_TRUE(RE2::FullMatch(b, form)) << b;
    EXPECT_TRUE(uploads::NewFileId("XLS").ends_with(".XLS"));
}

class UploadDirTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no file is carried over from one
    // test to the next.
    TempDir dir_;
};

TEST_F(UploadDirTest, ImportFilePathIsInsideUploadDir) {
    EXPECT_EQ(uploads::FilePath(dir_.path(), "upload_x.csv"), dir_.path() + "/upload_x.csv");
}

TEST_F(UploadDirTest, StagedFileIsDeletedOnceByItsOwner) {
    const std::string id = uploads::NewFileId("csv");
    dir_.Write(id, "1\n");
    SourceInfo f;
    f.file_id = id;
    f.fs_file_id = id;
    f.upload_dir = dir_.path();
    const std::string path = uploads::FilePath(dir_.path(), id);
    ASSERT_EQ(StagedFilePath(f), path);
    // The owner holds the path from here on. Remove deletes the file, logs the path to stdout and
    // leaves the owner false, which is what makes a repeated call do nothing.
    uploads::StagedUpload owner(StagedFilePath(f));

    ::testing::internal::CaptureStdout();
    owner.Remove();
    const std::string first = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(first.find("Clean up: " + path), std::string::npos) << first;
    EXPECT_FALSE(owner);

    // A file staged under the same path afterwards is not the owner's: a second removal and the
    // owner's end leave it alone, and log nothing.
    dir_.Write(id, "2\n");
    ::testing::internal::CaptureStdout();
    owner.Remove();
    { uploads::StagedUpload gone(std::move(owner)); }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(UploadDirTest, StagedFilePathNamesOnlyAFileOfTheUploadFolder) {
    dir_.Write("keep.csv", "x");
    SourceInfo none;
    none.file_type = "csv";
    EXPECT_EQ(StagedFilePath(none), "");

    // A file id without its folder is not looked up anywhere else.
    SourceInfo noDir;
    // This is the full path of a file that exists, so a lookup that ignored the empty folder would
    // find it and the owner would delete it.
    noDir.fs_file_id = dir_.file("keep.csv");
    EXPECT_EQ(StagedFilePath(noDir), "");
    { uploads::StagedUpload owner(StagedFilePath(noDir)); }
    EXPECT_TRUE(std::filesystem::exists(dir_.file("keep.csv")));

    // Pasted text: a file to delete, but no file id for callers.
    SourceInfo text;
    // With file_id left empty, fs_file_id and upload_dir are enough to name the file, and the end
    // of the owner's scope deletes it without a call to Remove.
    text.fs_file_id = "keep.csv";
    text.upload_dir = dir_.path();
    { uploads::StagedUpload owner(StagedFilePath(text)); }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("keep.csv")));
}

}  // namespace
}  // namespace sources

namespace sources {
namespace {

TEST(GetStringValue, DatabaseValues) {
    REQUIRE_TEST_DB();
    auto rows = testsupport::MustExec(
        "select 42::bigint, 'x y'::text, null::text, true, false, 1.5::float8, "
        "'2024-01-02 03:04:05'::timestamp, -7::int");
    ASSERT_EQ(rows.size(), 1);
    // The order follows the select list, since values are matched by column number. Null reads as
    // "", and booleans are spelled out as words.
    const std::vector<std::string> want = {
        "42", "x y", "", "true", "false", "1.5", "2024-01-02 03:04:05", "-7"};
    for (int c = 0; c < rows.columns(); ++c) EXPECT_EQ(GetStringValue(rows, 0, c), want[c]) << c;
}

}  // namespace
}  // namespace sources
