// The XLS reader on BIFF record streams built here record by record: the forms real writers
// use that the fixture writers do not (strings split over CONTINUE records, MULRK, formulas
// with SHRFMLA before their STRING, cells out of row order, embedded charts, code pages), and
// truncated, corrupt and oversized workbooks.

#include <gtest/gtest.h>

#include <fstream>

#include "sources/xls_reader.h"
#include "support/biff_bytes.h"
#include "temp_dir.h"

namespace sources {
namespace {

using sourcestest::TempDir;

using biff::Cell;
using biff::F64;
using biff::Rec;
using biff::U16;
using biff::U32;

std::string Number(uint16_t r, uint16_t c, double v, uint16_t xf = 0) {
    return Rec(0x0203, Cell(r, c, xf) + F64(v));
}
std::string Label(uint16_t r, uint16_t c, const std::string& latin1) {
    return Rec(0x0204, Cell(r, c) + U16(static_cast<uint16_t>(latin1.size())) + '\0' + latin1);
}
std::string LabelSst(uint16_t r, uint16_t c, uint32_t i) {
    return Rec(0x00FD, Cell(r, c) + U32(i));
}
std::string Formula(uint16_t r, uint16_t c, const std::string& result) {
    return Rec(0x0006, Cell(r, c) + result + U16(0) + U32(0) + U16(0));
}
std::string SpecialResult(uint8_t kind, uint8_t value) {
    return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0} + "\xFF\xFF";
}
std::string String8(const std::string& latin1) {
    return Rec(0x0207, U16(static_cast<uint16_t>(latin1.size())) + '\0' + latin1);
}
std::string Format8(uint16_t id, const std::string& code) {
    return Rec(0x041E, U16(id) + U16(static_cast<uint16_t>(code.size())) + '\0' + code);
}
std::string Xf8(uint16_t format) {
    return Rec(0x00E0, U16(0) + U16(format) + std::string(16, '\0'));
}
std::string Eof() { return Rec(0x000A, ""); }

// A BIFF8 (or BIFF5) workbook stream: globals, then each sheet between its BOF and EOF.
struct Book {
    int biff = 8;
    std::string globals;              // records of the globals after the BOF
    std::vector<std::string> sheets;  // records of each sheet

    std::string Bof(uint16_t kind) const {
        return Rec(0x0809, U16(biff == 8 ? 0x0600 : 0x0500) + U16(kind) +
                               std::string(biff == 8 ? 12 : 4, '\0'));
    }
    std::string Stream() const {
        std::string bound;
        for (size_t i = 0; i < sheets.size(); ++i)
            bound += Rec(0x0085, U32(0) + std::string(2, '\0') + "\x01" +
                                     (biff == 8 ? std::string("\0", 1) : "") + "S");
        std::string head = Bof(0x0005) + globals + bound + Eof();
        std::string body;
        size_t at = head.size();
        std::string patched = head;
        size_t boundAt = Bof(0x0005).size() + globals.size();
        for (size_t i = 0; i < sheets.size(); ++i) {
            const std::string sheet = Bof(0x0010) + sheets[i] + Eof();
            patched.replace(boundAt + 4, 4, U32(static_cast<uint32_t>(at)));
            boundAt += 4 + 6 + 1 + (biff == 8 ? 1 : 0) + 1;
            at += sheet.size();
            body += sheet;
        }
        return patched + body;
    }
};

// Writes `stream` as the workbook stream of a compound file.
void WriteCompound(const std::string& path, const std::string& stream,
                   const char* name = "Workbook") {
    ASSERT_TRUE(biff::WriteCompound(path, stream, name));
}

struct Read {
    std::vector<Row> rows;
    std::string error;  // ReadError() after the last row
};

Read ReadAll(XlsReader& r) {
    Read out;
    Row row;
    while (r.Next(row)) out.rows.push_back(row);
    out.error = r.ReadError().text();
    return out;
}

class XlsRecords : public ::testing::Test {
protected:
    std::unique_ptr<XlsReader> Open(const std::string& stream, const WorkbookLimits& limits = {}) {
        const std::string path = dir_.file("book" + std::to_string(++n_) + ".xls");
        WriteCompound(path, stream);
        auto r = NewXlsReader(path, limits);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? std::move(r).value() : nullptr;
    }
    std::string OpenError(const std::string& stream, const WorkbookLimits& limits = {}) {
        const std::string path = dir_.file("bad" + std::to_string(++n_) + ".xls");
        WriteCompound(path, stream);
        auto r = NewXlsReader(path, limits);
        return r.ok() ? "opened" : r.error().text();
    }
    TempDir dir_;
    int n_ = 0;
};

// Shared strings whose characters run over CONTINUE records: one switches from one-byte to
// two-byte characters at the boundary, one carries rich-text runs and phonetic data that cross
// a boundary, one starts its header in a new record.
TEST_F(XlsRecords, SharedStringsAcrossContinueRecords) {
    const std::string first = U16(5) + std::string("\0ab", 3);  // "ab", continued
    const std::string cont1 = std::string("\x01", 1) + U16(0x0416) + U16(0x0436) + U16(0x0061);
    const std::string rich = U16(3) + "\x0C" + U16(1) + U32(6) + "xyz" + U16(0);  // runs, ext
    const std::string cont2 = U16(0) + std::string(6, 'p');  // rest of the run, phonetic data
    const std::string third = U16(2) + std::string("\0ok", 3);
    Book b;
    b.globals = Xf8(0) + Rec(0x00FC, U32(3) + U32(3) + first) + Rec(0x003C, cont1 + rich) +
                Rec(0x003C, cont2) + Rec(0x003C, third);
    b.sheets = {LabelSst(0, 0, 0) + LabelSst(0, 1, 1) + LabelSst(0, 2, 2) + LabelSst(0, 3, 7)};
    auto r = Open(b.Stream());
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadAll(*r).rows, (std::vector<Row>{{"abЖжa", "xyz", "ok", ""}}));
}

