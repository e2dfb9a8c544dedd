/*
 * Converts UTF-8 text to and from three SMS alphabets and measures how much of a text fits into a
 * number of octets. SelectEncoding picks an alphabet by asking CanRepresent; SplitSegments then
 * cuts the text by calling SliceBytes repeatedly, and MessageSegments counts the resulting parts.
 * Encode and SliceBytes are separate walks over the same characters, so a change to what a
 * character costs in one must be matched in the other. The encoding objects carry no changing
 * state and are shared by all callers.
 */
#include "text/sms_alphabet.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace text {

// GSM 03.38 default alphabet, with the control character ESC itself at 0x1B.
const std::array<char32_t, 128> kGsm7BasicTable = {
    U'@',      U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',  // 0x00
    U'\u00F2', U'\u00C7', U'\n',     U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5',  // 0x08
    U'\u0394', U'_',      U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',  // 0x10
    U'\u03A3', U'\u0398', U'\u039E', 0x1B,      U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',  // 0x18
    U' ',      U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',      // 0x20
    U'(',      U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',       // 0x28
    U'0',      U'1',      U'2',      U'3',      U'4',      U'5',      U'6',      U'7',       // 0x30
    U'8',      U'9',      U':',      U';',      U'<',      U'=',      U'>',      U'?',       // 0x38
    U'\u00A1', U'A',      U'B',      U'C',      U'D',      U'E',      U'F',      U'G',       // 0x40
    U'H',      U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',       // 0x48
    U'P',      U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',       // 0x50
    U'X',      U'Y',      U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',  // 0x58
    U'\u00BF', U'a',      U'b',      U'c',      U'd',      U'e',      U'f',      U'g',       // 0x60
    U'h',      U'i',      U'j',      U'k',      U'l',      U'm',      U'n',      U'o',       // 0x68
    U'p',      U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',       // 0x70
    U'x',      U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',  // 0x78
};

// GSM 03.38 extension table: the ten characters reached through ESC.
const std::array<char32_t, 128> kGsm7ExtensionTable = [] {
    std::array<char32_t, 128> t{};
    t[0x0A] = 0x0C;  // form feed
    t[0x14] = U'^';
    t[0x28] = U'{';
    t[0x29] = U'}';
    t[0x2F] = U'\\';
    t[0x3C] = U'[';
    t[0x3D] = U'~';
    t[0x3E] = U']';
    t[0x40] = U'|';
    t[0x65] = 0x20AC;  // euro sign
    return t;
}();

namespace {

// Reverse maps for the characters below U+0400 (all but the euro sign): septet or -1.
struct Gsm7Reverse {
    // Septets run from 0 to 127, so int8_t leaves room for -1 as the mark for no entry. Septet 0
    // is a real value ('@'), which is why the lookups test for >= 0. Covering the euro sign at
    // 0x20AC would take arrays more than eight times as long.
    std::array<int8_t, 0x400> basic;
    std::array<int8_t, 0x400> shift;
    Gsm7Reverse() {
        basic.fill(-1);
        shift.fill(-1);
        for (int i = 0; i < 128; ++i) {
            if (kGsm7BasicTable[i] < 0x400) basic[kGsm7BasicTable[i]] = static_cast<int8_t>(i);
            char32_t ext = kGsm7ExtensionTable[i];
            // Skipping the zero slots keeps shift[0] at -1, so U+0000 does not count as an
            // extension character.
            if (ext != 0 && ext < 0x400) shift[ext] = static_cast<int8_t>(i);
        }
    }
};

// The maps are filled once, on the first call, and only read afterwards.
const Gsm7Reverse& Reverse() {
    static const Gsm7Reverse r;
    return r;
}

constexpr char32_t kEuro = 0x20AC;
constexpr int kEuroPosition = 0x65;

// The range check must come before the lookup, since the arrays end at 0x3FF.
inline int BasicSeptet(const Gsm7Reverse& r, char32_t c) { return c < 0x400 ? r.basic[c] : -1; }
inline int ShiftSeptet(const Gsm7Reverse& r, char32_t c) {
    if (c < 0x400) return r.shift[c];
    return c == kEuro ? kEuroPosition : -1;
}

// Holds the code and name common to the encodings. CanRepresent says yes to any text unless a
// subclass overrides it, so in a SelectEncoding list such an encoding hides whatever follows it.
class BaseEncoding : public IEncoding {
public:
    BaseEncoding(int code, std::string name) : code_(code), name_(std::move(name)) {}
    bool CanRepresent(std::string_view) const override { return true; }
    int Code() const override { return code_; }
    const std::string& Name() const override { return name_; }

private:
    int code_;
    std::string name_;
};

class Gsm7Encoding final : public BaseEncoding {
public:
    Gsm7Encoding() : BaseEncoding(0, "gsm7") {}

