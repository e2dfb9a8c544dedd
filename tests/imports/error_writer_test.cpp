// The import's error file: many row workers' lines, the first ten kept, and where it lives.
#include "imports/error_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ErrorWriter, ManyThreadsKeepFirstTenAndEveryLine) {
    testsupport::TempDir d;
    std::string path = d.path() + "/import_1.errors";
    imports::ErrorWriter w(path, "Line #,Phone number,Error");
    std::vector<std::thread> ts;
    for (int t = 0; t < 5; ++t)
        ts.emplace_back([&, t] {
            // Thread t adds lines t*5+1 to t*5+5, so the 25 line numbers are distinct; 7 comes
            // from t=1, i=1.
            for (int i = 0; i < 5; ++i) w.Add(t * 5 + i + 1, "12,34", "duplicated");
        });
    for (auto& t : ts) t.join();
    // Called after the joins, so no line can be added behind it, and before the file is read.
    w.Flush();
    auto last = w.LastErrors();
    ASSERT_EQ(last.size(), 10u);
    for (const auto& l : last) EXPECT_EQ(l.back(), '\n');
    std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("Line #,Phone number,Error\n", 0), 0u);
    // The header and 25 rows: the limit of ten holds for LastErrors, not for the file.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26);
    EXPECT_NE(text.find("\n7,12,34,duplicated\n"), std::string::npos);  // value not quoted
}

TEST(ErrorWriter, UncreatableFileKeepsCounting) {
    imports::ErrorWriter w("/nonexistent-dir/x/import_1.errors", "h");
    w.Add(1, "v", "m");
    // A failed open is reported here and not thrown, and Add still records the error for
    // LastErrors.
    EXPECT_FALSE(w.HasFile());
    EXPECT_EQ(w.LastErrors().size(), 1u);
}

TEST(ErrorWriter, TheFileLivesInTheFolderTheCallerGives) {
    EXPECT_EQ(imports::ErrorFilePath("/var/lib/importer/errors", 42),
              "/var/lib/importer/errors/import_42.errors");
    // A slash at the end of the folder is not doubled.
    EXPECT_EQ(imports::ErrorFilePath("/tmp/", 7), "/tmp/import_7.errors");
}

}  // namespace
