#include "sources/xlsx_reader.h"

#include <expat.h>
#include <fmt/format.h>
#include <zip.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <string_view>

#include "base/log.h"
#include "sources/number_format.h"
#include "sources/utf8.h"

namespace sources {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::string_view LocalName(const char* name) {
    std::string_view n(name);
    const size_t colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The value of attribute `local` (namespace prefix ignored), or nullptr.
const char* Attr(const char** attrs, std::string_view local) {
    for (int i = 0; attrs[i]; i += 2)
        if (LocalName(attrs[i]) == local) return attrs[i + 1];
    return nullptr;
}

// SAX-style callbacks over expat.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void Start(std::string_view name, const char** attrs) = 0;
    virtual void End(std::string_view name) = 0;
    virtual void Text(std::string_view text) = 0;
};

class XmlParser {
public:
    explicit XmlParser(XmlHandler& h) : parser_(XML_ParserCreate(nullptr)) {
        XML_SetUserData(parser_, &h);
        XML_SetElementHandler(
            parser_,
            [](void* u, const XML_Char* name, const XML_Char** attrs) {
                static_cast<XmlHandler*>(u)->Start(LocalName(name), attrs);
            },
            [](void* u, const XML_Char* name) {
                static_cast<XmlHandler*>(u)->End(LocalName(name));
            });
        XML_SetCharacterDataHandler(parser_, [](void* u, const XML_Char* s, int len) {
            static_cast<XmlHandler*>(u)->Text(std::string_view(s, static_cast<size_t>(len)));
        });
    }
    ~XmlParser() { XML_ParserFree(parser_); }
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    base::Error Feed(const char* data, size_t len, bool last) {
        if (XML_Parse(parser_, data, static_cast<int>(len), last ? 1 : 0) == XML_STATUS_ERROR)
            return base::Error(fmt::format("XML syntax error on line {}: {}",
                                           XML_GetCurrentLineNumber(parser_),
                                           XML_ErrorString(XML_GetErrorCode(parser_))));
        return {};
    }

private:
    XML_Parser parser_;
};

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

base::Result<ZipFile> OpenEntry(zip_t* zip, const std::string& name) {
    zip_file_t* f = zip_fopen(zip, name.c_str(), 0);
    if (!f) return base::Error(fmt::format("open {}: {}", name, zip_strerror(zip)));
    return ZipFile(f);
}

// Parses a whole archive entry with `h`.
base::Error ParseEntry(zip_t* zip, const std::string& name, XmlHandler& h) {
    auto f = OpenEntry(zip, name);
    if (!f.ok()) return f.error();
    XmlParser parser(h);
    std::vector<char> buf(kChunk);
    while (true) {
        const zip_int64_t n = zip_fread(f->get(), buf.data(), buf.size());
        if (n < 0)
            return base::Error(fmt::format("read {}: {}", name, zip_file_strerror(f->get())));
        if (auto err = parser.Feed(buf.data(), static_cast<size_t>(n), n == 0)) return err;
        if (n == 0) return {};
    }
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The escape _xHHHH_ at s[i], as its code unit, or -1.
int EscapeAt(std::string_view s, size_t i) {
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
    for (size_t i = 0; i < s.size();) {
        int v = EscapeAt(s, i);
        if (v < 0) {
            out += s[i++];
            continue;
        }
        i += 7;
        uint32_t cp = static_cast<uint32_t>(v);
        if (cp >= 0xD800 && cp < 0xDC00) {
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
        AppendUtf8(out, cp);
    }
    return out;
}

int64_t ParseInt(const char* s, int64_t fallback) {
    if (!s || !*s) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    return end && *end == '\0' ? v : fallback;
}

// Column index (from 0) of a cell reference such as "BC12", or -1.
int64_t ColumnOf(const char* ref) {
    if (!ref) return -1;
    int64_t col = 0;
    int letters = 0;
    for (const char* p = ref; *p; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        col = col * 26 + (c - 'A' + 1);
        if (++letters > 3) return -1;
    }
    return letters == 0 ? -1 : col - 1;
}

constexpr int64_t kMaxColumns = 16384;  // XFD, the last column a sheet can have

// ---- workbook parts ----

struct WorkbookHandler : XmlHandler {
    std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
    bool date1904 = false;
    void Start(std::string_view name, const char** attrs) override {
        if (name == "sheet") {
            const char* n = Attr(attrs, "name");
            const char* id = Attr(attrs, "id");
            sheets.emplace_back(n ? n : "", id ? id : "");
        } else if (name == "workbookPr") {
            const char* d = Attr(attrs, "date1904");
            date1904 = d && (std::string_view(d) == "1" || std::string_view(d) == "true");
        }
    }
    void End(std::string_view) override {}
    void Text(std::string_view) override {}
};

struct RelsHandler : XmlHandler {
    std::map<std::string, std::string> targets;  // id -> target
    std::string officeDocument;
    void Start(std::string_view name, const char** attrs) override {
        if (name != "Relationship") return;
        const char* id = Attr(attrs, "Id");
        const char* target = Attr(attrs, "Target");
        const char* type = Attr(attrs, "Type");
        if (!id || !target) return;
        targets[id] = target;
        if (type && std::string_view(type).ends_with("/officeDocument")) officeDocument = target;
    }
    void End(std::string_view) override {}
    void Text(std::string_view) override {}
};

struct SharedStringsHandler : XmlHandler {
    std::vector<std::string> strings;
    std::string current;
    int phonetic = 0;  // inside <rPh>: reading aids, not part of the text
    bool inT = false;
    void Start(std::string_view name, const char**) override {
        if (name == "si")
            current.clear();
        else if (name == "rPh")
            ++phonetic;
        else if (name == "t")
            inT = phonetic == 0;
    }
    void End(std::string_view name) override {
        if (name == "si") {
            std::string s = Unescape(std::move(current));
            MakeValidUtf8(s);
            strings.push_back(std::move(s));
            current.clear();
        } else if (name == "rPh") {
            --phonetic;
        } else if (name == "t") {
            inT = false;
        }
    }
    void Text(std::string_view text) override {
        if (inT) current.append(text);
    }
};

struct StylesHandler : XmlHandler {
    std::map<int64_t, std::string> customFormats;
    std::vector<int64_t> xfFormats;  // cellXfs index -> numFmtId
    bool inCellXfs = false;
    void Start(std::string_view name, const char** attrs) override {
        if (name == "numFmt") {
            const char* code = Attr(attrs, "formatCode");
            customFormats[ParseInt(Attr(attrs, "numFmtId"), -1)] = code ? code : "";
        } else if (name == "cellXfs") {
            inCellXfs = true;
        } else if (name == "xf" && inCellXfs) {
            xfFormats.push_back(ParseInt(Attr(attrs, "numFmtId"), 0));
        }
    }
    void End(std::string_view name) override {
        if (name == "cellXfs") inCellXfs = false;
    }
    void Text(std::string_view) override {}
};

std::string ResolveTarget(const std::string& baseDir, const std::string& target) {
    if (!target.empty() && target[0] == '/') return target.substr(1);
    std::string path = baseDir + target;
    // Collapse "dir/../" left by relative targets.
    size_t up;
    while ((up = path.find("/../")) != std::string::npos) {
        const size_t prev = path.rfind('/', up == 0 ? 0 : up - 1);
        path.erase(prev == std::string::npos ? 0 : prev + 1,
                   up + 4 - (prev == std::string::npos ? 0 : prev + 1));
    }
    return path;
}

}  // namespace

// ---- the opened workbook ----

struct XlsxReader::Workbook {
    zip_t* zip = nullptr;
    std::vector<std::string> sheetNames;
    std::vector<std::string> sheetPaths;
    std::vector<std::string> sharedStrings;
    std::vector<std::string> xfFormatCodes;  // style index -> format code
    bool date1904 = false;

    ~Workbook() {
        if (zip) zip_discard(zip);
    }

    const std::string& FormatOf(int64_t style) const {
        static const std::string general = "General";
        if (style < 0 || style >= static_cast<int64_t>(xfFormatCodes.size())) return general;
        return xfFormatCodes[style];
    }

    base::Error Load() {
        // The main part: named by the package relationships, xl/workbook.xml by convention.
        std::string workbookPath = "xl/workbook.xml";
        {
            RelsHandler rels;
            if (!ParseEntry(zip, "_rels/.rels", rels) && !rels.officeDocument.empty())
                workbookPath = ResolveTarget("", rels.officeDocument);
        }
        const size_t slash = workbookPath.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : workbookPath.substr(0, slash + 1);
        const std::string relsPath = dir + "_rels/" + workbookPath.substr(slash + 1) + ".rels";

        WorkbookHandler wb;
        if (auto err = ParseEntry(zip, workbookPath, wb)) return err;
        RelsHandler rels;
        if (auto err = ParseEntry(zip, relsPath, rels)) return err;
        date1904 = wb.date1904;
        for (auto& [name, id] : wb.sheets) {
            std::string n = Unescape(name);
            MakeValidUtf8(n);
            sheetNames.push_back(std::move(n));
            auto it = rels.targets.find(id);
            sheetPaths.push_back(it == rels.targets.end() ? "" : ResolveTarget(dir, it->second));
        }

        std::string stringsPath, stylesPath;
        for (const auto& [id, target] : rels.targets) {
            if (target.ends_with("sharedStrings.xml")) stringsPath = ResolveTarget(dir, target);
            if (target.ends_with("styles.xml")) stylesPath = ResolveTarget(dir, target);
        }
        if (stringsPath.empty()) stringsPath = dir + "sharedStrings.xml";
        if (stylesPath.empty()) stylesPath = dir + "styles.xml";
        if (zip_name_locate(zip, stringsPath.c_str(), 0) >= 0) {
            SharedStringsHandler ss;
            if (auto err = ParseEntry(zip, stringsPath, ss)) return err;
            sharedStrings = std::move(ss.strings);
        }
        if (zip_name_locate(zip, stylesPath.c_str(), 0) >= 0) {
            StylesHandler st;
            if (auto err = ParseEntry(zip, stylesPath, st)) return err;
            for (int64_t id : st.xfFormats) {
                auto it = st.customFormats.find(id);
                xfFormatCodes.push_back(
                    it != st.customFormats.end()
                        ? it->second
                        : std::string(BuiltinNumberFormat(static_cast<int>(id))));
            }
        }
        return {};
    }
};

// ---- streaming rows of one sheet ----

class XlsxReader::SheetRows final : XmlHandler {
public:
    SheetRows(const Workbook& wb, ZipFile file) : wb_(wb), file_(std::move(file)), parser_(*this) {}

    // Advances to the next row: true with `out` set to the row, or to nothing for a row the
    // sheet does not hold; false at the end or on a failure (in `err`).
    bool Next(std::optional<Row>& out, base::Error& err) {
        while (ready_.empty() && !eof_) {
            if (auto e = Fill()) {
                err = e;
                eof_ = true;
                ready_.clear();
                return false;
            }
        }
        if (ready_.empty()) return false;
        auto& front = ready_.front();
        if (front.first > expected_) {
            ++expected_;
            out.reset();
            return true;
        }
        expected_ = front.first + 1;
        out = std::move(front.second);
        ready_.pop_front();
        return true;
    }

private:
    base::Error Fill() {
        char buf[kChunk];
        const zip_int64_t n = zip_fread(file_.get(), buf, sizeof buf);
        if (n < 0)
            return base::Error(fmt::format("read sheet: {}", zip_file_strerror(file_.get())));
        if (n == 0) eof_ = true;
        return parser_.Feed(buf, static_cast<size_t>(n), n == 0);
    }

    void Start(std::string_view name, const char** attrs) override {
        if (name == "row") {
            const int64_t r = ParseInt(Attr(attrs, "r"), -1);
            rowIndex_ = r >= 1 ? r - 1 : lastRow_ + 1;
            row_.clear();
            lastCol_ = -1;
            inRow_ = true;
        } else if (name == "c" && inRow_) {
            const char* ref = Attr(attrs, "r");
            int64_t col = ColumnOf(ref);
            if (col < 0) col = lastCol_ + 1;
            col_ = std::min(col, kMaxColumns - 1);
            const char* t = Attr(attrs, "t");
            type_ = t ? t : "n";
            style_ = ParseInt(Attr(attrs, "s"), 0);
            value_.clear();
            inlineText_.clear();
            inCell_ = true;
        } else if (inCell_) {
            if (name == "v") {
                inV_ = true;
            } else if (name == "is") {
                inIs_ = true;
            } else if (name == "rPh") {
                ++phonetic_;
            } else if (name == "t" && inIs_ && phonetic_ == 0) {
                inT_ = true;
            }
        }
    }

    void End(std::string_view name) override {
        if (name == "row") {
            while (!row_.empty() && row_.back().empty()) row_.pop_back();
            ready_.emplace_back(rowIndex_, std::move(row_));
            row_ = Row();
            lastRow_ = rowIndex_;
            inRow_ = false;
        } else if (name == "c" && inCell_) {
            inCell_ = false;
            if (row_.size() <= static_cast<size_t>(col_)) row_.resize(col_ + 1);
            row_[col_] = CellText();
            lastCol_ = col_;
        } else if (name == "v") {
            inV_ = false;
        } else if (name == "is") {
            inIs_ = false;
        } else if (name == "rPh") {
            --phonetic_;
        } else if (name == "t") {
            inT_ = false;
        }
    }

    void Text(std::string_view text) override {
        if (inV_)
            value_.append(text);
        else if (inT_)
            inlineText_.append(text);
    }

    std::string CellText() {
        std::string text;
        if (type_ == "s") {
            const int64_t i = ParseInt(value_.c_str(), -1);
            if (i >= 0 && i < static_cast<int64_t>(wb_.sharedStrings.size()))
                return wb_.sharedStrings[i];
            return {};
        } else if (type_ == "inlineStr") {
            text = Unescape(std::move(inlineText_));
        } else if (type_ == "b") {
            return value_ == "1" || value_ == "true" ? "TRUE" : "FALSE";
        } else if (type_ == "n") {
            if (value_.empty()) return {};
            const std::string& code = wb_.FormatOf(style_);
            // Plain integers under General read as written (the common case, kept fast).
            if (code == "General" && value_.size() <= 15 &&
                value_.find_first_not_of("0123456789") == std::string::npos &&
                (value_.size() == 1 || value_[0] != '0'))
                return value_;
            char* end = nullptr;
            const double v = std::strtod(value_.c_str(), &end);
            if (!end || *end != '\0') return value_;
            return FormatNumber(v, code, wb_.date1904);
        } else {  // str (formula text), e (error), d (ISO date)
            text = Unescape(std::move(value_));
        }
        MakeValidUtf8(text);
        return text;
    }

    const Workbook& wb_;
    ZipFile file_;
    XmlParser parser_;
    bool eof_ = false;
    std::deque<std::pair<int64_t, Row>> ready_;
    int64_t expected_ = 0;

    // Parse state.
    bool inRow_ = false, inCell_ = false, inV_ = false, inIs_ = false, inT_ = false;
    int phonetic_ = 0;
    int64_t rowIndex_ = 0, lastRow_ = -1, col_ = 0, lastCol_ = -1, style_ = 0;
    std::string type_, value_, inlineText_;
    Row row_;
};

// ---- the reader ----

namespace {

base::Result<std::unique_ptr<XlsxReader::SheetRows>> OpenSheet(
    const std::shared_ptr<XlsxReader::Workbook>& wb, int sheet) {
    if (sheet < 0 || sheet >= static_cast<int>(wb->sheetPaths.size()))
        return base::Error(fmt::format("sheet {} does not exist", sheet));
    const std::string& path = wb->sheetPaths[sheet];
    if (path.empty()) return base::Error(fmt::format("sheet {} has no part", sheet));
    auto f = OpenEntry(wb->zip, path);
    if (!f.ok()) return f.error();
    return std::make_unique<XlsxReader::SheetRows>(*wb, std::move(f).value());
}

}  // namespace

XlsxReader::~XlsxReader() = default;

base::Result<std::unique_ptr<XlsxReader>> XlsxReader::Open(const std::string& path,
                                                           std::string name) {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!zip) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string text = fmt::format("open {}: {}", path, zip_error_strerror(&err));
        zip_error_fini(&err);
        return base::Error(text);
    }
    auto wb = std::make_shared<Workbook>();
    wb->zip = zip;
    if (auto err = wb->Load()) return err;
    std::unique_ptr<XlsxReader> r(new XlsxReader());
    r->file_ = std::move(wb);
    r->Name = std::move(name);
    return r;
}