    // Uses the same two lookups as Encode, so a text accepted here is one that Encode can convert.
    bool CanRepresent(std::string_view text) const override {
        const auto& r = Reverse();
        for (size_t i = 0; i < text.size();) {
            const auto b = static_cast<uint8_t>(text[i]);
            if (b < 0x80) {  // fast path: ASCII
                // An ASCII byte is its own code point and can index the maps without decoding. Not
                // all of ASCII is in the alphabet: the backtick (0x60) is in neither table and
                // gives false.
                if (r.basic[b] < 0 && r.shift[b] < 0) return false;
                ++i;
                continue;
            }
            char32_t c = base::DecodeRune(text, i);
            if (BasicSeptet(r, c) < 0 && ShiftSeptet(r, c) < 0) return false;
        }
        return true;
    }

    // Writes one septet per byte, not packed into 7 bits. "a{" becomes 61 1B 28, three bytes,
    // because '{' needs the escape. The output can therefore be longer than the octet count that
    // SliceBytes works with.
    base::Result<std::string> Encode(std::string_view text) const override {
        const auto& r = Reverse();
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            char32_t c = base::DecodeRune(text, i);
            if (int s = BasicSeptet(r, c); s >= 0) {
                out.push_back(static_cast<char>(s));
            } else if (int e = ShiftSeptet(r, c); e >= 0) {
                out.push_back(0x1B);
                out.push_back(static_cast<char>(e));
            } else {
                // The message shows the code point as a decimal number. Nothing of the partial
                // output is returned.
                return base::Error(
                    fmt::format("invalid gsm7 character: {}", static_cast<uint32_t>(c)));
            }
        }
        return out;
    }

    base::Result<std::string> Decode(std::string_view bytes) const override {
        std::string out;
        out.reserve(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            const auto b = static_cast<uint8_t>(bytes[i]);
            // Septets have the top bit clear, so a larger byte cannot index the 128-entry table.
            if (b > 0x7F) return base::Error(fmt::format("invalid gsm7 byte: {:x}", b));
            if (b == 0x1B && i + 1 < bytes.size()) {
                const auto e = static_cast<uint8_t>(bytes[++i]);
                // A second byte of 0x80 or more is mapped to 0 like an empty slot, which keeps the
                // lookup in range and sends both cases to the same error. 1B 65 gives the euro
                // sign.
                char32_t c = e < 0x80 ? kGsm7ExtensionTable[e] : 0;
                if (c == 0) return base::Error(fmt::format("invalid escaped gsm7 byte: {:x}", e));
                base::AppendRune(out, c);
            } else {
                // A trailing ESC has nothing to escape: it is the ESC character itself, which
                // is also what encoding that character produces.
                base::AppendRune(out, kGsm7BasicTable[b]);
            }
        }
        return out;
    }

    // Counts bits as if the septets were packed: 140 octets are 1120 bits, or 160 basic
    // characters, and 134 octets are 1072 bits, or 153 of them. A zero or negative octet count
    // yields an empty head.
    std::pair<std::string_view, std::string_view> SliceBytes(std::string_view text,
                                                             int octets) const override {
        const auto& r = Reverse();
        const int64_t budget = int64_t{8} * octets;
        int64_t used = 0;
        for (size_t i = 0; i < text.size();) {
            size_t next = i;
            // Decoding advances a copy of the position, so i still marks the start of this
            // character if the cut falls here.
            char32_t c = base::DecodeRune(text, next);
            // An extension character costs two septets and is charged in one step, so its escape
            // is never parted from it. A character in neither table is charged 7 bits; slicing
            // does not report it.
            const int cost = BasicSeptet(r, c) < 0 && ShiftSeptet(r, c) >= 0 ? 14 : 7;
            if (used + cost > budget) return {text.substr(0, i), text.substr(i)};
            used += cost;
            i = next;
        }
        return {text, std::string_view()};
    }
};

