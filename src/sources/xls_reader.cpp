#include "sources/xls_reader.h"

#include <fmt/format.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "base/log.h"
#include "base/utf8.h"
#include "sources/number_format.h"

namespace sources {
namespace {

// ---- record ids ----

constexpr uint16_t kBof2 = 0x0009, kBof3 = 0x0209, kBof4 = 0x0409, kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kFilePass = 0x002F, kCodePage = 0x0042, kDateMode = 0x0022;
constexpr uint16_t kFormat = 0x041E, kFormat2 = 0x001E;
constexpr uint16_t kXf = 0x00E0, kXf4 = 0x0443, kXf3 = 0x0243, kXf2 = 0x0043;
constexpr uint16_t kBoundSheet = 0x0085, kSst = 0x00FC, kContinue = 0x003C;
constexpr uint16_t kNumber = 0x0203, kNumber2 = 0x0003, kInteger2 = 0x0002;
constexpr uint16_t kRk = 0x027E, kMulRk = 0x00BD;
constexpr uint16_t kLabel = 0x0204, kLabel2 = 0x0004, kRString = 0x00D6, kLabelSst = 0x00FD;
constexpr uint16_t kBoolErr = 0x0205, kBoolErr2 = 0x0005;
constexpr uint16_t kFormula = 0x0006, kFormula3 = 0x0206, kFormula4 = 0x0406;
constexpr uint16_t kString = 0x0207, kString2 = 0x0007;

bool IsBof(uint16_t t) { return t == kBof || t == kBof4 || t == kBof3 || t == kBof2; }

// Records that hold a cell value; each starts with the row and the column.
bool IsValueCell(uint16_t t) {
    switch (t) {
        case kNumber:
        case kNumber2:
        case kInteger2:
        case kRk:
        case kMulRk:
        case kLabel:
        case kLabel2:
        case kRString:
        case kLabelSst:
        case kBoolErr:
        case kBoolErr2:
        case kFormula:
        case kFormula3:
        case kFormula4:
            return true;
        default:
            return false;
    }
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
double F64(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// An RK number: a 30-bit integer or the top 30 bits of a double, optionally divided by 100.
double RkValue(uint32_t rk) {
    double v;
    if (rk & 2) {
        v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
    } else {
        const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return (rk & 1) ? v / 100 : v;
}

const char* ErrorText(uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2B:
            return "#GETTING_DATA";
        default:
            return "#N/A";
    }
}

// UTF-16LE characters to UTF-8; a lone surrogate becomes U+FFFD. `pendingHigh` carries a high
// surrogate over a record boundary.
void AppendUtf16(std::string& out, const uint8_t* p, size_t chars, uint32_t& pendingHigh) {
    for (size_t i = 0; i < chars; ++i) {
        const uint32_t u = U16(p + 2 * i);
        if (pendingHigh) {
            if (u >= 0xDC00 && u < 0xE000) {
                base::AppendRune(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (u - 0xDC00));
                pendingHigh = 0;
                continue;
            }
            base::AppendRune(out, 0xFFFD);
            pendingHigh = 0;
        }
        if (u >= 0xD800 && u < 0xDC00)
            pendingHigh = u;
        else if (u >= 0xDC00 && u < 0xE000)
            base::AppendRune(out, 0xFFFD);
        else
            base::AppendRune(out, u);
    }
}

void AppendLatin1(std::string& out, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) base::AppendRune(out, p[i]);
}

// ---- GLib objects and iconv, owned ----

struct GObjectUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
using InputPtr = std::unique_ptr<GsfInput, GObjectUnref>;
using InfilePtr = std::unique_ptr<GsfInfile, GObjectUnref>;

std::string TakeGError(GError*& err) {
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    err = nullptr;
    return text;
}

// Byte texts of BIFF5 and older workbooks, decoded from the workbook's code page.
class CodePage {
public:
    CodePage() = default;
    ~CodePage() { Close(); }
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    void Open(int codepage) {
        Close();
        cd_ = iconv_open("UTF-8", CharsetOf(codepage).c_str());
        if (cd_ == reinterpret_cast<iconv_t>(-1)) cd_ = iconv_open("UTF-8", "CP1252");
    }

    std::string Decode(const uint8_t* p, size_t n) const {
        std::string out;
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            AppendLatin1(out, p, n);
            return out;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(p));
        size_t inLeft = n;
        char buf[1024];
        while (inLeft > 0) {
            char* o = buf;
            size_t oLeft = sizeof buf;
            const size_t rc = iconv(cd_, &in, &inLeft, &o, &oLeft);
            out.append(buf, static_cast<size_t>(o - buf));
            if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
                Flush(out);
                base::AppendRune(out, 0xFFFD);  // a byte the code page does not define
                ++in;
                --inLeft;
            }
        }
        Flush(out);
        return out;
    }

private:
    // Writes what the converter still holds and returns it to its initial state. The
    // Vietnamese (1258) and Hebrew (1255) converters hold back each letter until the next byte
    // shows whether a combining mark follows, so a text's last letter only comes out here.
    void Flush(std::string& out) const {
        char buf[64];
        char* o = buf;
        size_t oLeft = sizeof buf;
        iconv(cd_, nullptr, nullptr, &o, &oLeft);
        out.append(buf, static_cast<size_t>(o - buf));
    }

