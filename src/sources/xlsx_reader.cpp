/*
 * Streams the rows of XLSX sheets, with libzip for the archive and expat for the XML. Opening a
 * file builds a Workbook, whose Load reads the relationships, sheet list, shared strings and
 * styles up front. Entry hands out an archive entry's bytes within the limits, and XmlParser
 * pushes them into an XmlHandler that collects what it needs. SheetRows is such a handler, pausing
 * expat after each row so that a caller can pull rows one by one. The reader opens the sheet
 * chosen by SheetId on the first Next and keeps to it until Reset.
 */
#include "sources/xlsx_reader.h"

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include "base/log.h"
#include "base/utf8.h"
#include "sources/number_format.h"

namespace sources {
namespace {

// Bytes asked for per read. It has to fit an int, since that is what expat's buffer calls take.
constexpr size_t kChunk = 64 * 1024;

// "x:row" gives "row". The view points into `name` and lives no longer than it.
std::string_view LocalName(const char* name) {
    std::string_view n(name);
    const size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The value of attribute `local` (namespace prefix ignored), or nullptr.
const char* Attr(const char** attrs, std::string_view local) {
    // expat passes names and values in turn, ended by a null pointer. The first match wins.
    for (int i = 0; attrs[i]; i += 2)
        if (LocalName(attrs[i]) == local) return attrs[i + 1];
    return nullptr;
}

// SAX-style callbacks over expat. A handler may stop the parse with a failure of its own, or
// pause it (after a complete row) to be resumed later.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void Start(std::string_view name, const char** attrs) = 0;
    virtual void End(std::string_view name) = 0;
    virtual void Text(std::string_view text) = 0;

    // Keeps the first failure, since expat may still deliver a callback or two after being
    // stopped, and a later complaint would hide the cause. XML_FALSE makes the stop final.
    void Fail(base::Error err) {
        if (failure_.ok()) failure_ = std::move(err);
        if (parser_) XML_StopParser(parser_, XML_FALSE);
    }
    void Pause() {
        // XML_TRUE makes the stop resumable: the unread rest of the buffer stays in expat until
        // Resume.
        if (parser_) XML_StopParser(parser_, XML_TRUE);
    }
    const base::Error& failure() const { return failure_; }

private:
    friend class XmlParser;
    // Set and cleared by the XmlParser that drives this handler; null outside its lifetime, when
    // Fail just records the error.
    XML_Parser parser_ = nullptr;
    base::Error failure_;
};

// Ties one expat parser to one handler. The handler is held by reference and written to in the
// destructor, so it must outlive the parser.
class XmlParser {
public:
    enum class Status { Done, Paused, Failed };

    explicit XmlParser(XmlHandler& h) : parser_(XML_ParserCreate(nullptr)), h_(h) {
        h.parser_ = parser_;
        // The callbacks cast this pointer back from void*, so it has to be stored as exactly
        // XmlHandler*, not as a pointer to a derived type.
        XML_SetUserData(parser_, &h);
        XML_SetElementHandler(
            parser_,
            [](void* u, const XML_Char* name, const XML_Char** attrs) {
                static_cast<XmlHandler*>(u)->Start(LocalName(name), attrs);
            },
            [](void* u, const XML_Char* name) {
                static_cast<XmlHandler*>(u)->End(LocalName(name));
            });
        // expat may split one run of text over several calls, so handlers append to what they have
        // instead of replacing it.
        XML_SetCharacterDataHandler(parser_, [](void* u, const XML_Char* s, int len) {
            static_cast<XmlHandler*>(u)->Text(std::string_view(s, static_cast<size_t>(len)));
        });
    }
    ~XmlParser() {
        h_.parser_ = nullptr;
        XML_ParserFree(parser_);
    }
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    // A buffer of the parser's own to read the next `len` bytes into.
    char* Buffer(size_t len) {
        // Null when expat runs out of memory; callers check before reading into it.
        return static_cast<char*>(XML_GetBuffer(parser_, static_cast<int>(len)));
    }

    // Parses `len` bytes written into Buffer(); `last` at the end of the input.
    Status Parse(size_t len, bool last, base::Error& err) {
        return Check(XML_ParseBuffer(parser_, static_cast<int>(len), last ? 1 : 0), err);
    }
    // Goes on after a pause.
    Status Resume(base::Error& err) { return Check(XML_ResumeParser(parser_), err); }

private:
    Status Check(XML_Status st, base::Error& err) {
        // The handler's own failure is looked at first: a stopped parse also comes back as
        // XML_STATUS_ERROR, and expat's message would say only that parsing was aborted.
        if (!h_.failure().ok()) {
            err = h_.failure();
            return Status::Failed;
        }
        if (st == XML_STATUS_ERROR) {
            err = base::Error(fmt::format("XML syntax error on line {}: {}",
                                          XML_GetCurrentLineNumber(parser_),
                                          XML_ErrorString(XML_GetErrorCode(parser_))));
            return Status::Failed;
        }
        return st == XML_STATUS_SUSPENDED ? Status::Paused : Status::Done;
    }

