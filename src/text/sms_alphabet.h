#pragma once
// SMS alphabets (GSM 7-bit default alphabet, UCS-2, Latin-1) behind one interface, the choice
// of the first alphabet that can carry a text, and the cutting of a text into the parts that
// single or concatenated short messages can carry.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace text {

class IEncoding {
public:
    virtual ~IEncoding() = default;

    // Whether every character of the text exists in the alphabet.
    virtual bool CanRepresent(std::string_view text) const = 0;
    // The SMPP data coding value.
    virtual int Code() const = 0;
    // Encoded bytes to UTF-8 text.
    virtual base::Result<std::string> Decode(std::string_view bytes) const = 0;
    // UTF-8 text to encoded bytes.
    virtual base::Result<std::string> Encode(std::string_view text) const = 0;
    // The name stored in message records.
    virtual const std::string& Name() const = 0;
    // The longest beginning of the text that fits into `octets` octets (head) and the rest
    // (tail); both are views into `text`. A cut never falls inside a character.
    virtual std::pair<std::string_view, std::string_view> SliceBytes(std::string_view text,
                                                                     int octets) const = 0;
};

// The shared, immutable instances: "gsm7" (code 0), "ucs2" (code 8), "latin1" (code 3).
const IEncoding& Gsm7();
const IEncoding& Ucs2();
const IEncoding& Latin1();

// The first encoding of the list whose CanRepresent answers yes; nullptr when none does.
const IEncoding* SelectEncoding(std::string_view text,
                                std::initializer_list<const IEncoding*> encodings);

// The alphabet of a rendered message: gsm7 when it can carry the text, ucs2 otherwise.
inline const IEncoding& MessageEncoding(std::string_view text) {
    return *SelectEncoding(text, {&Gsm7(), &Ucs2()});
}

// Cuts the text into message parts (views into `text`, in order; none for an empty text).
// `long_refs` selects 16-bit concatenation reference numbers, `octets` is what one message
// carries, `udh` an existing user data header without its length octet, and `force_concat`
// reserves the concatenation header even for a text that fits into one message.
// Fails with "too small parts" when fewer than 6 octets per part would remain.
base::Result<std::vector<std::string_view>> SplitSegments(const IEncoding& encoding,
                                                          std::string_view text, bool long_refs,
                                                          int octets,
                                                          std::optional<std::string_view> udh,
                                                          bool force_concat);

// The segment count stored with a message: the parts of SplitSegments for 140 octets, no long
// references, no header and no forced concatenation.
int MessageSegments(const IEncoding& encoding, std::string_view text);

// The GSM 03.38 tables, indexed by septet value (0 marks an empty extension position).
extern const std::array<char32_t, 128> kGsm7BasicTable;
extern const std::array<char32_t, 128> kGsm7ExtensionTable;

}  // namespace text