    static std::string CharsetOf(int codepage) {
        switch (codepage) {
            case 367:
                return "ASCII";
            case 1200:
                return "UTF-16LE";
            case 10000:
            case 32768:
                return "MACINTOSH";
            case 32769:
                return "CP1252";
            default:
                return fmt::format("CP{}", codepage);
        }
    }
    void Close() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
        cd_ = reinterpret_cast<iconv_t>(-1);
    }

    iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

// ---- records ----

struct Record {
    uint16_t type = 0;
    uint64_t offset = 0;  // of the record's header in the stream
    std::vector<uint8_t> data;
};

const base::Error& TruncatedError() {
    static const base::Error e("workbook stream is truncated");
    return e;
}

// Records read from the workbook stream through a buffer of its own, from any position.
class RecordStream {
public:
    enum class Got { Record, End, Error };

    RecordStream(GsfInput* in, uint64_t size) : in_(in), size_(size) {}

    uint64_t Pos() const { return pos_; }
    void Seek(uint64_t pos) { pos_ = pos; }

    // The next record. End when fewer than a header's bytes are left (padding after the last
    // record); Error when a record runs past the end of the stream.
    Got Read(Record& r, base::Error& err) {
        if (size_ - std::min(pos_, size_) < 4) return Got::End;
        uint8_t head[4];
        if (!ReadAt(pos_, 4, head)) {
            err = base::Error("workbook stream cannot be read");
            return Got::Error;
        }
        const size_t len = U16(head + 2);
        if (pos_ + 4 + len > size_) {
            err = TruncatedError();
            return Got::Error;
        }
        r.type = U16(head);
        r.offset = pos_;
        r.data.resize(len);
        if (len > 0 && !ReadAt(pos_ + 4, len, r.data.data())) {
            err = base::Error("workbook stream cannot be read");
            return Got::Error;
        }
        pos_ += 4 + len;
        return Got::Record;
    }

    // The type of the next record without reading it; -1 when there is none.
    int PeekType() {
        uint8_t head[4];
        if (size_ - std::min(pos_, size_) < 4 || !ReadAt(pos_, 4, head)) return -1;
        return U16(head);
    }

private:
    static constexpr size_t kChunk = 64 * 1024;

    bool ReadAt(uint64_t pos, size_t n, uint8_t* out) {
        if (pos < bufStart_ || pos + n > bufStart_ + buf_.size()) {
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(std::max<uint64_t>(kChunk, n), size_ - std::min(pos, size_)));
            if (want < n) return false;
            buf_.resize(want);
            if (gsf_input_tell(in_) != static_cast<gsf_off_t>(pos) &&
                gsf_input_seek(in_, static_cast<gsf_off_t>(pos), G_SEEK_SET))
                return false;
            if (!gsf_input_read(in_, want, buf_.data())) {
                buf_.clear();
                return false;
            }
            bufStart_ = pos;
        }
        std::memcpy(out, buf_.data() + (pos - bufStart_), n);
        return true;
    }

    GsfInput* in_;
    uint64_t size_;
    uint64_t pos_ = 0;
    std::vector<uint8_t> buf_;
    uint64_t bufStart_ = 0;
};

// A record's data followed by the data of its CONTINUE records, read as one run of bytes. At
// each new CONTINUE record inside the characters of a BIFF8 text, a flags byte tells whether
// the rest of the characters are one or two bytes each.
class ContinuedData {
public:
    ContinuedData(RecordStream& rs, std::vector<uint8_t>& first) : rs_(rs), data_(&first) {}