    XML_Parser parser_;
    XmlHandler& h_;
};

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One archive entry read in order, held to the entry size and compression ratio bounds (on
// the sizes the archive declares, and again on the bytes that really come out).
class Entry {
public:
    static base::Result<std::unique_ptr<Entry>> Open(zip_t* zip, const std::string& name,
                                                     const WorkbookLimits& limits) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat(zip, name.c_str(), 0, &st) != 0)
            return base::Error(fmt::format("open {}: {}", name, zip_strerror(zip)));
        std::unique_ptr<Entry> e(new Entry(name, limits));
        // Must be set before the size check below, which divides by it.
        if (st.valid & ZIP_STAT_COMP_SIZE) e->compressed_ = st.comp_size;
        if (st.valid & ZIP_STAT_SIZE) {
            // An entry that declares too large a size is refused before any of it is decompressed.
            if (auto err = e->Check(st.size); !err.ok()) return err;
        }
        e->file_.reset(zip_fopen(zip, name.c_str(), 0));
        if (!e->file_) return base::Error(fmt::format("open {}: {}", name, zip_strerror(zip)));
        return e;
    }

    // Up to `len` bytes into `buf`; 0 at the end.
    base::Result<size_t> Read(char* buf, size_t len) {
        const zip_int64_t n = zip_fread(file_.get(), buf, len);
        if (n < 0)
            return base::Error(fmt::format("read {}: {}", name_, zip_file_strerror(file_.get())));
        read_ += static_cast<uint64_t>(n);
        // Checked against the running total after each read, because the declared size may be
        // absent or differ from what comes out.
        if (auto err = Check(read_); !err.ok()) return err;
        return static_cast<size_t>(n);
    }

private:
    Entry(std::string name, const WorkbookLimits& limits)
        : name_(std::move(name)), limits_(limits) {}

    // Applies both bounds to a size. Entries up to ratio_floor_bytes are exempt from the ratio, as
    // small repetitive XML compresses very well. The division drops the remainder: 1,000,000 bytes
    // from 3,000 count as 333. With no known compressed size the divisor is 1, which also avoids
    // dividing by zero.
    base::Error Check(uint64_t size) const {
        if (size > limits_.entry_bytes)
            return base::Error(EntrySizeError(name_, limits_.entry_bytes));
        if (size > limits_.ratio_floor_bytes &&
            size / std::max<uint64_t>(compressed_, 1) >= limits_.compression_ratio)
            return base::Error(CompressionRatioError(name_, limits_.compression_ratio));
        return {};
    }

    std::string name_;
    // A reference: the limits passed to Open must outlive the entry. For sheets they are the
    // Workbook's own copy.
    const WorkbookLimits& limits_;
    std::unique_ptr<zip_file_t, ZipFileCloser> file_;
    uint64_t compressed_ = 0;
    uint64_t read_ = 0;
};

// Parses a whole archive entry with `h`.
base::Error ParseEntry(zip_t* zip, const std::string& name, XmlHandler& h,
                       const WorkbookLimits& limits) {
    auto f = Entry::Open(zip, name, limits);
    if (!f.ok()) return f.error();
    XmlParser parser(h);
    // Reads until an empty chunk, which is still parsed, as the final one, so that expat can
    // report elements left open. The loop knows no pause, so a handler passed here must not call
    // Pause.
    while (true) {
        char* buf = parser.Buffer(kChunk);
        if (!buf) return base::Error("out of memory");
        auto n = (*f)->Read(buf, kChunk);
        if (!n.ok()) return n.error();
        base::Error err;
        if (parser.Parse(*n, *n == 0, err) == XmlParser::Status::Failed) return err;
        if (*n == 0) return {};
    }
}

// Characters (code points) of UTF-8 text.
uint64_t CharCount(std::string_view s) {
    uint64_t n = 0;
    // Counts the bytes that begin a character: a two-byte "é" adds 1.
    for (const char c : s) n += !base::IsContinuationByte(c);
    return n;
}

// The escape _xHHHH_ at s[i], as its code unit, or -1.
int EscapeAt(std::string_view s, size_t i) {
    // The length test comes first and keeps the indexing in range, also for an i at the very end
    // of s. "_x000D_" gives 13; the "x" must be lower case, while the digits may be of either
    // case.
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const char c = s[k];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= c - '0';
        else if (c >= 'a' && c <= 'f')
            v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v |= c - 'A' + 10;
        else
            return -1;
    }
    return v;
}