// Writes big-endian 16-bit units and uses surrogate pairs for characters above U+FFFF, so it can
// carry text beyond plain UCS-2.
class Ucs2Encoding final : public BaseEncoding {
public:
    Ucs2Encoding() : BaseEncoding(8, "ucs2") {}

    base::Result<std::string> Encode(std::string_view text) const override {
        std::string out;
        // Two bytes per input byte is the upper bound, reached by ASCII; longer UTF-8 sequences
        // need no more than their share.
        out.reserve(text.size() * 2);
        auto unit = [&out](uint32_t u) {
            out.push_back(static_cast<char>(u >> 8));
            out.push_back(static_cast<char>(u & 0xFF));
        };
        for (size_t i = 0; i < text.size();) {
            char32_t c = base::DecodeRune(text, i);
            if (c >= 0x10000) {
                // U+1F600 leaves 0xF600 here. Its top ten bits, 0x3D, give D83D and its low ten
                // bits, 0x200, give DE00.
                c -= 0x10000;
                unit(0xD800 + (c >> 10));
                unit(0xDC00 + (c & 0x3FF));
            } else {
                unit(c);
            }
        }
        return out;
    }

    base::Result<std::string> Decode(std::string_view bytes) const override {
        std::string out;
        // A 16-bit unit takes at most three bytes in UTF-8, hence three bytes for every two.
        out.reserve(bytes.size() * 3 / 2);
        size_t i = 0;
        if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
            static_cast<uint8_t>(bytes[1]) == 0xFF) {
            i = 2;  // byte order mark
        }
        auto unit_at = [&bytes](size_t k) -> uint32_t {
            return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])) << 8) |
                   static_cast<uint8_t>(bytes[k + 1]);
        };
        // Both bytes of a unit must be present before unit_at reads them; a single byte left over
        // is handled after the loop.
        while (i + 1 < bytes.size()) {
            uint32_t u = unit_at(i);
            i += 2;
            if (u >= 0xD800 && u < 0xDC00 && i + 1 < bytes.size()) {
                uint32_t low = unit_at(i);
                // The second unit is consumed only when it completes the pair. Otherwise it is
                // read again on the next round, so D83D 0041 gives a replacement character
                // followed by 'A'.
                if (low >= 0xDC00 && low < 0xE000) {
                    i += 2;
                    base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            // Surrogates have no valid UTF-8 form, so one without its partner is replaced.
            base::AppendRune(out, (u >= 0xD800 && u < 0xE000) ? base::kReplacementChar : u);
        }
        if (i < bytes.size()) base::AppendRune(out, base::kReplacementChar);  // odd trailing byte
        return out;
    }

    // The costs match what Encode writes: 2 octets, or 4 for a surrogate pair. 140 octets hold 70
    // single units. With 138 used, a pair no longer fits and moves whole to the tail, leaving 2
    // octets empty.
    std::pair<std::string_view, std::string_view> SliceBytes(std::string_view text,
                                                             int octets) const override {
        int64_t used = 0;
        for (size_t i = 0; i < text.size();) {
            size_t next = i;
            char32_t c = base::DecodeRune(text, next);
            const int cost = c >= 0x10000 ? 4 : 2;
            if (used + cost > octets) return {text.substr(0, i), text.substr(i)};
            used += cost;
            i = next;
        }
        return {text, std::string_view()};
    }
};

// Latin-1 byte values equal the first 256 code points, so both directions are plain casts without
// a table.
class Latin1Encoding final : public BaseEncoding {
public:
    Latin1Encoding() : BaseEncoding(3, "latin1") {}