    bool AtEnd() { return pos_ >= data_->size() && !Pull(); }

    bool Bytes(size_t n, uint8_t* out) {
        while (n > 0) {
            if (pos_ >= data_->size() && !Pull()) return false;
            const size_t k = std::min(n, data_->size() - pos_);
            if (out) {
                std::memcpy(out, data_->data() + pos_, k);
                out += k;
            }
            pos_ += k;
            n -= k;
        }
        return true;
    }

    bool Skip(uint64_t n) {
        while (n > 0) {
            if (pos_ >= data_->size() && !Pull()) return false;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, data_->size() - pos_));
            pos_ += k;
            n -= k;
        }
        return true;
    }

    // `chars` characters of a BIFF8 text, two bytes each when `wide`.
    bool Chars(size_t chars, bool wide, std::string& out) {
        uint32_t pendingHigh = 0;
        while (chars > 0) {
            if (pos_ >= data_->size()) {
                if (!Pull() || data_->empty()) return false;
                wide = ((*data_)[0] & 1) != 0;
                pos_ = 1;
                continue;
            }
            const size_t unit = wide ? 2 : 1;
            const size_t k = std::min(chars, (data_->size() - pos_) / unit);
            if (k == 0) return false;  // half a character before the record's end
            if (wide)
                AppendUtf16(out, data_->data() + pos_, k, pendingHigh);
            else
                AppendLatin1(out, data_->data() + pos_, k);
            pos_ += k * unit;
            chars -= k;
        }
        if (pendingHigh) base::AppendRune(out, 0xFFFD);
        return true;
    }

private:
    bool Pull() {
        if (rs_.PeekType() != kContinue) return false;
        base::Error err;
        if (rs_.Read(next_, err) != RecordStream::Got::Record) return false;
        data_ = &next_.data;
        pos_ = 0;
        return true;
    }

    RecordStream& rs_;
    std::vector<uint8_t>* data_;
    Record next_;
    size_t pos_ = 0;
};

// ---- cells ----

struct Cell {
    enum Kind : uint8_t { Number, Shared, Text, Bool, Error };
    uint16_t col = 0;
    Kind kind = Number;
    uint8_t small = 0;  // boolean value or error code
    uint16_t fmt = 0;   // number format id
    uint32_t sst = 0;
    double num = 0;
    std::string text;
};

struct SheetScan {
    int64_t lastRow = -1;  // of the last cell with a value
    bool ordered = true;   // cells come row after row
    base::Error error;     // what stopped the scan before the sheet's end
};

}  // namespace

// ---- the opened workbook ----

struct XlsReader::Workbook {
    InputPtr file;
    InfilePtr container;
    InputPtr stream;
    uint64_t size = 0;
    int biff = 8;
    bool date1904 = false;
    CodePage codepage;
    WorkbookLimits limits;

    std::string sstBytes;            // every shared string, one after the other
    std::vector<uint32_t> sstEnds;   // end of each string in sstBytes
    std::vector<uint16_t> xfFormat;  // format id of each XF record
    std::map<int, NumberFormat> formats;
    std::vector<uint64_t> sheetOffsets;
    std::vector<std::optional<SheetScan>> scans;

    std::string_view SharedString(uint32_t i) const {
        if (i >= sstEnds.size()) return {};
        const uint32_t start = i == 0 ? 0 : sstEnds[i - 1];
        return std::string_view(sstBytes).substr(start, sstEnds[i] - start);
    }

    uint16_t FormatOfXf(uint16_t xf) const { return xf < xfFormat.size() ? xfFormat[xf] : 0; }

    std::string CellText(const Cell& c) const {
        switch (c.kind) {
            case Cell::Number: {
                auto it = formats.find(c.fmt);
                if (it == formats.end()) return FormatGeneral(c.num);
                return it->second.Format(c.num, date1904);
            }
            case Cell::Shared:
                return std::string(SharedString(c.sst));
            case Cell::Text:
                return c.text;
            case Cell::Bool:
                return c.small ? "TRUE" : "FALSE";
            case Cell::Error:
                return ErrorText(c.small);
        }
        return {};
    }

    // A byte text of BIFF5 and older workbooks.
    std::string ByteText(const uint8_t* p, size_t n) const {
        std::string s = codepage.Decode(p, n);
        base::MakeValidUtf8(s);
        return s;
    }