// Number forms and formats: RK integers, hundredths and truncated doubles, MULRK runs, custom
// and built-in formats through XF records, BLANK cells that are no cells, 1904 dates.
TEST_F(XlsRecords, NumbersRkMulRkAndFormats) {
    auto rk = [](int32_t v, bool hundredths) {
        return static_cast<uint32_t>(v) << 2 | 2u | (hundredths ? 1u : 0u);
    };
    uint64_t bits;
    const double half = 1234.5;  // a double whose low bits are zero, as RK keeps it
    std::memcpy(&bits, &half, 8);
    const uint32_t rkDouble = static_cast<uint32_t>(bits >> 32) & 0xFFFFFFFCu;
    Book b;
    b.globals = Rec(0x0022, U16(1)) + Format8(164, "0.0") + Format8(165, "yyyy-mm-dd") + Xf8(0) +
                Xf8(164) + Xf8(9) + Xf8(165);
    b.sheets = {Rec(0x0201, Cell(0, 0)) +  // a BLANK before the first value
                Rec(0x027E, Cell(0, 1) + U32(rk(42, false))) +
                Rec(0x027E, Cell(0, 2) + U32(rk(1234, true))) +
                Rec(0x027E, Cell(0, 3) + U32(rkDouble)) +
                Rec(0x00BD, U16(1) + U16(2) + U16(1) + U32(rk(5, false)) + U16(2) +
                                U32(rk(25, true)) + U16(0) + U32(rk(-7, false)) + U16(4)) +
                Rec(0x00BE, U16(1) + U16(5) + U16(0) + U16(0) + U16(6)) +  // MULBLANK after
                Number(2, 0, 43844, 3)};
    auto r = Open(b.Stream());
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadAll(*r).rows,
              (std::vector<Row>{{"42", "12.34", "1234.5"}, {"5.0", "25%", "-7"}, {"2024-01-15"}}));
}

TEST_F(XlsRecords, FormulaResults) {
    Book b;
    b.globals = Xf8(0);
    b.sheets = {Formula(0, 0, F64(12)) + Formula(0, 1, SpecialResult(0, 0)) +
                Rec(0x04BC, std::string(10, '\0')) +  // SHRFMLA between a formula and its text
                String8("79161234567") + Formula(0, 2, SpecialResult(1, 1)) +
                Formula(0, 3, SpecialResult(1, 0)) + Formula(0, 4, SpecialResult(2, 0x07)) +
                Formula(0, 5, SpecialResult(2, 0x2A)) + Formula(0, 6, SpecialResult(3, 0)) +
                Formula(0, 7, SpecialResult(2, 0x1D)) +
                Rec(0x0205, Cell(1, 0) + std::string("\x01\0", 2)) +
                Rec(0x0205, Cell(1, 1) + "\x0F\x01")};
    auto r = Open(b.Stream());
    ASSERT_TRUE(r);
    EXPECT_EQ(
        ReadAll(*r).rows,
        (std::vector<Row>{{"12", "79161234567", "TRUE", "FALSE", "#DIV/0!", "#N/A", "", "#NAME?"},
                          {"TRUE", "#VALUE!"}}));
}

