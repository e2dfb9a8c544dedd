// Workbooks written by independent programs (tests/fixtures/xls/make-fixtures.sh), read by
// both workbook readers and compared cell by cell with what another reader shows for them
// (the *.expected files beside each workbook).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sources/xls_reader.h"
#include "sources/xlsx_reader.h"

namespace sources {
namespace {

const std::string kDir = IMPORTER_SOURCE_DIR "/tests/fixtures/xls/";

struct Shown {
    std::map<int, std::map<int64_t, std::map<int64_t, std::string>>> cells;  // sheet, row, col
};

Shown ReadExpected(const std::string& file) {
    Shown s;
    std::ifstream in(kDir + file + ".expected");
    EXPECT_TRUE(in) << file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int sheet = 0;
        int64_t row = 0, col = 0;
        fields >> sheet >> row >> col;
        std::string json;
        std::getline(fields >> std::ws, json);
        s.cells[sheet][row][col] = nlohmann::json::parse(json).get<std::string>();
    }
    return s;
}

// The rows the other reader shows, laid out as our reader gives them: XLS rows from their first
// to their last cell, XLSX rows from column A; blank rows inside the sheet as empty rows.
std::vector<Row> ExpectedRows(const std::map<int64_t, std::map<int64_t, std::string>>& sheet,
                              bool fromColumnA) {
    std::vector<Row> rows;
    if (sheet.empty()) return rows;
    rows.resize(static_cast<size_t>(sheet.rbegin()->first + 1));
    for (const auto& [r, cols] : sheet) {
        const int64_t first = fromColumnA ? 0 : cols.begin()->first;
        Row& row = rows[static_cast<size_t>(r)];
        row.resize(static_cast<size_t>(cols.rbegin()->first - first + 1));
        for (const auto& [c, text] : cols) row[static_cast<size_t>(c - first)] = text;
    }
    return rows;
}

std::vector<Row> ReadSheet(RowSource& r) {
    std::vector<Row> rows;
    Row line;
    while (r.Next(line)) rows.push_back(line);
    EXPECT_TRUE(r.ReadError().ok()) << r.ReadError().text();
    return rows;
}

// Cells where the other reader is known to be wrong: what it shows, what we show, and why ours
// is what a spreadsheet shows (checked with python3-xlrd's value and format for the cell).
struct Difference {
    std::string file;
    int sheet;
    int64_t row, col;
    std::string theirs, ours;
    const char* why;
};

const Difference kDifferences[] = {
    {"gnumeric-biff8.xls", 0, 11, 1, "45306", "15.01.2024",
     "date 45306 under dd.mm.yyyy, a format the other reader leaves unapplied"},
    {"gnumeric-biff7-cp1251.xls", 0, 11, 1, "45306", "15.01.2024", "as above"},
    {"sheetjs-biff8.xls", 0, 11, 1, "45306", "15.01.2024", "as above"},
    {"sheetjs-biff5.xls", 0, 11, 1, "45306", "15.01.2024", "as above"},
    {"sheetjs-biff2.xls", 0, 18, 1, "7", "#DIV/0!",
     "a BIFF2 error cell, which the other reader shows as its code"},
    {"sheetjs-biff2.xls", 0, 19, 1, "42", "#N/A", "as above"},
    {"sheetjs-biff2.xls", 0, 23, 1, "7", "#DIV/0!", "as above, the cached result of 1/0"},
    {"sheetjs-biff2.xls", 0, 24, 1, "42", "#N/A", "as above, the cached result of NA()"},
    // The code page's converter joins a letter and the combining mark after it into one
    // character where Unicode has one; the other reader leaves the two apart. Both show the
    // same letters.
    {"scripts-gnumeric-biff7-cp1258.xls", 0, 1, 0, "Vi\xC3\xAA\xCC\xA3t Nam", "Việt Nam",
     "composed"},
    {"scripts-gnumeric-biff7-cp1258.xls", 0, 1, 1,
     "Ti\xC3\xAA\xCC\x81ng Vi\xC3\xAA\xCC\xA3t \xC4\x91", "Tiếng Việt đ", "composed"},
    {"scripts-gnumeric-biff7-cp1258.xls", 0, 3, 0,
     "?\xC3\xB3"
     "dz\xCC\x81",
     "?ódź", "composed"},
};

void CompareWorkbook(const std::string& file, int sheets) {
    SCOPED_TRACE(file);
    const Shown shown = ReadExpected(file);
    const bool xlsx = file.ends_with(".xlsx");
    std::unique_ptr<XlsxReader> xlsxReader;
    std::unique_ptr<XlsReader> xlsReader;
    if (xlsx) {
        auto r = XlsxReader::Open(kDir + file, file);
        ASSERT_TRUE(r.ok()) << r.error().text();
        xlsxReader = std::move(r).value();
    } else {
        auto r = NewXlsReader(kDir + file);
        ASSERT_TRUE(r.ok()) << r.error().text();
        xlsReader = std::move(r).value();
    }
    RowSource* reader = xlsx ? static_cast<RowSource*>(xlsxReader.get()) : xlsReader.get();
    ASSERT_EQ(xlsx ? xlsxReader->Sheets().size() : xlsReader->Sheets().size(),
              static_cast<size_t>(sheets));
    for (int s = 0; s < sheets; ++s) {
        SCOPED_TRACE(s);
        if (xlsx) {
            xlsxReader->SheetId = s;
            xlsxReader->Reset();
        } else {
            xlsReader->SheetId = s;
            xlsReader->Reset();
        }
        const auto it = shown.cells.find(s);
        std::vector<Row> want =
            it == shown.cells.end() ? std::vector<Row>{} : ExpectedRows(it->second, xlsx);
        for (const auto& d : kDifferences) {
            if (d.file != file || d.sheet != s) continue;
            ASSERT_LT(static_cast<size_t>(d.row), want.size());
            Row& row = want[static_cast<size_t>(d.row)];
            const int64_t first = xlsx ? 0 : it->second.at(d.row).begin()->first;
            std::string& cell = row.at(static_cast<size_t>(d.col - first));
            EXPECT_EQ(cell, d.theirs) << d.why;
            cell = d.ours;
        }
        const std::vector<Row> got = ReadSheet(*reader);
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < want.size(); ++r) EXPECT_EQ(got[r], want[r]) << "row " << r;
        if (!xlsx) {
            EXPECT_EQ(xlsReader->Size(), static_cast<int64_t>(want.size()));
        }
    }
}