    base::Error CheckChars(uint64_t chars) const {
        if (chars > limits.cellChars) return base::Error(CellTooLongError(limits.cellChars));
        return {};
    }

    base::Error Open(const std::string& path);
    base::Error Open(uploads::File file, const std::string& path);
    // Reads the container of `file` (held from here on) and the workbook globals.
    base::Error Read();
    base::Error LoadGlobals();
    base::Error ReadSst(RecordStream& rs, Record& rec);
    const SheetScan& Scan(int sheet);
};

namespace {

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
    fd.Release();  // the stream owns it now
    // Not kept open: the input closes the stream when it goes.
    file.reset(gsf_input_stdio_new_FILE(path.c_str(), f, FALSE));
    if (!file) {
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
            if (SameName(name, "Workbook") && !workbook)
                workbook = gsf_infile_child_by_index(container.get(), i);
            else if (SameName(name, "Book") && !book)
                book = gsf_infile_child_by_index(container.get(), i);
            else if (SameName(name, "EncryptedPackage"))
                encrypted = true;
        }
        InputPtr b(book), w(workbook);
        if (encrypted) return base::Error("workbook is password protected");
        stream = w ? std::move(w) : std::move(b);
        if (!stream) return base::Error("not an XLS workbook: no workbook stream");
    } else {
        TakeGError(gerr);
        // The single-sheet BIFF2 to BIFF4 files are a bare record stream.
        uint8_t head[2] = {0, 0};
        if (gsf_input_size(file.get()) < 4 || !gsf_input_read(file.get(), 2, head) ||
            !IsBof(U16(head)) || gsf_input_seek(file.get(), 0, G_SEEK_SET))
            return base::Error("not an XLS workbook");
        stream.reset(GSF_INPUT(g_object_ref(file.get())));
    }
    size = static_cast<uint64_t>(std::max<gsf_off_t>(0, gsf_input_size(stream.get())));
    return LoadGlobals();
}

base::Error XlsReader::Workbook::LoadGlobals() {
    RecordStream rs(stream.get(), size);
    Record rec;
    base::Error err;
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
    if (single) sheetOffsets.push_back(0);
    codepage.Open(biff >= 8 ? 1200 : 1252);

    std::vector<std::pair<int, std::string>> byteFormats;  // decoded once the code page is known
    int formatOrdinal = 0;
    uint64_t formatBytes = 0;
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
                    const size_t avail = (len - 5) / (wide ? 2 : 1);
                    uint32_t pending = 0;
                    if (wide)
                        AppendUtf16(code, d + 5, std::min<size_t>(cch, avail), pending);
                    else
                        AppendLatin1(code, d + 5, std::min<size_t>(cch, avail));
                    formatBytes += code.size();
                    if (code.size() > limits.formatCodeBytes || formatBytes > limits.formatBytes)
                        return base::Error(FormatsError(limits.formatBytes));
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
                    const size_t cch = std::min<size_t>(d[at], len - at - 1);
                    formatBytes += cch;
                    if (formatBytes > limits.formatBytes)
                        return base::Error(FormatsError(limits.formatBytes));
                    byteFormats.emplace_back(
                        id, std::string(reinterpret_cast<const char*>(d + at + 1), cch));
                }
                break;
            }
            case kXf:
                if (len >= 4) xfFormat.push_back(U16(d + 2));
                break;
            case kXf4:
            case kXf3:
                if (len >= 2) xfFormat.push_back(d[1]);
                break;
            case kXf2:
                if (len >= 3) xfFormat.push_back(d[2] & 0x3F);
                break;
            case kBoundSheet:
                // Worksheets only: chart sheets and macro modules have no rows.
                if (!single && len >= 6 && d[5] == 0) {
                    if (static_cast<int64_t>(sheetOffsets.size()) >= limits.sheets)
                        return base::Error(SheetCountError(limits.sheets));
                    sheetOffsets.push_back(U32(d));
                }
                break;
            case kSst:
                if (biff >= 8)
                    if (auto e = ReadSst(rs, rec)) return e;
                break;
            default:
                break;
        }
    }
    for (auto& [id, raw] : byteFormats) {
        const std::string code = ByteText(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        if (code.size() > limits.formatCodeBytes)
            return base::Error(FormatsError(limits.formatBytes));
        formats[id] = NumberFormat(code);
    }
    // Format ids that no FORMAT record defines are the built-in ones.
    for (int id = 0; id < 64; ++id)
        if (!formats.count(id)) formats[id] = NumberFormat(BuiltinNumberFormat(id));
    for (uint16_t id : xfFormat)
        if (!formats.count(id)) formats[id] = NumberFormat(BuiltinNumberFormat(id));
    sstBytes.shrink_to_fit();
    scans.resize(sheetOffsets.size());
    return {};
}

