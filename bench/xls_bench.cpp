// Reading a sheet of 65,000 rows with the XLS reader against the XLSX reader on the same rows:
// a phone number, a name (shared string), a date under a date format, a formula whose cached
// result is a text, a small integer. Prints, for each reader, the best time of three reads of
// every row and the memory the read added at its peak (each read runs in a child process).
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sources/xls_reader.h"
#include "sources/xlsx_reader.h"
#include "support/biff_bytes.h"

namespace {

// Must stay within 65,536, since `Head` stores the row index in 16 bits and a larger one would
// wrap.
constexpr int kRows = 65000;

std::string Name(int i) { return fmt::format("Name {}", i); }

// ---- a BIFF8 workbook, record by record ----

using biff::F64;
using biff::Rec;
using biff::U16;
using biff::U32;

// The six bytes that open each cell record: row, column and the index of the cell's XF record.
std::string Head(int r, int c, int xf) {
    return U16(static_cast<uint16_t>(r)) + U16(static_cast<uint16_t>(c)) +
           U16(static_cast<uint16_t>(xf));
}

// Builds the workbook stream: the globals (formats, shared strings, sheet entry) followed by the
// one sheet. The sheet entry needs the sheet's offset, known only once the globals are complete,
// so it is written as zero and patched.
std::string XlsStream() {
    const std::string bof = Rec(0x0809, U16(0x0600) + U16(0x0005) + std::string(12, '\0'));
    std::string globals = Rec(0x041E, U16(164) + U16(10) + '\0' + "yyyy-mm-dd");
    // XF records are referred to by position: this one is index 0, for plain cells, and the next
    // is index 1, which points at format 164 and so makes a cell a date.
    globals += Rec(0x00E0, U16(0) + U16(0) + std::string(16, '\0'));
    globals += Rec(0x00E0, U16(0) + U16(164) + std::string(16, '\0'));
    // Shared strings in an SST record and its CONTINUE records, each at most 8224 bytes.
    std::vector<std::string> parts{U32(kRows) + U32(kRows)};
    for (int i = 0; i < kRows; ++i) {
        const std::string s = Name(i);
        // A 16-bit length, a flag byte of 0 for one byte per character, then the text: "Name 0"
        // takes 2 + 1 + 6 = 9 bytes.
        std::string entry = U16(static_cast<uint16_t>(s.size())) + '\0' + s;
        // An entry that would pass the limit moves whole to a new record, so no string is split
        // across a boundary, where BIFF8 would want its flag byte repeated.
        if (parts.back().size() + entry.size() > 8224) parts.emplace_back();
        parts.back() += entry;
    }
    globals += Rec(0x00FC, parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) globals += Rec(0x003C, parts[i]);
    const std::string bound = Rec(0x0085, U32(0) + U16(0) + "\x04" + '\0' + "List");
    const std::string eof = Rec(0x000A, "");
    std::string head = bof + globals + bound + eof;
    // Skips the records before the sheet entry and that entry's 4-byte record header to reach its
    // offset field. The value is the length of `head`, where the sheet's BOF will start; replacing
    // four bytes with four leaves that length unchanged.
    head.replace(bof.size() + globals.size() + 4, 4, U32(static_cast<uint32_t>(head.size())));

    std::string sheet = Rec(0x0809, U16(0x0600) + U16(0x0010) + std::string(12, '\0'));
    for (int r = 0; r < kRows; ++r) {
        sheet += Rec(0x0203, Head(r, 0, 0) + F64(79160000000.0 + r));
        // The index into the shared strings; they were added in row order, so string r is
        // `Name(r)`.
        sheet += Rec(0x00FD, Head(r, 1, 0) + U32(static_cast<uint32_t>(r)));
        sheet += Rec(0x0203, Head(r, 2, 1) + F64(45306 + r % 365));
        const std::string text = fmt::format("7916{:07}", r);
        // The cached result ends in FF FF, which marks it as not a number, and its first byte 0
        // says the text is in the STRING record that follows. That record must therefore come
        // right after this one. The formula itself has length zero.
        sheet += Rec(0x0006, Head(r, 3, 0) + std::string("\0\0\0\0\0\0\xFF\xFF", 8) + U16(0) +
                                 U32(0) + U16(0));
        sheet += Rec(0x0207, U16(static_cast<uint16_t>(text.size())) + '\0' + text);
        // An RK value: the integer is shifted up two bits and bit 1 flags it as an integer, so 7
        // is stored as 7 * 4 + 2 = 30.
        sheet += Rec(0x027E, Head(r, 4, 0) + U32(static_cast<uint32_t>(r % 1000) << 2 | 2u));
    }
    sheet += eof;
    return head + sheet;
}

void WriteXls(const std::string& path) {
    if (!biff::WriteCompound(path, XlsStream())) {
        fmt::print(stderr, "cannot write {}\n", path);
        std::exit(1);
    }
}

void WriteXlsx(const std::string& path, const std::string& tmp) {
    lxw_workbook_options options = {};
    // In this mode the library flushes each row once a later one is started, so rows have to be
    // written in ascending order, as the loop below does. Its temporary files go to the bench's
    // own folder.
    options.constant_memory = LXW_TRUE;
    std::string dir = tmp;
    options.tmpdir = dir.data();
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "List");
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd");
    for (int r = 0; r < kRows; ++r) {
        worksheet_write_number(ws, r, 0, 79160000000.0 + r, nullptr);
        worksheet_write_string(ws, r, 1, Name(r).c_str(), nullptr);
        worksheet_write_number(ws, r, 2, 45306 + r % 365, date);
        const std::string text = fmt::format("7916{:07}", r);
        // The last argument is the cached result. It is the same text as in the XLS sheet, so a
        // reader returning stored results gets equal cells from both files.
        worksheet_write_formula_str(ws, r, 3, "=\"7916\"&TEXT(ROW()-1,\"0000000\")", nullptr,
                                    text.c_str());
        worksheet_write_number(ws, r, 4, r % 1000, nullptr);
    }
    workbook_close(wb);
}