// Cells written column by column (as some writers do) still make whole rows, also when the
// rows gathered at once must be cut down to stay within the budget.
TEST_F(XlsRecords, CellsOutOfRowOrder) {
    Book b;
    b.globals = Xf8(0);
    std::string cells;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 50; ++r)
            cells += Label(static_cast<uint16_t>(r), static_cast<uint16_t>(c),
                           std::string(40, static_cast<char>('a' + c)));
    b.sheets = {cells};
    std::vector<Row> want(50,
                          Row{std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')});
    for (uint64_t rowBytes : {uint64_t{4} << 20, uint64_t{200}}) {
        WorkbookLimits limits;
        limits.row_bytes = rowBytes;  // the window's budget is four rows' worth
        auto r = Open(b.Stream(), limits);
        ASSERT_TRUE(r);
        const auto got = ReadAll(*r);
        EXPECT_EQ(got.rows, want) << rowBytes;
        EXPECT_EQ(got.error, "") << rowBytes;
        EXPECT_EQ(r->Size(), 50);
    }
}

// A chart embedded in a sheet is a substream of its own; its data records are no cells.
TEST_F(XlsRecords, EmbeddedChartIsSkipped) {
    Book b;
    b.globals = Xf8(0);
    b.sheets = {Number(0, 0, 1) + b.Bof(0x0020) + Number(0, 5, 99) + Number(7, 0, 99) + Eof() +
                Number(1, 0, 2)};
    auto r = Open(b.Stream());
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadAll(*r).rows, (std::vector<Row>{{"1"}, {"2"}}));
}

// BIFF5: byte texts in the workbook's code page, every Windows code page a writer sets for a
// locale. The Hebrew and Vietnamese converters hold back each letter until they know whether
// a combining mark follows: the last letter of a text must still come out.
TEST_F(XlsRecords, Biff5CodePages) {
    struct Case {
        uint16_t codepage;
        std::string bytes, want;
    } cases[] = {
        {874, "\xCA\xC7\xD1\xCA\xB4\xD5", "สวัสดี"},
        {932, "\x93\xfa\x96\x7b", "日本"},
        {936, "\xD6\xD0\xCE\xC4", "中文"},
        {949, "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
        {950, "\xA4\xA4\xA4\xE5\xA6r", "中文字"},
        {1250,
         "\xA3\xF3"
         "d\x9F",
         "Łódź"},
        {1251, "\xC8\xE2\xE0\xED", "Иван"},
        {1252, "Caf\xE9", "Café"},
        {1253, "\xC1\xE8\xE7\xED\xE1", "Αθηνα"},
        {1254, "\xDDstanbul \xFE", "İstanbul ş"},
        {1255, "\xF9\xEC\xE5\xED", "שלום"},
        {1255, "Value", "Value"},
        {1256, "\xE3\xD1\xCD\xC8\xC7", "مرحبا"},
        {1257, "R\xEEga \xF8", "Rīga ų"},
        {1258, "Format", "Format"},
        {1258, "Vi\xEA\xF2t Nam \xF0", "Việt Nam đ"},
        {1258, "Vi\xEA\xF2", "Việ"},
        {1258, "a\x81z", "a\xEF\xBF\xBDz"},  // a byte the code page leaves undefined
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Book b;
        b.biff = 5;
        b.globals = Rec(0x0042, U16(c.codepage)) + Rec(0x00E0, std::string(16, '\0'));
        b.sheets = {Rec(0x0204, Cell(0, 0) + U16(static_cast<uint16_t>(c.bytes.size())) + c.bytes) +
                    Rec(0x0204, Cell(1, 0) + U16(1) + "x")};
        const std::string path = dir_.file("cp" + std::to_string(n++) + ".xls");
        WriteCompound(path, b.Stream(), "Book");
        auto r = NewXlsReader(path);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(ReadAll(**r).rows, (std::vector<Row>{{c.want}, {"x"}})) << c.codepage;
    }
}

// A BIFF2 file is a bare record stream of one sheet.
TEST(XlsBiff2, BareStream) {
    auto cell2 = [](uint16_t r, uint16_t c, uint8_t fmt) {
        return U16(r) + U16(c) + std::string{0, static_cast<char>(fmt), 0};
    };
    const std::string stream =
        Rec(0x0009, U16(2) + U16(0x0010)) + Rec(0x001E, std::string("\x07", 1) + "General") +
        Rec(0x001E, std::string("\x04", 1) + "0.00") +
        Rec(0x0004, cell2(0, 0, 0) +
                        "\x05"
                        "phone") +
        Rec(0x0002, cell2(1, 0, 0) + U16(42)) + Rec(0x0003, cell2(1, 1, 1) + F64(2.5)) +
        Rec(0x0005, cell2(1, 2, 0) + "\x07\x01") + Eof();
    TempDir dir;
    const std::string path = dir.Write("b2.xls", stream);
    auto r = NewXlsReader(path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)->Sheets(), std::vector<std::string>{"Sheet 0"});
    EXPECT_EQ(ReadAll(**r).rows, (std::vector<Row>{{"phone"}, {"42", "2.50", "#DIV/0!"}}));

    // Cut inside its last cell record: the whole rows before it, then the failure.
    const std::string cut = dir.Write("cut.xls", stream.substr(0, stream.size() - 8));
    auto c = NewXlsReader(cut);
    ASSERT_TRUE(c.ok()) << c.error().text();
    const auto got = ReadAll(**c);
    EXPECT_EQ(got.rows, (std::vector<Row>{{"phone"}}));
    EXPECT_EQ(got.error, "workbook stream is truncated");
}