base::Error XlsReader::Workbook::ReadSst(RecordStream& rs, Record& rec) {
    ContinuedData in(rs, rec.data);
    uint8_t head[8];
    if (!in.Bytes(8, head)) return {};
    const uint32_t unique = U32(head + 4);
    sstEnds.reserve(std::min<uint32_t>(unique, 1u << 20));
    std::string s;
    for (uint32_t i = 0; i < unique && !in.AtEnd(); ++i) {
        uint8_t h[3];
        if (!in.Bytes(3, h)) break;
        const uint16_t cch = U16(h);
        const uint8_t flags = h[2];
        uint8_t n[4];
        uint16_t runs = 0;
        uint32_t ext = 0;
        if ((flags & 8) && in.Bytes(2, n)) runs = U16(n);
        if ((flags & 4) && in.Bytes(4, n)) ext = U32(n);
        if (auto e = CheckChars(cch)) return e;
        s.clear();
        if (!in.Chars(cch, flags & 1, s)) break;
        in.Skip(uint64_t{runs} * 4 + ext);
        if (sstBytes.size() + s.size() > limits.sharedStringBytes)
            return base::Error(SharedStringsError(limits.sharedStringBytes));
        sstBytes += s;
        sstEnds.push_back(static_cast<uint32_t>(sstBytes.size()));
    }
    return {};
}

const SheetScan& XlsReader::Workbook::Scan(int sheet) {
    auto& slot = scans[static_cast<size_t>(sheet)];
    if (slot) return *slot;
    SheetScan scan;
    RecordStream rs(stream.get(), size);
    rs.Seek(sheetOffsets[static_cast<size_t>(sheet)]);
    Record rec;
    base::Error err;
    if (rs.Read(rec, err) != RecordStream::Got::Record || !IsBof(rec.type)) {
        scan.error = err ? err : base::Error("sheet does not start with a BOF record");
    } else {
        int depth = 1;
        int64_t prev = -1;
        while (true) {
            const auto got = rs.Read(rec, err);
            if (got != RecordStream::Got::Record) {
                scan.error = got == RecordStream::Got::Error ? err : TruncatedError();
                break;
            }
            if (IsBof(rec.type)) {
                ++depth;
            } else if (rec.type == kEof) {
                if (--depth == 0) break;
            } else if (depth == 1 && IsValueCell(rec.type) && rec.data.size() >= 4) {
                const int64_t row = U16(rec.data.data());
                if (row < prev) scan.ordered = false;
                prev = row;
                scan.lastRow = std::max(scan.lastRow, row);
            }
        }
    }
    slot = std::move(scan);
    return *slot;
}

// ---- reading one sheet ----

class XlsReader::SheetCursor {
public:
    SheetCursor(Workbook& wb, int sheet)
        : wb_(wb),
          start_(wb.sheetOffsets[static_cast<size_t>(sheet)]),
          scan_(wb.Scan(sheet)),
          rs_(wb.stream.get(), wb.size) {}