// Workbook texts may hold characters that XML cannot carry, written as _xHHHH_.
std::string Unescape(std::string s) {
    if (s.find("_x") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    // Reads from left to right and never looks again at what it has written. In "_x005F_x000D_"
    // the first seven characters become "_" and the rest is copied, which leaves the literal text
    // "_x000D_".
    for (size_t i = 0; i < s.size();) {
        int v = EscapeAt(s, i);
        if (v < 0) {
            out += s[i++];
            continue;
        }
        i += 7;
        uint32_t cp = static_cast<uint32_t>(v);
        if (cp >= 0xD800 && cp < 0xDC00) {
            // Characters beyond U+FFFF are written as two escapes. "_xD83D__xDE00_" gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600. Without a matching second half the first becomes
            // U+FFFD, and i stays put so that whatever follows is read by itself.
            const int low = EscapeAt(s, i);
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                i += 7;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        base::AppendRune(out, cp);
    }
    return out;
}

// The whole text must be a number: null, "" and "12a" give the fallback. A number too large for
// the type comes back as its largest or smallest value, which the callers' range checks then
// catch.
int64_t ParseInt(const char* s, int64_t fallback) {
    if (!s || !*s) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    return end && *end == '\0' ? v : fallback;
}

// Column index (from 0) of a cell reference such as "BC12", or -1 without letters. A reference
// of many letters gives a column past any bound.
int64_t ColumnOf(const char* ref) {
    if (!ref) return -1;
    int64_t col = 0;
    int letters = 0;
    for (const char* p = ref; *p; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        // Ten letters still fit an int64_t, so stopping here keeps the product below from
        // overflowing.
        if (++letters > 10) return std::numeric_limits<int64_t>::max();
        // Base 26 with digits from 1 to 26: "BC" is 2 * 26 + 3 = 55, which the return turns into
        // index 54.
        col = col * 26 + (c - 'A' + 1);
    }
    return letters == 0 ? -1 : col - 1;
}

// A boolean attribute as XML Schema spells it ("1", "true", with surrounding white space), and
// "on", which some writers use.
bool IsTrue(const char* v) {
    // A missing attribute is false, as is any other spelling, "yes" included.
    if (!v) return false;
    std::string s(v);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
    return s == "1" || s == "true" || s == "on";
}

// ---- workbook parts ----

struct WorkbookHandler : XmlHandler {
    std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
    bool date1904 = false;
    int depth = 0;  // of the element being read: 1 for <workbook>
    void Start(std::string_view name, const char** attrs) override {
        // Counted for every element, whatever its name, and undone in End; skipping one would
        // shift the depth test below.
        ++depth;
        if (name == "sheet") {
            const char* n = Attr(attrs, "name");
            // This finds r:id, whatever its prefix. The sheetId attribute does not match, because
            // the whole local name is compared.
            const char* id = Attr(attrs, "id");
            // A sheet lacking either attribute is still listed, so that the later ones keep their
            // numbers.
            sheets.emplace_back(n ? n : "", id ? id : "");
        } else if (name == "workbookPr" && depth == 2) {
            // Only the workbook's own properties: Excel writes an extension element of the
            // same local name (x15:workbookPr) inside <extLst>, which carries no date flag.
            date1904 = IsTrue(Attr(attrs, "date1904"));
        }
    }
    void End(std::string_view) override { --depth; }
    void Text(std::string_view) override {}
};

struct RelsHandler : XmlHandler {
    std::map<std::string, std::string> targets;  // id -> target
    std::string office_document;
    void Start(std::string_view name, const char** attrs) override {
        if (name != "Relationship") return;
        const char* id = Attr(attrs, "Id");
        const char* target = Attr(attrs, "Target");
        const char* type = Attr(attrs, "Type");
        if (!id || !target) return;
        // A repeated id replaces the earlier target.
        targets[id] = target;
        // Only the end of the type is compared, because the part before it differs between the
        // transitional and strict forms of the format.
        if (type && std::string_view(type).ends_with("/officeDocument")) office_document = target;
    }
    void End(std::string_view) override {}
    void Text(std::string_view) override {}
};

// Shared strings, kept one after the other in one text with their ends.
struct SharedStringsHandler : XmlHandler {
    explicit SharedStringsHandler(const WorkbookLimits& l) : limits(l) {}
    const WorkbookLimits& limits;
    std::string bytes;
    std::vector<uint64_t> ends;
    std::string current;
    // A count, so that text stays excluded until the outermost <rPh> closes.
    int phonetic = 0;  // inside <rPh>: reading aids, not part of the text
    bool in_t = false;
    void Start(std::string_view name, const char**) override {
        if (name == "si")
            current.clear();
        else if (name == "rPh")
            ++phonetic;
        else if (name == "t")
            in_t = phonetic == 0;
    }
    void End(std::string_view name) override {
        if (name == "si") {
            // Undone on the joined text of the whole item: an escape may be split between two Text
            // calls, and a rich text item has several <t> elements that read as one string.
            std::string s = Unescape(std::move(current));
            base::MakeValidUtf8(s);
            if (CharCount(s) > limits.cell_chars)
                return Fail(base::Error(CellTooLongError(limits.cell_chars)));
            if (bytes.size() + s.size() > limits.shared_string_bytes)
                return Fail(base::Error(SharedStringsError(limits.shared_string_bytes)));
            bytes += s;
            // Empty strings get an end too, since cells refer to strings by position.
            ends.push_back(bytes.size());
            current.clear();
        } else if (name == "rPh") {
            --phonetic;
        } else if (name == "t") {
            in_t = false;
        }
    }
    void Text(std::string_view text) override {
        if (!in_t) return;
        current.append(text);
        // Escapes take 7 bytes a character and UTF-8 up to 4: beyond that the cell is too long.
        if (current.size() > 7 * limits.cell_chars + 7)
            Fail(base::Error(CellTooLongError(limits.cell_chars)));
    }
};

struct StylesHandler : XmlHandler {
    explicit StylesHandler(const WorkbookLimits& l) : limits(l) {}
    const WorkbookLimits& limits;
    std::map<int64_t, std::string> custom_formats;
    uint64_t format_bytes = 0;
    std::vector<int64_t> xf_formats;  // cellXfs index -> numFmtId
    bool in_cell_xfs = false;
    void Start(std::string_view name, const char** attrs) override {
        if (name == "numFmt") {
            const char* code = Attr(attrs, "formatCode");
            const size_t len = code ? std::strlen(code) : 0;
            format_bytes += len;
            // Tested before the code is copied into the map. The total also counts codes whose id
            // repeats.
            if (len > limits.format_code_bytes || format_bytes > limits.format_bytes)
                return Fail(base::Error(FormatsError(limits.format_bytes)));
            custom_formats[ParseInt(Attr(attrs, "numFmtId"), -1)] = code ? code : "";
        } else if (name == "cellXfs") {
            in_cell_xfs = true;
        } else if (name == "xf" && in_cell_xfs) {
            // Cells index the <xf> elements of <cellXfs>. The same element name occurs in
            // <cellStyleXfs>, and counting those would shift every style.
            xf_formats.push_back(ParseInt(Attr(attrs, "numFmtId"), 0));
        }
    }
    void End(std::string_view name) override {
        if (name == "cellXfs") in_cell_xfs = false;
    }
    void Text(std::string_view) override {}
};

std::string ResolveTarget(const std::string& baseDir, const std::string& target) {
    // A leading slash means the archive's root, and entry names are stored without it.
    if (!target.empty() && target[0] == '/') return target.substr(1);
    std::string path = baseDir + target;
    // Collapse "dir/../" left by relative targets.
    size_t up;
    while ((up = path.find("/../")) != std::string::npos) {
        // Removes the directory before "/../" together with it: "xl/../custom/s.xml" has no
        // earlier slash, so the first 6 characters go and "custom/s.xml" is left. Each pass
        // shortens the path, so the loop ends.
        const size_t prev = path.rfind('/', up == 0 ? 0 : up - 1);
        path.erase(prev == std::string::npos ? 0 : prev + 1,
                   up + 4 - (prev == std::string::npos ? 0 : prev + 1));
    }
    return path;
}

}  // namespace

// ---- the opened workbook ----

struct XlsxReader::Workbook {
    // Owned by the Workbook and closed in its destructor. Open sheets read from it, so the
    // Workbook must outlive them.
    zip_t* zip = nullptr;
    WorkbookLimits limits;
    std::vector<std::string> sheet_names;
    std::vector<std::string> sheet_paths;
    std::string shared_bytes;              // every shared string, one after the other
    std::vector<uint64_t> shared_ends;     // end of each shared string in shared_bytes
    std::vector<NumberFormat> xf_formats;  // style index -> its number format (shared)
    std::vector<bool> xf_general;          // style index -> General
    bool date1904 = false;

    ~Workbook() {
        // Discard rather than close: nothing was changed, so there is nothing to write back.
        if (zip) zip_discard(zip);
    }

    size_t SharedCount() const { return shared_ends.size(); }
    // `i` must be below SharedCount(). With the ends 3, 3, 8, string 1 is empty and string 2 is
    // bytes 3 to 8. The view stays valid as long as shared_bytes is untouched.
    std::string_view Shared(size_t i) const {
        const uint64_t start = i == 0 ? 0 : shared_ends[i - 1];
        return std::string_view(shared_bytes).substr(start, shared_ends[i] - start);
    }

    bool IsGeneral(int64_t style) const {
        // A style number outside the table counts as General, in line with Format below, so a
        // workbook without styles still shows its numbers.
        return style < 0 || style >= static_cast<int64_t>(xf_general.size()) || xf_general[style];
    }
    std::string Format(double v, int64_t style) const {
        if (style < 0 || style >= static_cast<int64_t>(xf_formats.size())) return FormatGeneral(v);
        return xf_formats[style].Format(v, date1904);
    }

    // Fills the Workbook in order of dependence: the main part's path, its sheets and
    // relationships, then the parts those lead to. A failure can leave it half filled, and FromZip
    // then drops it.
    base::Error Load() {
        // The main part: named by the package relationships, xl/workbook.xml by convention.
        std::string workbookPath = "xl/workbook.xml";
        {
            RelsHandler rels;
            // Failing to read the package relationships is not an error here; the conventional
            // path is tried, and the parse of the main part reports a real problem.
            if (ParseEntry(zip, "_rels/.rels", rels, limits).ok() && !rels.office_document.empty())
                workbookPath = ResolveTarget("", rels.office_document);
        }
        const size_t slash = workbookPath.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : workbookPath.substr(0, slash + 1);
        // For "xl/workbook.xml" this is "xl/_rels/workbook.xml.rels". Without a slash, npos + 1
        // wraps to 0 and the whole name is used.
        const std::string relsPath = dir + "_rels/" + workbookPath.substr(slash + 1) + ".rels";

        WorkbookHandler wb;
        if (auto err = ParseEntry(zip, workbookPath, wb, limits); !err.ok()) return err;
        if (static_cast<int64_t>(wb.sheets.size()) > limits.sheets)
            return base::Error(SheetCountError(limits.sheets));
        RelsHandler rels;
        if (auto err = ParseEntry(zip, relsPath, rels, limits); !err.ok()) return err;
        date1904 = wb.date1904;
        for (auto& [name, id] : wb.sheets) {
            std::string n = Unescape(name);
            base::MakeValidUtf8(n);
            sheet_names.push_back(std::move(n));
            auto it = rels.targets.find(id);
            // A sheet whose relationship is missing gets an empty path instead of being left out,
            // which keeps sheet_names and sheet_paths parallel. OpenSheet turns the empty path
            // into an error.
            sheet_paths.push_back(it == rels.targets.end() ? "" : ResolveTarget(dir, it->second));
        }

        std::string stringsPath, stylesPath;
        for (const auto& [id, target] : rels.targets) {
            if (target.ends_with("sharedStrings.xml")) stringsPath = ResolveTarget(dir, target);
            if (target.ends_with("styles.xml")) stylesPath = ResolveTarget(dir, target);
        }
        if (stringsPath.empty()) stringsPath = dir + "sharedStrings.xml";
        if (stylesPath.empty()) stylesPath = dir + "styles.xml";
        // A workbook may lack shared strings or styles, so a missing part is passed over, while
        // one that is present but unreadable fails the load.
        if (zip_name_locate(zip, stringsPath.c_str(), 0) >= 0) {
            SharedStringsHandler ss(limits);
            if (auto err = ParseEntry(zip, stringsPath, ss, limits); !err.ok()) return err;
            shared_bytes = std::move(ss.bytes);
            shared_ends = std::move(ss.ends);
        }
        if (zip_name_locate(zip, stylesPath.c_str(), 0) >= 0) {
            StylesHandler st(limits);
            if (auto err = ParseEntry(zip, stylesPath, st, limits); !err.ok()) return err;
            // One parsed format per format id, shared by the styles that use it.
            std::map<int64_t, NumberFormat> parsed;
            for (int64_t id : st.xf_formats) {
                // Style ids 0, 14, 14, 0, 14 parse two formats and fill five entries. A format
                // defined in the file wins over the built-in one of the same id.
                auto [it, added] = parsed.try_emplace(id);
                if (added) {
                    auto custom = st.custom_formats.find(id);
                    it->second = NumberFormat(custom != st.custom_formats.end()
                                                  ? std::string_view(custom->second)
                                                  : BuiltinNumberFormat(static_cast<int>(id)));
                }
                xf_formats.push_back(it->second);
                xf_general.push_back(it->second.IsGeneral());
            }
        }
        return {};
    }
};

// ---- streaming rows of one sheet ----

// The sheet's XML is parsed up to the end of one row at a time, so only the current row is
// held, whatever a row refers to.
class XlsxReader::SheetRows final : XmlHandler {
public:
    // parser_ receives this object while members below it are still uninitialised. That works
    // because it stores only the base class pointer, and no callback runs before Next feeds it.
    SheetRows(const Workbook& wb, std::unique_ptr<Entry> entry)
        : wb_(wb), limits_(wb.limits), entry_(std::move(entry)), parser_(*this) {}

    // Advances to the next row: true with `out` set to the row, or to nothing for a row the
    // sheet does not hold; false at the end or on a failure (in `err`).
    bool Next(std::optional<Row>& out, base::Error& err) {
        // Runs until a row is ready or something failed. One chunk may hold many rows or just part
        // of one, so a call can read nothing, or several chunks.
        while (!ready_ && failed_.ok()) {
            if (done_) return false;
            base::Error e;
            XmlParser::Status st;
            // After a pause expat still holds the rest of the chunk and takes no new bytes until
            // it has been resumed.
            if (paused_) {
                st = parser_.Resume(e);
            } else {
                char* buf = parser_.Buffer(kChunk);
                if (!buf) {
                    e = base::Error("out of memory");
                    st = XmlParser::Status::Failed;
                } else if (auto n = entry_->Read(buf, kChunk); !n.ok()) {
                    e = n.error();
                    st = XmlParser::Status::Failed;
                } else {
                    // The empty read makes this the final parse. eof_ stays set if that parse
                    // pauses, so the resume that completes it can still set done_.
                    eof_ = *n == 0;
                    st = parser_.Parse(*n, eof_, e);
                }
            }
            paused_ = st == XmlParser::Status::Paused;
            if (st == XmlParser::Status::Failed) {
                failed_ = e;
                // A row completed just before the failure is dropped, so the caller sees the error
                // at once.
                ready_.reset();
            } else if (st == XmlParser::Status::Done && eof_) {
                done_ = true;
            }
        }
        // failed_ is never cleared, so each later call reports the same error.
        if (!failed_.ok()) {
            err = failed_;
            return false;
        }
        // If the sheet holds rows 1 and 4, the indexes are 0 and 3: after row 0, two calls return
        // an empty `out` while row 3 waits in ready_.
        if (ready_index_ > expected_) {  // a row the sheet does not hold
            ++expected_;
            out.reset();
            return true;
        }
        expected_ = ready_index_ + 1;
        out = std::move(ready_);
        // Moving out of an optional leaves it engaged, so without the reset the loop above would
        // take the emptied row for a new one.
        ready_.reset();
        return true;
    }

private:
    void Start(std::string_view name, const char** attrs) override {
        if (name == "row") {
            const int64_t r = ParseInt(Attr(attrs, "r"), -1);
            // A row without a usable number follows the previous one. last_row_ starts at -1, so
            // the first such row gets index 0.
            row_index_ = r >= 1 ? r - 1 : last_row_ + 1;
            if (row_index_ >= limits_.rows)
                return Fail(base::Error(RowNumberError(row_index_ + 1, limits_.rows)));
            row_.clear();
            row_bytes_ = 0;
            last_col_ = -1;
            in_row_ = true;
        } else if (name == "c" && in_row_) {
            int64_t col = ColumnOf(Attr(attrs, "r"));
            // A cell without a reference stands right after the previous cell, or in column 0 at
            // the start of a row.
            if (col < 0) col = last_col_ + 1;
            if (col >= limits_.columns)
                return Fail(base::Error(ColumnNumberError(
                    col == std::numeric_limits<int64_t>::max() ? col : col + 1, limits_.columns)));
            col_ = col;
            const char* t = Attr(attrs, "t");
            // A cell without a type is a number.
            type_ = t ? t : "n";
            style_ = ParseInt(Attr(attrs, "s"), 0);
            value_.clear();
            inline_text_.clear();
            // From here to the closing tag <v> and <is> count. Text elsewhere in the cell, such as
            // a formula in <f>, sets no flag and is ignored by Text.
            in_cell_ = true;
        } else if (in_cell_) {
            if (name == "v") {
                in_v_ = true;
            } else if (name == "is") {
                in_is_ = true;
            } else if (name == "rPh") {
                ++phonetic_;
            } else if (name == "t" && in_is_ && phonetic_ == 0) {
                in_t_ = true;
            }
        }
    }

    void End(std::string_view name) override {
        // Trailing empty cells are dropped, so a row of nothing but blank cells becomes an empty
        // row.
        if (name == "row") {
            if (!in_row_) return;
            while (!row_.empty() && row_.back().empty()) row_.pop_back();
            ready_ = std::move(row_);
            ready_index_ = row_index_;
            row_ = Row();
            last_row_ = row_index_;
            in_row_ = false;
            // Ends this round of parsing: Next sees the pause with ready_ set and returns. Without
            // it, later rows of the same chunk would overwrite the waiting one.
            Pause();
        } else if (name == "c" && in_cell_) {
            in_cell_ = false;
            std::string text = CellText();
            if (CharCount(text) > limits_.cell_chars)
                return Fail(base::Error(CellTooLongError(limits_.cell_chars)));
            // Counts the finished texts, so a row that repeats one long shared string in many
            // cells is still bounded, however short its XML is.
            row_bytes_ += text.size();
            if (row_bytes_ > limits_.row_bytes)
                return Fail(base::Error(RowTooLongError(row_index_ + 1, limits_.row_bytes)));
            // Columns that were skipped become empty strings: after A1, a cell D1 grows the row to
            // 4 entries. The test keeps a cell that stands further left from cutting the row
            // short.
            if (row_.size() <= static_cast<size_t>(col_)) row_.resize(col_ + 1);
            row_[col_] = std::move(text);
            last_col_ = col_;
        } else if (name == "v") {
            in_v_ = false;
        } else if (name == "is") {
            in_is_ = false;
        } else if (name == "rPh") {
            --phonetic_;
        } else if (name == "t") {
            in_t_ = false;
        }
    }

    void Text(std::string_view text) override {
        // Text outside <v> and an inline <t> is dropped, including the white space between
        // elements.
        std::string* into = in_v_ ? &value_ : in_t_ ? &inline_text_ : nullptr;
        if (!into) return;
        into->append(text);
        if (into->size() > 7 * limits_.cell_chars + 7)
            Fail(base::Error(CellTooLongError(limits_.cell_chars)));
    }

    // Turns the collected text into what the workbook shows. It may move value_ or inline_text_
    // away, so it is called once per cell, at its end.
    std::string CellText() {
        std::string text;
        if (type_ == "s") {
            const int64_t i = ParseInt(value_.c_str(), -1);
            // An index that is not a number or is out of range reads as an empty cell. The text
            // needs no further repair, as the shared strings were unescaped and made valid UTF-8
            // when they were loaded.
            if (i >= 0 && i < static_cast<int64_t>(wb_.SharedCount()))
                return std::string(wb_.Shared(static_cast<size_t>(i)));
            return {};
        } else if (type_ == "inlineStr") {
            text = Unescape(std::move(inline_text_));
        } else if (type_ == "b") {
            return value_ == "1" || value_ == "true" ? "TRUE" : "FALSE";
        } else if (type_ == "n") {
            if (value_.empty()) return {};
            // Plain integers under General read as written (the common case, kept fast).
            if (wb_.IsGeneral(style_) && value_.size() <= 15 &&
                value_.find_first_not_of("0123456789") == std::string::npos &&
                (value_.size() == 1 || value_[0] != '0'))
                return value_;
            char* end = nullptr;
            const double v = std::strtod(value_.c_str(), &end);
            // Content that does not parse as a number in full is shown as written.
            if (!end || *end != '\0') return value_;
            return wb_.Format(v, style_);
        } else if (type_ == "d" && !wb_.IsGeneral(style_)) {  // an ISO date under its format
            if (auto serial = SerialFromIsoDate(value_, wb_.date1904))
                return wb_.Format(*serial, style_);
            // A date that cannot be converted is shown as its text.
            text = std::move(value_);
        } else {  // str (formula text), e (error), d (ISO date under General)
            text = Unescape(std::move(value_));
        }
        base::MakeValidUtf8(text);
        return text;
    }

    // References, not owners: the Workbook has to outlive these rows.
    const Workbook& wb_;
    const WorkbookLimits& limits_;
    std::unique_ptr<Entry> entry_;
    XmlParser parser_;
    bool eof_ = false, paused_ = false, done_ = false;
    base::Error failed_;
    // Engaged while a finished row waits to be handed out, possibly over several calls when rows
    // are missing before it.
    std::optional<Row> ready_;
    int64_t ready_index_ = 0;
    // The index of the row that the coming call to Next should stand for.
    int64_t expected_ = 0;

    // Parse state.
    bool in_row_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
    int phonetic_ = 0;
    int64_t row_index_ = 0, last_row_ = -1, col_ = 0, last_col_ = -1, style_ = 0;
    uint64_t row_bytes_ = 0;
    std::string type_, value_, inline_text_;
    Row row_;
};

// ---- the reader ----

namespace {

// A sheet that is not there is no failure of reading (no rows); one whose part is missing or
// cannot be opened is.
base::Result<std::unique_ptr<XlsxReader::SheetRows>> OpenSheet(
    const std::shared_ptr<XlsxReader::Workbook>& wb, int sheet, bool& missing) {
    // Set before the first return, so the caller can rely on it whatever the result.
    missing = sheet < 0 || sheet >= static_cast<int>(wb->sheet_paths.size());
    if (missing) return base::Error(fmt::format("sheet {} does not exist", sheet));
    const std::string& path = wb->sheet_paths[sheet];
    if (path.empty()) return base::Error(fmt::format("sheet {} has no part", sheet));
    auto f = Entry::Open(wb->zip, path, wb->limits);
    if (!f.ok()) return f.error();
    // The rows keep a plain reference to *wb and no share in its ownership, so the caller has to
    // hold on to `wb` while it uses them.
    return std::make_unique<XlsxReader::SheetRows>(*wb, std::move(f).value());
}

}  // namespace

// Defined here, where SheetRows is a complete type, as destroying rows_ needs.
XlsxReader::~XlsxReader() = default;

base::Result<std::unique_ptr<XlsxReader>> XlsxReader::Open(const std::string& path,
                                                           std::string name) {
    return Open(path, std::move(name), WorkbookLimits{});
}

namespace {

// A failed open leaves no archive to ask, only a code, so the message is built from that. It must
// be copied before zip_error_fini frees it.
base::Error ZipOpenError(const std::string& path, int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = fmt::format("open {}: {}", path, zip_error_strerror(&err));
    zip_error_fini(&err);
    return base::Error(text);
}

}  // namespace

base::Result<std::unique_ptr<XlsxReader>> XlsxReader::Open(const std::string& path,
                                                           std::string name,
                                                           const WorkbookLimits& limits) {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!zip) return ZipOpenError(path, code);
    return FromZip(zip, std::move(name), limits);
}

