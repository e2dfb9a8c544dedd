#pragma once
// The XLS reader's view of the BIFF format, shared by its two halves: the workbook globals
// (xls_workbook.cpp: the container, code page, formats, shared strings, sheet offsets) and the
// rows of one sheet (xls_reader.cpp). Record ids, little-endian fields, the record stream with
// its CONTINUE records, the cells, and the opened workbook. Used only inside src/sources.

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
#include "sources/xls_reader.h"

namespace sources {
namespace xls {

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

inline bool IsBof(uint16_t t) { return t == kBof || t == kBof4 || t == kBof3 || t == kBof2; }

// Records that hold a cell value; each starts with the row and the column.
inline bool IsValueCell(uint16_t t) {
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

inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline double F64(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// An RK number: a 30-bit integer or the top 30 bits of a double, optionally divided by 100.
inline double RkValue(uint32_t rk) {
    double v;
    if (rk & 2) {
        v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
    } else {
        const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return (rk & 1) ? v / 100 : v;
}

inline const char* ErrorText(uint8_t code) {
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
inline void AppendUtf16(std::string& out, const uint8_t* p, size_t chars, uint32_t& pendingHigh) {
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

inline void AppendLatin1(std::string& out, const uint8_t* p, size_t n) {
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

inline std::string TakeGError(GError*& err) {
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

inline const base::Error& TruncatedError() {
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
        if (pos < buf_start_ || pos + n > buf_start_ + buf_.size()) {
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
            buf_start_ = pos;
        }
        std::memcpy(out, buf_.data() + (pos - buf_start_), n);
        return true;
    }

    GsfInput* in_;
    uint64_t size_;
    uint64_t pos_ = 0;
    std::vector<uint8_t> buf_;
    uint64_t buf_start_ = 0;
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
    int64_t last_row = -1;  // of the last cell with a value
    bool ordered = true;    // cells come row after row
    base::Error error;      // what stopped the scan before the sheet's end
};

}  // namespace xls

// The opened workbook: what the globals hold, read once, and the scans of its sheets.
struct XlsReader::Workbook {
    xls::InputPtr file;
    xls::InfilePtr container;
    xls::InputPtr stream;
    uint64_t size = 0;
    int biff = 8;
    bool date1904 = false;
    xls::CodePage codepage;
    WorkbookLimits limits;

    std::string sst_bytes;            // every shared string, one after the other
    std::vector<uint32_t> sst_ends;   // end of each string in sst_bytes
    std::vector<uint16_t> xf_format;  // format id of each XF record
    std::map<int, NumberFormat> formats;
    std::vector<uint64_t> sheet_offsets;
    std::vector<std::optional<xls::SheetScan>> scans;

    std::string_view SharedString(uint32_t i) const {
        if (i >= sst_ends.size()) return {};
        const uint32_t start = i == 0 ? 0 : sst_ends[i - 1];
        return std::string_view(sst_bytes).substr(start, sst_ends[i] - start);
    }

    uint16_t FormatOfXf(uint16_t xf) const { return xf < xf_format.size() ? xf_format[xf] : 0; }

    std::string CellText(const xls::Cell& c) const {
        switch (c.kind) {
            case xls::Cell::Number: {
                auto it = formats.find(c.fmt);
                if (it == formats.end()) return FormatGeneral(c.num);
                return it->second.Format(c.num, date1904);
            }
            case xls::Cell::Shared:
                return std::string(SharedString(c.sst));
            case xls::Cell::Text:
                return c.text;
            case xls::Cell::Bool:
                return c.small ? "TRUE" : "FALSE";
            case xls::Cell::Error:
                return xls::ErrorText(c.small);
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
        if (chars > limits.cell_chars) return base::Error(CellTooLongError(limits.cell_chars));
        return {};
    }

    base::Error Open(const std::string& path);
    base::Error Open(uploads::File file, const std::string& path);
    // Reads the container of `file` (held from here on) and the workbook globals.
    base::Error Read();
    base::Error LoadGlobals();
    base::Error ReadSst(xls::RecordStream& rs, xls::Record& rec);
    const xls::SheetScan& Scan(int sheet);
};

}  // namespace sources