base::Result<Row> XlsxReader::Line() {
    if (!columns_) return base::Error(kEmptyLine);
    return *columns_;
}

bool XlsxReader::Next() {
    if (!rows_) {
        auto opened = OpenSheet(file_, SheetId);
        if (!opened.ok()) {
            base::UtilLogger().Error(fmt::format("Reading failed: {}", opened.error().text()));
            columns_.reset();
            return false;
        }
        rows_ = std::move(opened).value();
    }
    base::Error err;
    if (!rows_->Next(columns_, err)) {
        columns_.reset();
        if (err) base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
        return false;
    }
    return true;
}

void XlsxReader::Reset() {
    columns_.reset();
    rows_.reset();
    auto opened = OpenSheet(file_, SheetId);
    if (opened.ok()) rows_ = std::move(opened).value();
}

std::vector<std::string> XlsxReader::Sheets() { return file_->sheetNames; }

int64_t XlsxReader::Size(int64_t n) {
    Reset();
    int64_t count = 0;
    while ((n == -1 || count <= n) && Next()) ++count;
    Reset();
    return count;
}

SPreview XlsxReader::Preview(int n) {
    SPreview p;
    p.sheetNames = file_->sheetNames;
    for (int i = 0; i < static_cast<int>(file_->sheetPaths.size()); ++i) {
        auto opened = OpenSheet(file_, i);
        if (!opened.ok()) {
            base::UtilLogger().Error(fmt::format("Reading failed: {}", opened.error().text()));
            continue;
        }
        auto& rows = p.sheets[i];
        std::optional<Row> row;
        base::Error err;
        for (int k = 0; k < n && (*opened)->Next(row, err); ++k)
            if (row && !row->empty()) rows.push_back(std::move(*row));
        if (err) base::UtilLogger().Error(fmt::format("Reading failed: {}", err.text()));
    }
    return p;
}

}  // namespace sources