base::Result<std::unique_ptr<XlsxReader>> XlsxReader::Open(uploads::File file,
                                                           const std::string& path,
                                                           std::string name,
                                                           const WorkbookLimits& limits) {
    int code = 0;
    zip_t* zip = zip_fdopen(file.fd(), ZIP_RDONLY, &code);
    if (!zip) return ZipOpenError(path, code);
    // Only a successful zip_fdopen takes the descriptor over, so Release has to wait until after
    // the check; earlier, a failure would leak it.
    file.Release();  // closed with the archive
    return FromZip(zip, std::move(name), limits);
}

base::Result<std::unique_ptr<XlsxReader>> XlsxReader::FromZip(zip_t* zip, std::string name,
                                                              const WorkbookLimits& limits) {
    auto wb = std::make_shared<Workbook>();
    // The Workbook owns the archive from here on, so a failing Load closes it by dropping `wb`.
    // The limits are copied because entries and handlers refer to them long after this call.
    wb->zip = zip;
    wb->limits = limits;
    if (auto err = wb->Load(); !err.ok()) return err;
    std::unique_ptr<XlsxReader> r(new XlsxReader());
    r->file_ = std::move(wb);
    r->Name = std::move(name);
    return r;
}

bool XlsxReader::Next(Row& row) {
    // After a failure there are no more rows until Reset.
    if (!read_error_.ok()) return false;
    // Opened on first use. Changing SheetId later has no effect until Reset drops rows_.
    if (!rows_) {
        bool missing = false;
        auto opened = OpenSheet(file_, SheetId, missing);
        if (!opened.ok()) {
            base::UtilLogger().Error(fmt::format("Reading failed: {}", opened.error().text()));
            // A sheet number out of range leaves no read error, so it looks like an empty sheet.
            // rows_ stays unset, and the next call tries to open again.
            if (!missing) read_error_ = opened.error();
            return false;
        }
        rows_ = std::move(opened).value();
    }
    base::Error err;
    if (!rows_->Next(columns_, err)) {
        // False without an error is the normal end of the sheet.
        if (!err.ok()) {
            read_error_ = err;
            base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
        }
        return false;
    }
    // An unset columns_ is a row the sheet skips, handed on as an empty one. The swap avoids
    // copying the cells; the caller's old ones land in columns_, which the next call replaces.
    if (columns_)
        row.swap(*columns_);
    else
        row.clear();
    return true;
}

