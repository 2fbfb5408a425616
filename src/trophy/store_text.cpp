// The store file's text: its reading with every check, and its writing.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "trophy/trophy.h"

namespace trophy {
namespace {

// A decimal or hexadecimal number that begins at text[at] with a digit and does not overflow.
// Advances `at` past it.
bool parse_number(std::string_view text, size_t& at, int base, uint64_t* value) {
    // Characters outside the base give -1, so a sign, blank or carriage return ends the number
    // instead of being skipped.
    auto digit = [base](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (at >= text.size() || digit(text[at]) < 0) return false;
    uint64_t v = 0;
    for (int d; at < text.size() && (d = digit(text[at])) >= 0; ++at) {
        // Tested before the multiplication, which would wrap. For 18446744073709551617 the last
        // step has v = 1844674407370955161 and d = 7; (UINT64_MAX - 7) / 10 is
        // 1844674407370955160, so the number is refused and `*value` stays unset.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// `at` moves only on a match, so parse_store can chain these calls with && and one position.
bool expect(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

// Walking the array by index writes the lines in ascending order whatever order they were loaded
// in. A time of 0 marks a locked trophy and gets no line.
std::string format_store(std::string_view header, const int64_t (&times)[kTrophyCount]) {
    std::string text(header);
    unsigned count = 0;
    char line[64];
    for (int n = 0; n < kTrophyCount; ++n) {
        if (times[n] == 0) continue;
        std::snprintf(line, sizeof(line), "%u %lld\n", static_cast<unsigned>(n), static_cast<long long>(times[n]));
        text += line;
        ++count;
    }
    // The checksum is taken before the END line is appended, so it covers the header and trophy
    // lines, the same bytes parse_store hashes.
    std::snprintf(line, sizeof(line), "END %u %016llx\n", count,
                  static_cast<unsigned long long>(fnv1a64(text.data(), text.size())));
    text += line;
    // parse_store refuses a text of the limit or more, so none is handed out: the empty result
    // means failure, since a real store has at least its END line.
    return text.size() < kTrophyFileLimit ? text : std::string();
}

// The 64-bit FNV-1a hash: xor first, then multiply, with the product wrapping modulo 2^64.
// Changing the order or a constant makes existing stores fail their checksum.
uint64_t fnv1a64(const void* data, size_t size) {
    uint64_t hash = 0xCBF29CE484222325ull;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

bool parse_store(std::string_view text, std::string_view expected_header, int64_t (&out)[kTrophyCount],
                 std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (text.size() >= kTrophyFileLimit) return refuse("it has 8192 bytes or more; a store is smaller");
    if (text.find('\0') != std::string_view::npos) return refuse("it holds a zero byte");
    if (!text.starts_with(expected_header)) {
        const std::string_view first = text.substr(0, text.find('\n'));
        return refuse("its first line is not the header of this title (" +
                      std::string(expected_header.substr(0, expected_header.size() - 1)) + "): " +
                      std::string(first.substr(0, 80)));
    }
    int64_t times[kTrophyCount] = {};
    uint64_t lines = 0;
    bool footer = false;
    size_t at = expected_header.size();
    for (unsigned number = 2; at < text.size(); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        if (footer) return refuse(where + "a line after the END line");
        const size_t line_start = at;
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return refuse(where + "no line feed at the end of the file");
        // Cut from the start of the text, not from `at`, so that `at` and `end` index both views
        // alike.
        const std::string_view line = text.substr(0, end);  // parsing stops at the line feed
        uint64_t a = 0, b = 0;
        if (text.substr(at, 4) == "END ") {
            at += 4;
            if (!parse_number(line, at, 10, &a) || !expect(line, at, ' ') || !parse_number(line, at, 16, &b) ||
                at != end)
                return refuse(where + "not an END line of a count and a checksum");
            // `lines` counts accepted trophy lines, so a lost or added line shows here even before
            // the checksum is compared.
            if (a > kTrophyCount || a != lines)
                return refuse(where + "the END line counts " + std::to_string(a) + " trophies, the file lists " +
                              std::to_string(lines));
            if (b != fnv1a64(text.data(), line_start)) return refuse(where + "the checksum does not match the lines");
            footer = true;
        } else {
            if (!parse_number(line, at, 10, &a) || !expect(line, at, ' ') || !parse_number(line, at, 10, &b) ||
                at != end)
                return refuse(where + "not a trophy line of a number and a time");
            if (a >= kTrophyCount) return refuse(where + "trophy " + std::to_string(a) + " is above 127");
            // Checked while still unsigned, because the cast below would turn a larger value
            // negative. Zero is refused since it means locked, and the duplicate test below relies
            // on that.
            if (b == 0 || b > INT64_MAX) return refuse(where + "the unlock time is out of range");
            if (times[a] != 0) return refuse(where + "trophy " + std::to_string(a) + " is listed twice");
            times[a] = static_cast<int64_t>(b);
            ++lines;
        }
        at = end + 1;
    }
    if (!footer) return refuse("the END line is missing");
    std::memcpy(out, times, sizeof(times));
    return true;
}

}  // namespace trophy
