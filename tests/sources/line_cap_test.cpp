// Oversized and unusual input files: the line cap of the text reader, read failures, stored
// files opened only as regular files, and the removal of uploads no import used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/status.h"
#include "service/config.h"
#include "sources/csv_reader.h"
#include "sources/file_source.h"
#include "support/service_process.h"
#include "uploads/uploads.h"

namespace {

using sources::CsvReader;
using sources::Row;

// Every row as cells, or "<error text>" for a row the reader could not deliver.
std::vector<std::string> Rows(CsvReader& r) {
    std::vector<std::string> out;
    Row line;
    while (r.Next(line)) {
        // Next returns true even for a line it could not deliver, so RowError has to be asked
        // after each call. The same Row object is filled again and again, and it must be empty
        // here, or cells of the previous line could pass for data.
        if (auto err = r.RowError(); !err.ok()) {
            EXPECT_TRUE(line.empty());
            out.push_back("<" + err.text() + ">");
            continue;
        }
        std::string joined;
        // The bar goes before each cell but the first, so two cells 1 and 2 become "1|2". A row
        // with no cells and a row with one empty cell both give an empty string.
        for (size_t i = 0; i < line.size(); ++i) joined += (i ? "|" : "") + line[i];
        out.push_back(joined);
    }
    return out;
}

// The cap counts the bytes of a line without its line end: at a cap of 10, ten bytes pass with LF
// and with CRLF, and eleven do not. However long the line is, it gives exactly one error row, and
// the next row starts at the next line, with no leftover tail in between.
TEST(LineCap, ALineLongerThanTheCapIsOneErrorRowAndReadingGoesOn) {
    testsupport::TempDir dir;
    const std::string cap10(10, 'x');
    struct Case {
        std::string name, text;
        std::vector<std::string> want;
    } cases[] = {
        {"exactly the cap", cap10 + "\n1,2\n", {cap10, "1|2"}},
        {"the cap with CRLF", cap10 + "\r\n1\n", {cap10, "1"}},
        {"one byte over", cap10 + "y\n1\n", {"<line too long>", "1"}},
        {"over with CRLF", cap10 + "y\r\n1\n", {"<line too long>", "1"}},
        {"over without a final line end", "1\n" + cap10 + "yz", {"1", "<line too long>"}},
        {"far over, across read buffers",
         "a\n" + std::string(300000, 'q') + "\nb,c\n",
         {"a", "<line too long>", "b|c"}},
        {"several long lines in a row",
         cap10 + "1\n" + cap10 + "2\n\nz\n",
         {"<line too long>", "<line too long>", "", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cap is set after opening but before the first Next, so it already holds for the
        // first line of the text.
        auto r = CsvReader::Open(dir.Write("in.csv", c.text), "in.csv");
        ASSERT_TRUE(r.ok());
        (*r)->MaxLineBytes = 10;
        EXPECT_EQ(Rows(**r), c.want);
        // Rows has read to the end by now. A line over the cap is an error of its row alone, so
        // the error that speaks for the whole read must still be clear.
        EXPECT_TRUE(((*r)->ReadError()).ok());
        // Error rows and blank lines count as rows too: the last case has two long lines, one
        // blank line and "z", which makes 4.
        EXPECT_EQ((*r)->Size(-1), static_cast<int64_t>(c.want.size()));
    }
}

TEST(LineCap, TheDefaultCapIsOneMebibyte) {
    // The setting's default, and a setting of 0 or less, give the same cap.
    for (const int64_t setting :
         {service::DefaultConfig().IMPORT_MAX_LINE_BYTES, int64_t{0}, int64_t{-1}})
        EXPECT_EQ(sources::LineCap(setting), size_t{1} << 20) << setting;
    // A positive setting is used as it stands, even a very small one.
    EXPECT_EQ(sources::LineCap(10), 10u);

    testsupport::TempDir dir;
    const std::string atCap(1 << 20, 'a');
    // The second line is one byte longer than the first, 1048577 against 1048576, so the two lie
    // on either side of the default cap.
    auto r = CsvReader::Open(dir.Write("in.csv", atCap + "\n" + atCap + "b\nend\n"), "in.csv",
                             sources::LineCap(service::DefaultConfig().IMPORT_MAX_LINE_BYTES));
    ASSERT_TRUE(r.ok());
    // The cap handed to Open must arrive in the reader, since this test, unlike the one above,
    // does not set the field itself.
    EXPECT_EQ((*r)->MaxLineBytes, size_t{1} << 20);
    EXPECT_EQ(Rows(**r), (std::vector<std::string>{atCap, "<line too long>", "end"}));
}

TEST(LineCap, AFailedReadIsAReadErrorNotTheEnd) {
    testsupport::TempDir dir;
    // On Linux, fopen for reading succeeds on a directory and the read then fails, so the failure
    // shows up in Next and not at opening.
    std::FILE* f = std::fopen(dir.path().c_str(), "rb");  // a directory: every read fails
    ASSERT_NE(f, nullptr);
    CsvReader r(f, "dir", sources::kDefaultMaxLineBytes);
    Row row;
    // Next gives false for a failed read just as it does at the end of the data. A loop over Next
    // must therefore ask ReadError afterwards, or a broken file looks like a short one.
    EXPECT_FALSE(r.Next(row));
    EXPECT_NE(r.ReadError().text().find("Is a directory"), std::string::npos)
        << r.ReadError().text();
    // Reset also drops the stored error, so a new pass does not start with the failure of the last
    // one.
    r.Reset();
    EXPECT_TRUE(r.ReadError().ok());
}

TEST(LineCap, ALineThatCannotBeSplitIsAReadErrorNotTheEnd) {
    testsupport::TempDir dir;
    std::FILE* f = std::fopen(dir.Write("quote.csv", "1\n2\n").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CsvReader r(f, "quote.csv", sources::kDefaultMaxLineBytes);
    r.Delimiter = "\"";  // a quote cannot separate fields
    Row row;
    // Neither line of the file contains a quote, so it is the delimiter setting that fails, not
    // the text. This ends the reading, where a line over the cap only marks its own row.
    EXPECT_FALSE(r.Next(row));
    EXPECT_EQ(r.ReadError().text(), "invalid field delimiter");
}

TEST(StoredFile, OnlyRegularFilesAreOpenedAndLinksAreNotFollowed) {
    testsupport::TempDir dir;
    const std::string regular = dir.Write("regular.csv", "1\n");
    const std::string secret = dir.Write("secret.txt", "not for callers\n");
    // The target is a readable regular file in the same folder, so the refusal below can only come
    // from the link itself.
    std::filesystem::create_symlink(secret, dir.path() + "/link.csv");
    std::filesystem::create_directory(dir.path() + "/folder.csv");
    // Nothing opens the other end of this pipe, so an open that waited would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo.csv").c_str(), 0666), 0);
    struct Case {
        std::string name;
        std::string error;  // empty: opens
    } cases[] = {
        {"regular.csv", ""},
        {"link.csv", "too many levels of symbolic links"},
        {"folder.csv", "not a regular file"},
        {"fifo.csv", "not a regular file"},  // and the open does not wait for a writer
        {"missing.csv", "no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = uploads::OpenStored(dir.path() + "/" + c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(fd.ok()) << fd.error().text();
            continue;
        }
        ASSERT_FALSE(fd.ok());
        EXPECT_NE(fd.error().text().find(c.error), std::string::npos) << fd.error().text();
        // The same names must also be refused one level up: no reader comes back, and the error
        // maps to status 400, for a missing file as well as for a folder or a link.
        auto opened = sources::OpenFileSource(dir.path() + "/" + c.name, sources::FileKind::Text,
                                              c.name, "", 0, sources::kDefaultMaxLineBytes);
        EXPECT_EQ(opened.reader, nullptr);
        EXPECT_EQ(api::http::HttpStatus(opened.error), 400);
    }
}

TEST(StaleUploads, OnlyOldUploadFilesAreRemoved) {
    testsupport::TempDir dir;
    // Both the access and the modification time are set back by the given number of seconds, so
    // the test needs no waiting.
    auto make = [&](const std::string& name, std::time_t age) {
        const std::string p = dir.Write(name, "x");
        struct utimbuf t {
            std::time(nullptr) - age, std::time(nullptr) - age
        };
        ::utime(p.c_str(), &t);
        return p;
    };
    const std::time_t day = 24 * 3600;
    make("upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv", day + 60);  // old: removed
    make(".part_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f", day + 60);       // old part: removed
    make("upload_1b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv", 60);        // fresh: kept
    make("notes", day * 10);                                            // not an upload: kept
    // The target is ten days old while the link is new. An age check that followed the link would
    // take it for an old upload.
    const std::string target = make("target", day * 10);
    std::filesystem::create_symlink(target, dir.path() + "/upload_link.csv");  // a link: kept
    EXPECT_EQ(uploads::RemoveStale(dir.path(), day), 2);
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before the comparison. In
    // byte order the digit in "upload_1" comes before the letter in "upload_l".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"notes", "target",
                                              "upload_1b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv",
                                              "upload_link.csv"}));
}

}  // namespace