    // The cells of row `r` (rows are asked for in increasing order). False past the last row
    // and after a failure, which is left in `err`.
    bool ReadRow(int64_t r, Row& out, base::Error& err) {
        if (failed_) {
            err = failed_;
            return false;
        }
        if (r > scan_.lastRow) {
            if (scan_.error) err = failed_ = scan_.error;
            return false;
        }
        std::vector<Cell> cells;
        base::Error e = scan_.ordered ? CollectInOrder(r, cells) : CollectFromWindow(r, cells);
        if (!e) e = Materialise(r, cells, out);
        if (e) {
            err = failed_ = e;
            return false;
        }
        return true;
    }

private:
    // Reads on from where the last row ended, up to the first cell of a later row.
    base::Error CollectInOrder(int64_t r, std::vector<Cell>& cells) {
        if (done_) return {};
        rs_.Seek(pos_ ? pos_ : start_);
        Record rec;
        base::Error err;
        if (!pos_) {  // the sheet's BOF
            if (rs_.Read(rec, err) != RecordStream::Got::Record)
                return err ? err : TruncatedError();
        }
        int depth = 1;
        bool awaiting = false;  // a formula's text result follows in a STRING record
        while (true) {
            const uint64_t at = rs_.Pos();
            const auto got = rs_.Read(rec, err);
            if (got != RecordStream::Got::Record)
                return got == RecordStream::Got::Error ? err : TruncatedError();
            if (IsBof(rec.type)) {
                ++depth;
                continue;
            }
            if (rec.type == kEof) {
                if (--depth == 0) {
                    done_ = true;
                    return {};
                }
                continue;
            }
            if (depth > 1) continue;
            if (IsValueCell(rec.type)) {
                if (rec.data.size() < 4) return base::Error("malformed cell record");
                const int64_t row = U16(rec.data.data());
                if (row > r) {
                    pos_ = at;
                    return {};
                }
                awaiting = false;
                if (row < r) continue;
                if (auto e = ParseCell(rec, cells, awaiting)) return e;
            } else if ((rec.type == kString || rec.type == kString2) && awaiting) {
                awaiting = false;
                if (auto e = ReadString(rec, cells.back().text)) return e;
            }
        }
    }

    // Sheets whose cells are not in row order are read through a window of rows gathered by
    // passes over the whole sheet, kept within a byte budget.
    base::Error CollectFromWindow(int64_t r, std::vector<Cell>& cells) {
        if (r < windowStart_ || r >= windowEnd_) {
            if (auto e = FillWindow(r)) return e;
        }
        auto it = window_.find(r);
        if (it != window_.end()) {
            cells = std::move(it->second);
            window_.erase(it);
        }
        return {};
    }

    base::Error FillWindow(int64_t r) {
        static constexpr int64_t kRows = 4096;
        const uint64_t budget = 4 * wb_.limits.rowBytes;
        window_.clear();
        windowStart_ = r;
        windowEnd_ = r + kRows;
        uint64_t bytes = 0;
        rs_.Seek(start_);
        Record rec;
        base::Error err;
        if (rs_.Read(rec, err) != RecordStream::Got::Record) return err ? err : TruncatedError();
        int depth = 1;
        bool awaiting = false;
        std::vector<Cell>* awaitingRow = nullptr;
        while (true) {
            const auto got = rs_.Read(rec, err);
            if (got != RecordStream::Got::Record)
                return got == RecordStream::Got::Error ? err : TruncatedError();
            if (IsBof(rec.type)) {
                ++depth;
                continue;
            }
            if (rec.type == kEof) {
                if (--depth == 0) return {};
                continue;
            }
            if (depth > 1) continue;
            if (IsValueCell(rec.type)) {
                awaiting = false;
                if (rec.data.size() < 4) return base::Error("malformed cell record");
                const int64_t row = U16(rec.data.data());
                if (row < windowStart_ || row >= windowEnd_) continue;
                auto& list = window_[row];
                const size_t before = list.size();
                if (auto e = ParseCell(rec, list, awaiting)) return e;
                for (size_t k = before; k < list.size(); ++k)
                    bytes += sizeof(Cell) + list[k].text.size();
                awaitingRow = awaiting ? &list : nullptr;
                // Over budget: give up the highest rows of the window, down to row r alone.
                while (bytes > budget) {
                    auto last = std::prev(window_.end());
                    if (last->first == r)
                        return base::Error(RowTooLongError(r + 1, wb_.limits.rowBytes));
                    for (const auto& c : last->second) bytes -= sizeof(Cell) + c.text.size();
                    if (awaitingRow == &last->second) awaiting = false, awaitingRow = nullptr;
                    windowEnd_ = last->first;
                    window_.erase(last);
                }
            } else if ((rec.type == kString || rec.type == kString2) && awaiting && awaitingRow) {
                awaiting = false;
                std::string& text = awaitingRow->back().text;
                if (auto e = ReadString(rec, text)) return e;
                bytes += text.size();
            }
        }
    }