TEST(XlsWriters, LibreOffice) {
    CompareWorkbook("libreoffice-biff8.xls", 2);
    CompareWorkbook("libreoffice-1904.xls", 1);
    CompareWorkbook("libreoffice-1904.xlsx", 1);
    CompareWorkbook("list-libreoffice-biff8.xls", 1);
}

TEST(XlsWriters, Gnumeric) {
    CompareWorkbook("gnumeric-biff8.xls", 2);
    CompareWorkbook("gnumeric-biff7-cp1251.xls", 2);
    CompareWorkbook("gnumeric-1904.xls", 1);
    CompareWorkbook("list-gnumeric-biff8.xls", 1);
    CompareWorkbook("list-gnumeric-biff7.xls", 1);
}

// BIFF7 in each Windows code page Gnumeric writes for a locale. The Vietnamese and Hebrew code
// pages lost the last letter of every text ("Format" read "Forma").
TEST(XlsWriters, GnumericCodePages) {
    for (const char* cp : {"ibm874", "shift_jis", "gbk", "euc-kr", "big5", "cp1250", "cp1253",
                           "cp1254", "cp1255", "cp1256", "cp1257", "cp1258"})
        CompareWorkbook(std::string("scripts-gnumeric-biff7-") + cp + ".xls", 1);
}

// The 1904 date system as Gnumeric, openpyxl and xlsxwriter write it in XLSX, and fraction
// formats in both kinds.
TEST(XlsWriters, GnumericDatesAndFractions) {
    CompareWorkbook("gnumeric-1904.xlsx", 1);
    CompareWorkbook("openpyxl-1904.xlsx", 1);
    CompareWorkbook("xlsxwriter-1904.xlsx", 1);
    CompareWorkbook("fractions-gnumeric-biff8.xls", 1);
    CompareWorkbook("fractions-gnumeric.xlsx", 1);
}

// The 1904 date system from more XLSX writers: exceljs, Perl's Excel::Writer::XLSX and
// LibreOffice's "Calc Office Open XML" filter, and Excel's own workbook part as xlsx-populate
// writes it, where the flag is followed by Excel's extension element x15:workbookPr. That one
// read in the 1900 system (serial 1 as 1900-01-01).
TEST(XlsWriters, Dates1904FromMoreWriters) {
    for (const char* f : {"exceljs-1904.xlsx", "perl-1904.xlsx", "libreoffice-ooxml-1904.xlsx",
                          "xlsx-populate-1904.xlsx"})
        CompareWorkbook(f, 1);
}

TEST(XlsWriters, Xlwt) {
    CompareWorkbook("xlwt-biff8.xls", 1);
    CompareWorkbook("xlwt-1904.xls", 1);
    CompareWorkbook("contacts.xls", 3);
    CompareWorkbook("list-xlwt-biff8.xls", 1);
}

TEST(XlsWriters, SheetJs) {
    CompareWorkbook("sheetjs-biff8.xls", 2);
    CompareWorkbook("sheetjs-biff5.xls", 2);
    CompareWorkbook("sheetjs-biff2.xls", 1);
    CompareWorkbook("sheetjs-1904.xls", 1);
    CompareWorkbook("sheetjs-1904.xlsx", 1);
    CompareWorkbook("sheetjs-small.xls", 1);
    CompareWorkbook("sheetjs-dynamic.xlsx", 1);
    for (const char* f :
         {"list-sheetjs-biff8.xls", "list-sheetjs-biff5.xls", "list-sheetjs-biff2.xls"})
        CompareWorkbook(f, 1);
}

TEST(XlsWriters, PasswordProtectedWorkbookIsRefused) {
    auto r = NewXlsReader(kDir + "password.xls");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "workbook is password protected");
}

}  // namespace
}  // namespace sources