// BIFF3 and BIFF4 files are bare streams too, with XF records that name formats by position.
TEST(XlsBiff34, BareStreams) {
    struct Case {
        uint16_t bof, format, xf, formula;
        std::string formatHead;  // BIFF4 FORMAT records start with two bytes of their own
    } cases[] = {
        {0x0209, 0x001E, 0x0243, 0x0206, ""},
        {0x0409, 0x041E, 0x0443, 0x0406, std::string(2, '\0')},
    };
    for (const auto& c : cases) {
        const std::string stream =
            Rec(c.bof, U16(0) + U16(0x0010) + U16(0)) + Rec(0x0042, U16(1251)) +
            Rec(c.format, c.formatHead + "\x07General") + Rec(c.format, c.formatHead + "\x040.00") +
            Rec(c.xf, std::string("\0\0", 2) + std::string(10, '\0')) +
            Rec(c.xf, std::string("\0\x01", 2) + std::string(10, '\0')) +
            Rec(0x0204, Cell(0, 0) + U16(4) + "\xC8\xE2\xE0\xED") + Number(0, 1, 2.5, 1) +
            Rec(c.formula, Cell(0, 2) + SpecialResult(0, 0) + U16(0) + U16(0)) +
            Rec(0x0207, U16(3) + "abc") + Eof();
        TempDir dir;
        auto r = NewXlsReader(dir.Write("b.xls", stream));
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(ReadAll(**r).rows, (std::vector<Row>{{"Иван", "2.50", "abc"}})) << c.bof;
    }
}