    // Appends the cells of one value record; `awaiting` is set for a formula whose text
    // result follows in a STRING record.
    base::Error ParseCell(Record& rec, std::vector<Cell>& cells, bool& awaiting) {
        const uint8_t* d = rec.data.data();
        const size_t len = rec.data.size();
        const bool b2 = wb_.biff == 2;
        const size_t valueAt = b2 ? 7 : 6;  // after row, column and the XF index or attributes
        const auto malformed = [] { return base::Error("malformed cell record"); };
        if (len < valueAt) return malformed();
        Cell c;
        c.col = U16(d + 2);
        c.fmt = b2 ? static_cast<uint16_t>(d[5] & 0x3F) : wb_.FormatOfXf(U16(d + 4));
        const auto checkColumn = [&](int64_t col) -> base::Error {
            if (col >= wb_.limits.columns)
                return base::Error(ColumnNumberError(col + 1, wb_.limits.columns));
            return {};
        };
        if (auto e = checkColumn(c.col)) return e;
        switch (rec.type) {
            case kNumber:
            case kNumber2:
                if (len < valueAt + 8) return malformed();
                c.num = F64(d + valueAt);
                break;
            case kInteger2:
                if (len < valueAt + 2) return malformed();
                c.num = U16(d + valueAt);
                break;
            case kRk:
                if (len < 10) return malformed();
                c.num = RkValue(U32(d + 6));
                break;
            case kMulRk: {
                if (len < 6) return malformed();
                const size_t n = (len - 6) / 6;
                if (auto e = checkColumn(static_cast<int64_t>(c.col) + static_cast<int64_t>(n) - 1))
                    return e;
                for (size_t k = 0; k < n; ++k) {
                    Cell m;
                    m.col = static_cast<uint16_t>(c.col + k);
                    m.fmt = wb_.FormatOfXf(U16(d + 4 + 6 * k));
                    m.num = RkValue(U32(d + 6 + 6 * k));
                    cells.push_back(std::move(m));
                }
                return {};
            }
            case kLabel:
            case kLabel2:
            case kRString: {
                c.kind = Cell::Text;
                if (wb_.biff >= 8) {
                    if (len < 9) return malformed();
                    const uint16_t cch = U16(d + 6);
                    if (auto e = wb_.CheckChars(cch)) return e;
                    const bool wide = d[8] & 1;
                    const size_t avail = (len - 9) / (wide ? 2 : 1);
                    uint32_t pending = 0;
                    if (wide)
                        AppendUtf16(c.text, d + 9, std::min<size_t>(cch, avail), pending);
                    else
                        AppendLatin1(c.text, d + 9, std::min<size_t>(cch, avail));
                    if (pending) base::AppendRune(c.text, 0xFFFD);
                } else {
                    const size_t lenAt = valueAt;
                    const size_t lenBytes = b2 ? 1 : 2;
                    if (len < lenAt + lenBytes) return malformed();
                    const size_t cch = b2 ? d[lenAt] : U16(d + lenAt);
                    if (auto e = wb_.CheckChars(cch)) return e;
                    const size_t at = lenAt + lenBytes;
                    c.text = wb_.ByteText(d + at, std::min(cch, len - at));
                }
                break;
            }
            case kLabelSst:
                if (len < 10) return malformed();
                c.kind = Cell::Shared;
                c.sst = U32(d + 6);
                break;
            case kBoolErr:
            case kBoolErr2:
                if (len < valueAt + 2) return malformed();
                c.kind = d[valueAt + 1] ? Cell::Error : Cell::Bool;
                c.small = d[valueAt];
                break;
            case kFormula:
            case kFormula3:
            case kFormula4: {
                if (len < valueAt + 8) return malformed();
                const uint8_t* v = d + valueAt;
                if (v[6] == 0xFF && v[7] == 0xFF) {
                    switch (v[0]) {
                        case 0:  // text, in the STRING record that follows
                            c.kind = Cell::Text;
                            awaiting = true;
                            break;
                        case 1:
                            c.kind = Cell::Bool;
                            c.small = v[2];
                            break;
                        case 2:
                            c.kind = Cell::Error;
                            c.small = v[2];
                            break;
                        default:  // the empty text
                            c.kind = Cell::Text;
                            break;
                    }
                } else {
                    c.num = F64(v);
                }
                break;
            }
            default:
                return {};
        }
        cells.push_back(std::move(c));
        return {};
    }

