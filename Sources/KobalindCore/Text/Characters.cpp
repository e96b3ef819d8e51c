#include <KobalindCore/Text/Characters.h>

#include <KobalindCore/Values/Unicode.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace kobalind::TextTools::characters {

Scalar firstScalar(std::string_view character) {
    if (character.empty()) return -1;
    const auto* s = reinterpret_cast<const std::uint8_t*>(character.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(std::min<std::size_t>(character.size(), 4)), c);
    return c;
}

bool isLetter(Scalar c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool isNumber(Scalar c) { return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool isUppercase(Scalar c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool isWhitespace(Scalar c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool isNewline(Scalar c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

std::string lowerNfc(std::string_view text) {
    std::string lower = unicode::lowercased(text);
    if (isAscii(lower)) return lower;
    return unicode::nfc(lower);
}

std::string nfcRepaired(std::string_view text) {
    std::string buffer;
    const std::string_view nfc = nfcRepairedView(text, buffer);
    return nfc.data() == buffer.data() ? std::move(buffer) : std::string(nfc);
}

std::string_view nfcRepairedView(std::string_view text, std::string& buffer) {
    if (isAscii(text)) return text;
    if (text.size() <= INT32_MAX && unicode::isValidUtf8(text)) {
        // Below U+0300 (lead bytes below 0xCC) nothing composes or decomposes: Latin text is NFC as it is.
        if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0xCC; })) return text;
        // Most other text already is NFC too: check it in place, without going through UTF-16.
        if (unicode::isNfc(text)) return text;
    }
    buffer = unicode::nfc(text); // repairs as well
    return buffer;
}

} // namespace kobalind::TextTools::characters
