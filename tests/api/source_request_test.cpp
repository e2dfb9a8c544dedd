// Source selection for pasted text and stored files, in-process on request bodies.
#include "api/source_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/status.h"
#include "service/config.h"
#include "sources/file_source.h"
#include "support/service_process.h"
#include "uploads/uploads.h"

namespace {

namespace http = api::http;
using sources::Row;

// Each test gets a fresh fixture object, so its upload folder starts empty and holds only what
// that test and its calls put there. The cases rely on this when they compare a listing of the
// folder with the one id they expect, or expect the folder to be empty.
class SourceSelect : public ::testing::Test {
protected:
    void SetUp() override { place_.upload_dir = dir_.path(); }
    // Directory iteration has no defined order, so a caller that compares whole lists should
    // expect at most one file.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir_.path()))
            out.push_back(e.path().filename());
        return out;
    }
    // Uses the reader up: Next returning false ends the loop, and ReadError is not consulted, so a
    // read that breaks off shows up only as missing rows.
    static std::vector<Row> ReadAll(sources::RowSource& r) {
        std::vector<Row> rows;
        Row row;
        while (r.Next(row)) rows.push_back(row);
        return rows;
    }

    testsupport::TempDir dir_;
    api::SourcePlace place_;
};

TEST(UploadExtension, TextAfterTheLastDotOfTheNameOnly) {
    struct Case {
        // Letter case is kept (List.XLS gives XLS), and both kinds of slash end a directory part,
        // so a dot before one does not count.
        std::string name, want;
    } cases[] = {
        {"List.XLS", "XLS"},      {"a.tar.gz", "gz"}, {"noext", ""}, {"dir.v2/file", ""},
        {"dir\\sub.d\\file", ""}, {"odd.c sv", ""},   {"dots.", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(uploads::Extension(c.name), c.want) << c.name;
}

TEST_F(SourceSelect, PastedTextBecomesAStagedFileReadWithTheLastDelimiterCharacter) {
    auto s = api::SelectSource(
        http::Body::FromForm(
            {{"source_type", "source-text"}, {"text", "a;b,c\n\n1;2,3\n"}, {"delimiter", ";,"}}),
        place_);
    ASSERT_TRUE(s.ok()) << s.error.text();
    EXPECT_TRUE(s.staged);
    EXPECT_TRUE(s.info.file_id.empty());  // no file id for callers
    EXPECT_EQ(s.info.file_type, "");
    EXPECT_EQ(Files(), std::vector<std::string>{s.info.fs_file_id});
    EXPECT_EQ(s.info.name, s.info.fs_file_id);
    // With ";," only the comma splits, so "a;b,c" gives the two fields "a;b" and "c". The blank
    // line counts as a row without fields, while the newline at the end of the text adds no row.
    EXPECT_EQ(ReadAll(*s.reader), (std::vector<Row>{{"a;b", "c"}, {}, {"1;2", "3"}}));
    // The job of the import owns the same file as the request that staged it.
    EXPECT_EQ(sources::StagedFilePath(s.info), s.staged.path());
    s.staged.Remove();
    EXPECT_TRUE(Files().empty());
}

TEST_F(SourceSelect, FailuresAnswerTheirStatusAndLeaveNoFileBehind) {
    struct Case {
        std::string name;
        http::Body body;
        // A request that names no usable source answers 400, also when the stored file does not
        // exist; a file part that is called a workbook but cannot be opened as one answers 500.
        int status;
        std::string error;  // a part of the error text
    } cases[] = {
        {"no source type", http::Body::FromForm({}), 400,
         "'SourceType' failed on the 'required' tag"},
        {"a type without an opener here",
         http::Body::FromForm({{"source_type", "source-phone-book"}}), 400, ""},
        {"text in a JSON body (form only)",
         http::Body::FromJson({{"source_type", "source-text"}, {"text", "1"}}), 400,
         "'Text' failed on the 'required' tag"},
        {"missing stored file",
         http::Body::FromForm({{"source_type", "source-file"},
                               {"file_id", "upload_00000000-0000-4000-8000-000000000000.csv"}}),
         400, "upload_00000000-0000-4000-8000-000000000000.csv: no such file or directory"},
        {"a workbook part that is no workbook",
         http::Body::FromForm({{"source_type", "source-file"}},
                              {{"file", {"Book.XLSX", "application/octet-stream", "not a zip"}}}),
         500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = api::SelectSource(c.body, place_);
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(api::http::HttpStatus(s.error), c.status);
        EXPECT_NE(s.error.text().find(c.error), std::string::npos) << s.error.text();
        // Checked while the failed selection is still in scope, so the folder must be clean when
        // SelectSource returns, not just after the selection is destroyed.
        EXPECT_TRUE(Files().empty());
    }
}

TEST_F(SourceSelect, AFilePartIsStoredUnderANewIdAndTakesPrecedenceOverFileId) {
    const std::string old = "upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // any request reads it. It differs from the uploaded part, which would expose a read of the
    // wrong file.
    std::ofstream(dir_.path() + "/" + old) << "old\n";
    auto s = api::SelectSource(
        http::Body::FromForm(
            {{"source_type", "source-file"}, {"file_id", old}, {"original_file_name", "x.csv"}},
            {{"file", {"numbers.TXT", "text/plain", "1\t2\n"}}}),
        place_);
    ASSERT_TRUE(s.ok()) << s.error.text();
    EXPECT_TRUE(s.staged);
    const std::string id = s.info.file_id;
    EXPECT_EQ(id.rfind("upload_", 0), 0u);
    // The new id takes its extension from the name of the part, with its case unchanged.
    EXPECT_EQ(id.substr(id.size() - 4), ".TXT");
    EXPECT_EQ(s.info.fs_file_id, id);
    EXPECT_EQ(s.info.file_type, "csv");
    // The part's own name wins over original_file_name, which says x.csv here.
    EXPECT_EQ(s.info.name, "numbers.TXT");
    EXPECT_EQ(s.info.source_name, "numbers.TXT");
    // The request gives no delimiter and the tab does not act as one, so the line stays a single
    // field.
    EXPECT_EQ(ReadAll(*s.reader), (std::vector<Row>{{"1\t2"}}));

    // A stored file named by file_id is read in place under its original name.
    auto byId = api::SelectSource(
        http::Body::FromForm(
            {{"source_type", "source-file"}, {"file_id", old}, {"original_file_name", "x.csv"}}),
        place_);
    ASSERT_TRUE(byId.ok()) << byId.error.text();
    // Not staged means the selection does not own the file, so dropping it must not delete an
    // upload that was there before the request.
    EXPECT_FALSE(byId.staged);
    EXPECT_EQ(byId.info.file_id, old);
    EXPECT_EQ(byId.info.name, "x.csv");
    EXPECT_EQ(ReadAll(*byId.reader), (std::vector<Row>{{"old"}}));
}

TEST_F(SourceSelect, AStagedFileGoesAwayWithItsSelectionUnlessReleased) {
    const auto text = http::Body::FromForm({{"source_type", "source-text"}, {"text", "1\n"}});
    {
        auto dropped = api::SelectSource(text, place_);
        ASSERT_TRUE(dropped.ok()) << dropped.error.text();
        EXPECT_EQ(Files().size(), 1u);
    }
    EXPECT_TRUE(Files().empty());

    std::string kept;
    {
        auto s = api::SelectSource(text, place_);
        ASSERT_TRUE(s.ok()) << s.error.text();
        // Copied out because the id is needed after the selection has gone.
        kept = s.info.fs_file_id;
        // Release gives up ownership without deleting; from here on, removing the file is up to
        // whoever took it over.
        s.staged.Release();
    }
    EXPECT_EQ(Files(), std::vector<std::string>{kept});
}

// Binding reads every field of the source and writes nothing; opening stages the text.
TEST_F(SourceSelect, BindingWritesNothing) {
    auto bound = api::BindSource(
        http::Body::FromForm({{"source_type", "source-text"}, {"text", "1\n"}, {"delimiter", ";"}}),
        place_);
    ASSERT_TRUE(bound.ok()) << bound.error.text();
    EXPECT_EQ(bound.fields.type, "source-text");
    EXPECT_EQ(bound.fields.delimiter, ";");
    EXPECT_TRUE(Files().empty());
    auto opened = api::OpenSource(bound.fields, place_);
    ASSERT_TRUE(opened.ok()) << opened.error.text();
    // Counted while the opened source is alive, since its staged file is removed along with it.
    EXPECT_EQ(Files().size(), 1u);
}

}  // namespace

// A stored file is opened once, when its id is bound: the reader gets that descriptor, so a file
// put in its place afterwards (here a symbolic link to other data) is never what is read.
TEST_F(SourceSelect, AStoredFileIsReadFromTheDescriptorBindingOpened) {
    // The path is joined to the macro by literal concatenation, so the macro must expand to a
    // string literal.
    const std::string fixtures = IMPORTER_SOURCE_DIR "/tests/fixtures/xls/";
    struct Case {
        std::string ext;
        std::string fixture;  // empty: a text file
    } cases[] = {{"csv", ""}, {"xlsx", "fractions-gnumeric.xlsx"}, {"xls", "contacts.xls"}};
    const std::string other = dir_.path() + "/other";
    std::ofstream(other) << "not what was bound\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string id = uploads::NewFileId(c.ext);
        const std::string path = uploads::FilePath(dir_.path(), id);
        if (c.fixture.empty())
            std::ofstream(path) << "1;2\n3;4\n";
        else
            std::filesystem::copy_file(fixtures + c.fixture, path);
        // The expected rows are read by path before the swap, with the same delimiter as the
        // request and the kind taken from the id.
        auto want = sources::OpenFileSource(path, sources::FileKindOf(id), "x", ";", 0,
                                            sources::kDefaultMaxLineBytes);
        ASSERT_TRUE(want.reader) << want.error.text();
        const std::vector<Row> rows = ReadAll(*want.reader);
        // Without rows to compare, the final check would pass even if nothing had been read.
        ASSERT_FALSE(rows.empty());

        auto bound = api::BindSource(
            http::Body::FromForm(
                {{"source_type", "source-file"}, {"file_id", id}, {"delimiter", ";"}}),
            place_);
        ASSERT_TRUE(bound.ok()) << bound.error.text();
        // A rename leaves the open descriptor on the same data and frees the path; create_symlink
        // would throw if the name were still taken.
        std::filesystem::rename(path, path + ".moved");
        std::filesystem::create_symlink(other, path);

        // Opening comes after the swap on purpose: going back to the path would follow the link
        // and read the other text.
        auto opened = api::OpenSource(bound.fields, place_);
        ASSERT_TRUE(opened.ok()) << opened.error.text();
        EXPECT_EQ(ReadAll(*opened.reader), rows);
    }
}