    // The text of a STRING record (a formula's cached text result).
    base::Error ReadString(Record& rec, std::string& out) {
        const uint8_t* d = rec.data.data();
        const size_t len = rec.data.size();
        if (wb_.biff >= 8) {
            if (len < 3) return base::Error("malformed string record");
            const uint16_t cch = U16(d);
            if (auto e = wb_.CheckChars(cch)) return e;
            const bool wide = d[2] & 1;
            ContinuedData in(rs_, rec.data);
            in.Skip(3);
            in.Chars(cch, wide, out);
            return {};
        }
        const size_t lenBytes = wb_.biff == 2 ? 1 : 2;
        if (len < lenBytes) return base::Error("malformed string record");
        const size_t cch = lenBytes == 1 ? d[0] : U16(d);
        if (auto e = wb_.CheckChars(cch)) return e;
        out = wb_.ByteText(d + lenBytes, std::min(cch, len - lenBytes));
        return {};
    }

    base::Error Materialise(int64_t r, std::vector<Cell>& cells, Row& out) const {
        out.clear();
        if (cells.empty()) return {};
        std::stable_sort(cells.begin(), cells.end(),
                         [](const Cell& a, const Cell& b) { return a.col < b.col; });
        const uint16_t first = cells.front().col;
        out.resize(static_cast<size_t>(cells.back().col) - first + 1);
        uint64_t bytes = 0;
        for (const Cell& c : cells) {
            std::string text = wb_.CellText(c);
            bytes += text.size();
            if (bytes > wb_.limits.rowBytes)
                return base::Error(RowTooLongError(r + 1, wb_.limits.rowBytes));
            out[static_cast<size_t>(c.col - first)] = std::move(text);
        }
        return {};
    }

    Workbook& wb_;
    uint64_t start_;
    const SheetScan& scan_;
    RecordStream rs_;
    uint64_t pos_ = 0;  // next record of an in-order sheet; 0 before the first row
    bool done_ = false;
    base::Error failed_;
    std::map<int64_t, std::vector<Cell>> window_;
    int64_t windowStart_ = 0, windowEnd_ = 0;
};

// ---- the reader ----

base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path,
                                                      const WorkbookLimits& limits) {
    auto wb = std::make_shared<XlsReader::Workbook>();
    wb->limits = limits;
    if (auto err = wb->Open(path)) return err;
    std::unique_ptr<XlsReader> r(new XlsReader());
    r->wb_ = std::move(wb);
    return r;
}

base::Result<std::unique_ptr<XlsReader>> NewXlsReader(const std::string& path) {
    return NewXlsReader(path, WorkbookLimits{});
}

base::Result<std::unique_ptr<XlsReader>> NewXlsReader(uploads::File file, const std::string& path,
                                                      const WorkbookLimits& limits) {
    auto wb = std::make_shared<XlsReader::Workbook>();
    wb->limits = limits;
    if (auto err = wb->Open(std::move(file), path); !err.ok()) return err;
    std::unique_ptr<XlsReader> r(new XlsReader());
    r->wb_ = std::move(wb);
    return r;
}

XlsReader::~XlsReader() = default;

bool XlsReader::Load() {
    if (SheetId < 0 || SheetId >= static_cast<int>(wb_->sheetOffsets.size())) return false;
    if (!cursor_ || cursorSheet_ != SheetId) {
        cursor_ = std::make_unique<SheetCursor>(*wb_, SheetId);
        cursorSheet_ = SheetId;
    }
    return true;
}

bool XlsReader::Next(Row& row) {
    if (!Load()) return false;
    ++row_;
    base::Error err;
    if (!cursor_->ReadRow(row_, row, err)) {
        if (err && !readError_) {
            readError_ = err;
            base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
        }
        return false;
    }
    return true;
}

void XlsReader::Reset() {
    row_ = -1;
    cursor_.reset();
    readError_ = {};
}

std::vector<std::string> XlsReader::Sheets() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < wb_->sheetOffsets.size(); ++i)
        names.push_back(fmt::format("Sheet {}", i));
    return names;
}

int64_t XlsReader::Size() const {
    if (SheetId < 0 || SheetId >= static_cast<int>(wb_->sheetOffsets.size())) return 0;
    return wb_->Scan(SheetId).lastRow + 1;
}

Preview XlsReader::PreviewRows(int n) {
    Preview p;
    p.sheet_names = Sheets();
    for (int i = 0; i < static_cast<int>(wb_->sheetOffsets.size()); ++i) {
        auto& list = p.sheets[i];
        SheetCursor cursor(*wb_, i);
        Row row;
        base::Error err;
        for (int64_t r = 0; r < n && cursor.ReadRow(r, row, err); ++r) list.push_back(row);
        if (err) base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
    }
    return p;
}

}  // namespace sources
