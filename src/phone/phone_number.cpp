/*
 * Decides whether text looks like a phone number in one pass over its UTF-8 bytes, counting ASCII
 * digits and giving up at the first letter. ASCII bytes are judged directly; other characters are
 * decoded and classified by utf8proc.
 */
#include "phone/phone_number.h"

#include <utf8proc.h>

namespace phone {
namespace {

bool IsLetter(utf8proc_int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool IsPhoneNumber(std::string_view text) {
    int digits = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            // ASCII fast path.
            if (c >= '0' && c <= '9') {
                ++digits;
            } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
                // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a'
                // (0x61).
                return false;
            }
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
        if (len <= 0) {
            // Invalid byte: U+FFFD, which is not a letter.
            ++i;
            continue;
        }
        if (IsLetter(cp)) return false;
        i += static_cast<size_t>(len);
    }
    // Only digits count towards the length, so "12-34-567" passes with 7 and "12-34-56" fails with
    // 6.
    return digits >= 7 && digits <= 15;
}

}  // namespace phone