// Workbooks that are cut off, corrupt, or past a bound: opening refuses them, or reading ends
// with the reason; never rows read as if the sheet had ended.
TEST_F(XlsRecords, HostileWorkbooks) {
    Book good;
    good.globals = Xf8(0);
    std::string twenty;
    for (uint16_t r = 0; r < 20; ++r) twenty += Number(r, 0, r);
    good.sheets = {twenty};
    const std::string stream = good.Stream();

    WorkbookLimits tiny;
    tiny.cell_chars = 10;
    tiny.shared_string_bytes = 64;
    tiny.format_bytes = 8;
    tiny.sheets = 2;
    tiny.columns = 256;
    struct Case {
        std::string what, stream;
        WorkbookLimits limits;
        std::string openError;  // empty: opens, then reading fails with readError
        size_t rows;
        std::string readError;
    } cases[] = {
        {"the sheet cut inside a record",
         stream.substr(0, stream.size() - 20),
         {},
         "",
         18,
         "workbook stream is truncated"},
        {"the sheet cut after a record, without its end",
         stream.substr(0, stream.size() - 4),
         {},
         "",
         19,
         "workbook stream is truncated"},
        {"the globals cut", stream.substr(0, 30), {}, "workbook stream is truncated"},
        {"no BOF", Rec(0x0203, std::string(14, '\0')), {}, "not an XLS workbook: no BOF record"},
        {"a password",
         good.Bof(5) + Rec(0x002F, std::string(54, '\x01')) + Eof(),
         {},
         "workbook is password protected"},
        {"a shared string too long",
         [] {
             Book b;
             b.globals = Rec(0x00FC, U32(1) + U32(1) + U16(11) + '\0' + std::string(11, 'x'));
             b.sheets = {LabelSst(0, 0, 0)};
             return b.Stream();
         }(),
         tiny, "a cell holds more than 10 characters"},
        {"shared strings past their bound",
         [] {
             Book b;
             std::string sst = U32(10) + U32(10);
             for (int i = 0; i < 10; ++i) sst += U16(10) + '\0' + std::string(10, 'x');
             b.globals = Rec(0x00FC, sst);
             b.sheets = {LabelSst(0, 0, 0)};
             return b.Stream();
         }(),
         tiny, "shared strings take more than 64 bytes"},
        {"number formats past their bound",
         [] {
             Book b;
             b.globals = Format8(164, "0.000000000");
             return b.Stream();
         }(),
         tiny, "number formats take more than 8 bytes"},
        {"more sheets than the bound",
         [] {
             Book b;
             b.sheets = {"", "", ""};
             return b.Stream();
         }(),
         tiny, "workbook has more than 2 sheets"},
        {"a column past the last",
         [] {
             Book b;
             b.sheets = {Number(0, 0, 1) + Number(1, 300, 1)};
             return b.Stream();
         }(),
         tiny, "", 1, "column number 301 is past the last column 256"},
        {"a label too long",
         [] {
             Book b;
             b.sheets = {Label(0, 0, "short") + Label(1, 0, std::string(11, 'x'))};
             return b.Stream();
         }(),
         tiny, "", 1, "a cell holds more than 10 characters"},
        {"a row past its bound",
         [] {
             Book b;
             b.sheets = {Label(0, 0, "0123456789") + Label(0, 1, "0123456789") +
                         Label(0, 2, "0123456789")};
             return b.Stream();
         }(),
         [] {
             WorkbookLimits l;
             l.row_bytes = 25;
             return l;
         }(),
         "", 0, "row 1 holds more than 25 bytes"},
        {"a cell record too short",
         [] {
             Book b;
             b.sheets = {Number(0, 0, 1) + Rec(0x0203, std::string(6, '\0'))};
             return b.Stream();
         }(),
         {},
         "",
         0,
         "malformed cell record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.openError.empty()) {
            EXPECT_EQ(OpenError(c.stream, c.limits), c.openError);
            continue;
        }
        auto r = Open(c.stream, c.limits);
        ASSERT_TRUE(r);
        const auto got = ReadAll(*r);
        EXPECT_EQ(got.rows.size(), c.rows);
        EXPECT_EQ(got.error, c.readError);
        Row row;
        EXPECT_FALSE(r->Next(row));  // the failure stays
        // Reading again from the start meets the same failure.
        r->Reset();
        EXPECT_EQ(ReadAll(*r).error, c.readError);
    }
}

TEST(XlsContainer, FilesThatAreNoXlsWorkbook) {
    TempDir dir;
    const std::string noStream = dir.file("other.xls");
    WriteCompound(noStream, "hello", "WordDocument");
    EXPECT_EQ(NewXlsReader(noStream).error().text(), "not an XLS workbook: no workbook stream");
    const std::string encrypted = dir.file("encrypted.xls");
    WriteCompound(encrypted, "....", "EncryptedPackage");
    EXPECT_EQ(NewXlsReader(encrypted).error().text(), "workbook is password protected");
    EXPECT_EQ(NewXlsReader(dir.Write("zip.xls", "PK\x03\x04 not a workbook")).error().text(),
              "not an XLS workbook");
    EXPECT_FALSE(NewXlsReader(dir.file("missing.xls")).ok());
}

}  // namespace
}  // namespace sources
