// Text from outside files shown in messages: bytes that are not printable ASCII are written as
// \xNN (and a backslash as \\), so that a message never carries control bytes or broken text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

// The first `limit` bytes of the text, printable, with "..." when it was longer.
inline std::string printable_cut(std::string_view text, size_t limit) {
    std::string out = printable(text.substr(0, limit));
    if (text.size() > limit) out += "...";
    return out;
}