// ---- measuring a read in a child process ----

long StatusKb(const char* key) {
    // Finds the line starting with `key` and lets `atol` skip the blanks and stop at the unit:
    // "VmRSS:   5120 kB" gives 5120. The result is -1 if there is no such line.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Sent through a pipe as raw bytes, so it must stay trivially copyable: no strings or other
// members that own memory.
struct Measure {
    double seconds = 0;
    long peakKb = 0;
    long rows = 0;
};

// Runs one read in a forked child, so that memory kept by an earlier read cannot hide the peak of
// this one. The result is all zeros if the pipe cannot be made or the child does not deliver a
// full `Measure`.
Measure InChild(const std::function<long()>& readRows) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The temporary stream closes at the end of the statement, so the reset has been written
        // before the baseline is taken on the next line.
        std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
        const long before = StatusKb("VmRSS:");
        const auto t0 = std::chrono::steady_clock::now();
        Measure m;
        m.rows = readRows();
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        m.peakKb = StatusKb("VmHWM:") - before;
        if (write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(1);
        // `_exit` rather than `exit`: the child must not run the parent's exit handlers or flush
        // its copy of the parent's buffered output a second time.
        _exit(0);
    }
    // The parent has to drop its own write end; otherwise the read below would wait forever if the
    // child died without writing.
    close(fds[1]);
    Measure m;
    if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return m;
}

// Adds up the cell sizes so that every cell is looked at, and returns -1 if no text came back at
// all, so an empty read stands out from a row count.
long ReadAll(sources::RowSource& r) {
    long n = 0;
    size_t bytes = 0;
    sources::Row line;
    while (r.Next(line)) {
        for (const auto& c : line) bytes += c.size();
        ++n;
    }
    return bytes > 0 ? n : -1;
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("xls-bench-{}", static_cast<long>(getpid()));
    std::filesystem::create_directories(dir);
    const std::string xls = (dir / "rows.xls").string();
    const std::string xlsx = (dir / "rows.xlsx").string();
    WriteXls(xls);
    WriteXlsx(xlsx, dir.string());
    fmt::print("{} rows of 5 cells; XLS {} KB, XLSX {} KB\n", kRows,
               std::filesystem::file_size(xls) / 1024, std::filesystem::file_size(xlsx) / 1024);

    const std::vector<std::pair<std::string, std::function<long()>>> readers = {
        {"XLS",
         [&] {
             auto r = sources::NewXlsReader(xls);
             return r.ok() ? ReadAll(**r) : -1L;
         }},
        {"XLSX",
         [&] {
             auto r = sources::XlsxReader::Open(xlsx, "rows.xlsx");
             return r.ok() ? ReadAll(**r) : -1L;
         }},
    };
    for (const auto& [name, read] : readers) {
        Measure best;
        for (int i = 0; i < 3; ++i) {
            const Measure m = InChild(read);
            // The first run is always taken, because `best.seconds` starts at 0 and no real time
            // would beat it. Times of 0.5, 0.4 and 0.6 leave 0.4, while the peak kept is the
            // largest of the three.
            if (i == 0 || m.seconds < best.seconds) best.seconds = m.seconds;
            best.peakKb = std::max(best.peakKb, m.peakKb);
            best.rows = m.rows;
        }
        fmt::print("{:5} rows {:6}  {:7.3f} s  {:9.0f} rows/s  peak +{} KB\n", name, best.rows,
                   best.seconds, best.rows / best.seconds, best.peakKb);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
