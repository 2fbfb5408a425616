/*
 * Lower-casing, bounded copying, splitting and conversion between UTF-8 and UTF-16. The two
 * converters go through whole code points and are strict: one ill-formed sequence discards the
 * entire result and gives an empty string. Since empty input gives the same, a caller that must
 * tell them apart has to check its input.
 */
#include "common/string_util.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Common {

std::string ToLower(std::string_view text) {
    std::string result{text};
    ToLowerInPlace(result);
    return result;
}

// Works byte by byte under the current C locale. The cast to unsigned char is needed because
// tolower is undefined for negative values other than EOF.
void ToLowerInPlace(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
}

// Cuts text that does not fit and terminates it in every case where there is room: "hello" into 4
// bytes becomes "hel". The cut counts bytes, so it can fall inside a multi-byte character.
void CopyToBuffer(std::string_view text, char* out, std::size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// Empty pieces between delimiters are kept, but none is added after a trailing one: "a,,b," gives
// "a", "" and "b". Empty text gives no pieces.
std::vector<std::string> SplitString(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find(delimiter, begin);
        if (end == std::string::npos) {
            pieces.emplace_back(text, begin);
            break;
        }
        pieces.emplace_back(text, begin, end - begin);
        begin = end + 1;
    }
    return pieces;
}

// The result views the same bytes, so it is valid only as long as the text behind it.
std::string_view U8stringToString(std::u8string_view text) {
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

namespace {

// Lies above 0x10FFFF, so it cannot be confused with a decoded code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one code point at text[i], advancing i; kInvalid on ill-formed input.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        return lead;
    }
    // length counts the continuation bytes after the lead; minimum is the smallest value that
    // needs a sequence this long.
    int length;
    char32_t c;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 1, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 2, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        return kInvalid;
    }
    for (int k = 0; k < length; ++k) {
        if (i >= text.size()) {
            return kInvalid;
        }
        const auto next = static_cast<unsigned char>(text[i]);
        // Each continuation byte has the form 10xxxxxx and adds six bits.
        if ((next & 0xC0) != 0x80) {
            return kInvalid;
        }
        c = (c << 6) | (next & 0x3F);
        ++i;
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (c < minimum || c > 0x10FFFF || IsSurrogate(c)) {
        return kInvalid;
    }
    return c;
}

} // namespace

std::string UTF16ToUTF8(std::u16string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed at once by a low one; the length test keeps the
            // look-ahead inside the text.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return {};
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The increment consumes the second unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (IsSurrogate(c)) {
            return {};
        }
        if (c < 0x80) {
            result += static_cast<char>(c);
        } else if (c < 0x800) {
            // The lead byte holds the top bits and each following byte six more: U+00E9 becomes C3
            // A9.
            result += static_cast<char>(0xC0 | (c >> 6));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += static_cast<char>(0xE0 | (c >> 12));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (c >> 18));
            result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return result;
}

std::u16string UTF8ToUTF16W(std::string_view text) {
    std::u16string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = DecodeUtf8(text, i);
        if (c == kInvalid) {
            return {};
        }
        if (c >= 0x10000) {
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give
            // D83D and lower ten bits 0x200 give DE00.
            result += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            result += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            result += static_cast<char16_t>(c);
        }
    }
    return result;
}

} // namespace Common