void XlsxReader::Reset() {
    columns_.reset();
    // Closes the entry. It is read in one direction only, so going back means opening it again in
    // the next Next.
    rows_.reset();
    read_error_ = {};
}

std::vector<std::string> XlsxReader::Sheets() const { return file_->sheet_names; }

// Counts by reading the rows through Next, with no bound when n is -1, so rows the sheet skips
// count too. The reader's position is lost: the next row read is the first one again.
int64_t XlsxReader::Size(int64_t n) {
    Reset();
    int64_t count = 0;
    Row row;
    while ((n == -1 || count <= n) && Next(row)) ++count;
    Reset();
    return count;
}

// Opens each sheet for itself, so the position of Next is not disturbed.
Preview XlsxReader::PreviewRows(int n) {
    Preview p;
    p.sheet_names = file_->sheet_names;
    for (int i = 0; i < static_cast<int>(file_->sheet_paths.size()); ++i) {
        bool missing = false;
        auto opened = OpenSheet(file_, i, missing);
        if (!opened.ok()) {
            base::UtilLogger().Error(fmt::format("Reading failed: {}", opened.error().text()));
            // A sheet that cannot be opened is logged and left out; the others are still
            // previewed.
            continue;
        }
        auto& rows = p.sheets[i];
        std::optional<Row> row;
        base::Error err;
        // n counts rows by position, and the empty ones are not stored. With n = 3 and data in
        // rows 1 and 4, the preview holds one row.
        for (int k = 0; k < n && (*opened)->Next(row, err); ++k)
            if (row && !row->empty()) rows.push_back(std::move(*row));
        // Rows read before a failure stay in the preview.
        if (!err.ok()) base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
    }
    return p;
}

}  // namespace sources
