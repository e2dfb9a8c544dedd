/*
 * Opens an XLS workbook and gathers what reading its sheets needs. Both Open overloads set up the
 * input and pass to Read, which finds the workbook stream in a compound file or takes a bare
 * record stream as it is. LoadGlobals then walks the leading records once for code page, formats,
 * cell styles, sheet offsets and shared strings, and sizes the table of scans. Scan runs later,
 * once per sheet, and depends on the offsets and slots that LoadGlobals left behind.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sources/xls_format.h"

namespace sources {
using namespace xls;

namespace {

// Compares without regard to ASCII case. The lengths are compared first, so the loop can index
// both texts by the same i; a null name matches nothing.
bool SameName(const char* name, std::string_view want) {
    if (!name || std::strlen(name) != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) !=
            std::tolower(static_cast<unsigned char>(want[i])))
            return false;
    return true;
}

}  // namespace

base::Error XlsReader::Workbook::Open(const std::string& path) {
    GError* gerr = nullptr;
    file.reset(gsf_input_stdio_new(path.c_str(), &gerr));
    if (!file) return base::Error(fmt::format("cannot open the workbook: {}", TakeGError(gerr)));
    return Read();
}

base::Error XlsReader::Workbook::Open(uploads::File fd, const std::string& path) {
    std::FILE* f = ::fdopen(fd.fd(), "rb");
    if (f == nullptr)
        return base::Error(fmt::format("cannot open the workbook: {}", std::strerror(errno)));
    // Release must come after fdopen has succeeded and before any return, or the descriptor would
    // be closed twice or not at all.
    fd.Release();  // the stream owns it now
    // Not kept open: the input closes the stream when it goes.
    file.reset(gsf_input_stdio_new_FILE(path.c_str(), f, FALSE));
    if (!file) {
        // No input took the stream over, so it is still ours to close.
        std::fclose(f);
        return base::Error("cannot open the workbook: not a regular file");
    }
    return Read();
}

base::Error XlsReader::Workbook::Read() {
    GError* gerr = nullptr;
    container.reset(gsf_infile_msole_new(file.get(), &gerr));
    if (container) {
        GsfInput* book = nullptr;
        GsfInput* workbook = nullptr;
        bool encrypted = false;
        const int n = gsf_infile_num_children(container.get());
        for (int i = 0; i < n; ++i) {
            const char* name = gsf_infile_name_by_index(container.get(), i);
            // The first child of each name is kept; a later duplicate falls through and is
            // ignored.
            if (SameName(name, "Workbook") && !workbook)
                workbook = gsf_infile_child_by_index(container.get(), i);
            else if (SameName(name, "Book") && !book)
                book = gsf_infile_child_by_index(container.get(), i);
            else if (SameName(name, "EncryptedPackage"))
                encrypted = true;
        }
        // Both children get owners before the first return, so neither reference leaks when the
        // workbook is encrypted or when just one of the two is used. "Workbook" wins over "Book"
        // if a file has both.
        InputPtr b(book), w(workbook);
        if (encrypted) return base::Error("workbook is password protected");
        stream = w ? std::move(w) : std::move(b);
        if (!stream) return base::Error("not an XLS workbook: no workbook stream");
    } else {
        // Not being a compound file is no failure yet, so the message is dropped and the bare
        // record stream is tried.
        TakeGError(gerr);
        // The single-sheet BIFF2 to BIFF4 files are a bare record stream.
        uint8_t head[2] = {0, 0};
        // gsf_input_seek returns true on failure. The seek back to 0 matters because the two bytes
        // of the record type were consumed by the test, and the records are read from the start.
        if (gsf_input_size(file.get()) < 4 || !gsf_input_read(file.get(), 2, head) ||
            !IsBof(U16(head)) || gsf_input_seek(file.get(), 0, G_SEEK_SET))
            return base::Error("not an XLS workbook");
        // A second reference: file and stream each release their own.
        stream.reset(GSF_INPUT(g_object_ref(file.get())));
    }
    // gsf_off_t is signed, so a negative size is raised to 0 before the cast.
    size = static_cast<uint64_t>(std::max<gsf_off_t>(0, gsf_input_size(stream.get())));
    return LoadGlobals();
}

base::Error XlsReader::Workbook::LoadGlobals() {
    RecordStream rs(stream.get(), size);
    Record rec;
    base::Error err;
    // The four bytes asked for here are what the version and kind reads below rely on.
    if (rs.Read(rec, err) != RecordStream::Got::Record || !IsBof(rec.type) || rec.data.size() < 4)
        return base::Error("not an XLS workbook: no BOF record");
    uint16_t kind = 0x0010;  // worksheet
    switch (rec.type) {
        case kBof2:
            biff = 2;
            break;
        case kBof3:
            biff = 3;
            break;
        case kBof4:
            biff = 4;
            kind = U16(rec.data.data() + 2);
            break;
        default: {
            const uint16_t version = U16(rec.data.data());
            biff = version == 0x0500 ? 5 : 8;
            kind = U16(rec.data.data() + 2);
            break;
        }
    }
    if (biff == 4 && kind == 0x0100)
        return base::Error("BIFF4 workbooks of several sheets are not supported");
    // BIFF2 to BIFF4 files, and a BIFF5/8 stream without workbook globals, are one sheet whose
    // own stream holds the formats.
    const bool single = kind != 0x0005;
    // Offset 0 sends Scan back to the same BOF record that was just read.
    if (single) sheet_offsets.push_back(0);
    // A starting value: a code page record may replace it below, but not for BIFF8, whose texts
    // carry their own width flag.
    codepage.Open(biff >= 8 ? 1200 : 1252);

    std::vector<std::pair<int, std::string>> byteFormats;  // decoded once the code page is known
    // Up to BIFF4 a format's id is its position among the format records, so the third one gets id
    // 2. BIFF5 and BIFF8 overwrite it with the stored id.
    int formatOrdinal = 0;
    uint64_t format_bytes = 0;
    // The BOF above already opened level 1. Nested BOF/EOF pairs raise and lower the count, and
    // their records are skipped, so an embedded substream cannot add formats or end the loop
    // early.
    int depth = 1;
    while (true) {
        const auto got = rs.Read(rec, err);
        if (got != RecordStream::Got::Record) {
            if (single) break;  // the sheet's reading reports where it breaks off
            return got == RecordStream::Got::Error ? err : TruncatedError();
        }
        const uint8_t* d = rec.data.data();
        const size_t len = rec.data.size();
        if (IsBof(rec.type)) {
            ++depth;
            continue;
        }
        if (rec.type == kEof) {
            if (--depth == 0) break;
            continue;
        }
        if (depth > 1) continue;
        switch (rec.type) {
            case kFilePass:
                return base::Error("workbook is password protected");
            case kCodePage:
                if (len >= 2 && biff < 8) codepage.Open(U16(d));
                break;
            case kDateMode:
                if (len >= 2) date1904 = U16(d) != 0;
                break;
            case kFormat:
            case kFormat2: {
                int id = formatOrdinal++;
                std::string code;
                if (biff >= 8) {
                    if (len < 5) break;
                    id = U16(d);
                    const uint16_t cch = U16(d + 2);
                    const bool wide = d[4] & 1;
                    // The declared length is cut to what the record holds. With 11 bytes and wide
                    // characters, (11 - 5) / 2 = 3 characters are read even if cch says 10.
                    const size_t avail = (len - 5) / (wide ? 2 : 1);
                    uint32_t pending = 0;
                    if (wide)
                        AppendUtf16(code, d + 5, std::min<size_t>(cch, avail), pending);
                    else
                        AppendLatin1(code, d + 5, std::min<size_t>(cch, avail));
                    format_bytes += code.size();
                    if (code.size() > limits.format_code_bytes ||
                        format_bytes > limits.format_bytes)
                        return base::Error(FormatsError(limits.format_bytes));
                    formats[id] = NumberFormat(code);
                } else {
                    size_t at = 0;
                    if (biff == 5) {
                        if (len < 2) break;
                        id = U16(d);
                        at = 2;
                    } else if (biff == 4) {
                        at = 2;
                    }
                    if (len < at + 1) break;
                    // The length byte is cut to the bytes after it: a BIFF5 record of 8 bytes has
                    // 8 - 2 - 1 = 5 left, so a stored length of 9 reads 5.
                    const size_t cch = std::min<size_t>(d[at], len - at - 1);
                    format_bytes += cch;
                    if (format_bytes > limits.format_bytes)
                        return base::Error(FormatsError(limits.format_bytes));
                    byteFormats.emplace_back(
                        id, std::string(reinterpret_cast<const char*>(d + at + 1), cch));
                }
                break;
            }
            case kXf:
                // The position in xf_format is the style number, and the value is the format id.
                // The id's place and width differ by version: two bytes here, one byte in BIFF3
                // and BIFF4, the low six bits in BIFF2, where 0x85 gives 5.
                if (len >= 4) xf_format.push_back(U16(d + 2));
                break;
            case kXf4:
            case kXf3:
                if (len >= 2) xf_format.push_back(d[1]);
                break;
            case kXf2:
                if (len >= 3) xf_format.push_back(d[2] & 0x3F);
                break;
            case kBoundSheet:
                // Worksheets only: chart sheets and macro modules have no rows.
                if (!single && len >= 6 && d[5] == 0) {
                    if (static_cast<int64_t>(sheet_offsets.size()) >= limits.sheets)
                        return base::Error(SheetCountError(limits.sheets));
                    // Scan seeks to this offset and expects a BOF record there. The position in
                    // the vector is the sheet's number.
                    sheet_offsets.push_back(U32(d));
                }
                break;
            case kSst:
                // ReadSst gets the record stream too, because the strings may run on into the
                // records that follow.
                if (biff >= 8)
                    if (auto e = ReadSst(rs, rec); !e.ok()) return e;
                break;
            default:
                break;
        }
    }
    for (auto& [id, raw] : byteFormats) {
        const std::string code = ByteText(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        // The total was counted on the raw bytes; decoding can change the length, so the bound on
        // a single code is checked on the decoded text.
        if (code.size() > limits.format_code_bytes)
            return base::Error(FormatsError(limits.format_bytes));
        formats[id] = NumberFormat(code);
    }
    // Format ids that no FORMAT record defines are the built-in ones.
    for (int id = 0; id < 64; ++id)
        if (!formats.count(id)) formats[id] = NumberFormat(BuiltinNumberFormat(id));
    // Styles may name ids of 64 and above that have no record; with this, each id in xf_format has
    // an entry in formats.
    for (uint16_t id : xf_format)
        if (!formats.count(id)) formats[id] = NumberFormat(BuiltinNumberFormat(id));
    sst_bytes.shrink_to_fit();
    // One empty slot per sheet. This must follow the last addition to sheet_offsets, since Scan
    // uses the same index for both.
    scans.resize(sheet_offsets.size());
    return {};
}

base::Error XlsReader::Workbook::ReadSst(RecordStream& rs, Record& rec) {
    ContinuedData in(rs, rec.data);
    uint8_t head[8];
    if (!in.Bytes(8, head)) return {};
    const uint32_t unique = U32(head + 4);
    // The count comes from the file, so the reservation stops at 1,048,576 entries; a longer table
    // still grows as strings really arrive.
    sst_ends.reserve(std::min<uint32_t>(unique, 1u << 20));
    std::string s;
    for (uint32_t i = 0; i < unique && !in.AtEnd(); ++i) {
        uint8_t h[3];
        if (!in.Bytes(3, h)) break;
        const uint16_t cch = U16(h);
        const uint8_t flags = h[2];
        uint8_t n[4];
        uint16_t runs = 0;
        uint32_t ext = 0;
        // The two optional counts stand before the characters in this order, while the data they
        // measure comes after them. With 2 runs and 10 extra bytes, 2 * 4 + 10 = 18 bytes are
        // skipped below.
        if ((flags & 8) && in.Bytes(2, n)) runs = U16(n);
        if ((flags & 4) && in.Bytes(4, n)) ext = U32(n);
        if (auto e = CheckChars(cch); !e.ok()) return e;
        s.clear();
        if (!in.Chars(cch, flags & 1, s)) break;
        in.Skip(uint64_t{runs} * 4 + ext);
        if (sst_bytes.size() + s.size() > limits.shared_string_bytes)
            return base::Error(SharedStringsError(limits.shared_string_bytes));
        sst_bytes += s;
        // Empty and repeated strings are added too, because cells refer to strings by position.
        // "ab" and "cde" give the ends 2 and 5, so string 1 is bytes 2 to 5.
        sst_ends.push_back(static_cast<uint32_t>(sst_bytes.size()));
    }
    return {};
}

// Reads the whole sheet once and keeps the result, a failed one included, so later calls cost
// nothing. `sheet` must be a valid index. The reference points into scans and would dangle if that
// vector were resized.
const SheetScan& XlsReader::Workbook::Scan(int sheet) {
    auto& slot = scans[static_cast<size_t>(sheet)];
    if (slot) return *slot;
    SheetScan scan;
    RecordStream rs(stream.get(), size);
    rs.Seek(sheet_offsets[static_cast<size_t>(sheet)]);
    Record rec;
    base::Error err;
    if (rs.Read(rec, err) != RecordStream::Got::Record || !IsBof(rec.type)) {
        scan.error = !err.ok() ? err : base::Error("sheet does not start with a BOF record");
    } else {
        int depth = 1;
        int64_t prev = -1;
        while (true) {
            const auto got = rs.Read(rec, err);
            if (got != RecordStream::Got::Record) {
                // Data that stops before the sheet's own EOF record is an error, but last_row and
                // ordered keep what was seen up to there.
                scan.error = got == RecordStream::Got::Error ? err : TruncatedError();
                break;
            }
            if (IsBof(rec.type)) {
                ++depth;
            } else if (rec.type == kEof) {
                if (--depth == 0) break;
            } else if (depth == 1 && IsValueCell(rec.type) && rec.data.size() >= 4) {
                const int64_t row = U16(rec.data.data());
                // Rows 3, 5, 4 clear the flag at 4 and still give a last_row of 5, which is why
                // the maximum is tracked apart from prev.
                if (row < prev) scan.ordered = false;
                prev = row;
                scan.last_row = std::max(scan.last_row, row);
            }
        }
    }
    slot = std::move(scan);
    return *slot;
}

}  // namespace sources