    base::Result<std::string> Encode(std::string_view text) const override {
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size();) {
            const size_t start = i;
            char32_t c = base::DecodeRune(text, i);
            const bool invalid = c == base::kReplacementChar && i == start + 1;
            if (c > 0xFF || invalid) {
                return base::Error("encoding: rune not supported by encoding.");
            }
            out.push_back(static_cast<char>(c));
        }
        return out;
    }

    base::Result<std::string> Decode(std::string_view bytes) const override {
        std::string out;
        out.reserve(bytes.size() * 2);
        // The cast to uint8_t keeps bytes from 0x80 up positive where char is signed: E9 must
        // become U+00E9.
        for (char b : bytes) base::AppendRune(out, static_cast<uint8_t>(b));
        return out;
    }

    // One octet per character.
    std::pair<std::string_view, std::string_view> SliceBytes(std::string_view text,
                                                             int octets) const override {
        int64_t used = 0;
        for (size_t i = 0; i < text.size();) {
            // The room is tested before decoding, so i is still at the start of the character that
            // does not fit.
            if (used + 1 > octets) return {text.substr(0, i), text.substr(i)};
            base::DecodeRune(text, i);
            ++used;
        }
        return {text, std::string_view()};
    }
};

}  // namespace

// Each accessor builds its object on the first call and returns that same object later, so its
// address can be kept and put in a SelectEncoding list.
const IEncoding& Gsm7() {
    static const Gsm7Encoding e;
    return e;
}
const IEncoding& Ucs2() {
    static const Ucs2Encoding e;
    return e;
}
const IEncoding& Latin1() {
    static const Latin1Encoding e;
    return e;
}

// The list order is the order of preference, and null entries are skipped. MessageEncoding
// dereferences the result without a check; it relies on Ucs2 accepting any text.
const IEncoding* SelectEncoding(std::string_view text,
                                std::initializer_list<const IEncoding*> encodings) {
    for (const IEncoding* e : encodings) {
        if (e != nullptr && e->CanRepresent(text)) return e;
    }
    return nullptr;
}

base::Result<std::vector<std::string_view>> SplitSegments(const IEncoding& encoding,
                                                          std::string_view text, bool long_refs,
                                                          int octets,
                                                          std::optional<std::string_view> udh,
                                                          bool force_concat) {
    // The added octet is the length octet in front of the user data header.
    int64_t header = udh ? static_cast<int64_t>(udh->size()) + 1 : 0;
    // The lambda reads header by reference, so calls after the increase below see the smaller
    // budget. The clamp to -1 keeps the narrowing to int in range, and a negative budget just
    // gives an empty head.
    auto budget = [&] { return static_cast<int>(std::max<int64_t>(int64_t{octets} - header, -1)); };
    if (force_concat || !encoding.SliceBytes(text, budget()).second.empty()) {
        // With no existing header, one octet is still needed for the length. The concatenation
        // element adds 5 octets with an 8-bit reference or 6 with a 16-bit one. For 140 octets and
        // no udh this leaves 134, or 153 basic GSM characters or 67 UCS-2 units; a 4-octet udh
        // leaves 130.
        header = std::max<int64_t>(header, 1) + (long_refs ? 6 : 5);
    }
    // The dearest character costs 4 octets in UCS-2 and 14 bits in GSM 7-bit, so 6 octets take at
    // least one and each round of the loop advances. The check also applies to an empty text.
    if (int64_t{octets} - header < 6) return base::Error("too small parts");
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto [head, tail] = encoding.SliceBytes(rest, budget());
        if (head.empty()) return base::Error("too small parts");  // cannot happen with >= 6
        parts.push_back(head);
        rest = tail;
    }
    return parts;
}

int MessageSegments(const IEncoding& encoding, std::string_view text) {
    // Most messages fit one part: a single pass over the text tells, without building the parts.
    if (encoding.SliceBytes(text, 140).second.empty()) return text.empty() ? 0 : 1;
    // It does not fit: split as concatenated parts at once, without SplitSegments' own check.
    auto parts = SplitSegments(encoding, text, false, 140, std::nullopt, true);
    // 161 basic GSM characters overflow one part and split into 153 and 8, so the result is 2.
    return parts ? static_cast<int>(parts->size()) : 0;
}

}  // namespace text
