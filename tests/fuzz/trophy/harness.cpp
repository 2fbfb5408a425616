// The trophy store file. The input is a control byte, then the store's text for title TLID40517.
// Unless bit 0 of the control byte is set, the checksum of the text's first END line is made the
// right one, so that most inputs reach the rest of the checks. A store that loads is written
// again and reads back to the same unlocks.
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "trophy/trophy.h"

namespace {

constexpr std::string_view kHeader = "VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1\n";

bool Digit(char c, bool hex) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Replaces the checksum of the first line that begins with "END " by the hash of what precedes it.
void FixFooter(std::string& text) {
    for (size_t at = kHeader.size(); at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, 4, "END ") == 0) {
            size_t digits = at + 4;
            while (digits < end && Digit(text[digits], false)) ++digits;
            if (digits == at + 4 || digits >= end || text[digits] != ' ') return;
            size_t hex_end = digits + 1;
            while (hex_end < end && Digit(text[hex_end], true)) ++hex_end;
            char hash[17];
            std::snprintf(hash, sizeof(hash), "%016llx",
                          static_cast<unsigned long long>(trophy::fnv1a64(text.data(), at)));
            text.replace(digits + 1, hex_end - digits - 1, hash);
            return;
        }
        at = end + 1;
    }
}

}  // namespace

FUZZ_HARNESS(trophy) {
    fuzz::Input input(data, size);
    const bool keep_checksum = (input.byte() & 1) != 0;
    std::string text(input.rest());
    if (!keep_checksum) FixFooter(text);

    int64_t unlocked[kTrophyCount];
    std::string why;
    if (!trophy::parse_store(text, kHeader, unlocked, &why)) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    for (const int64_t time : unlocked) FUZZ_CHECK(time >= 0);
    const std::string again = trophy::format_store(kHeader, unlocked);
    FUZZ_CHECK(!again.empty());
    int64_t back[kTrophyCount];
    FUZZ_CHECK(trophy::parse_store(again, kHeader, back));
    FUZZ_CHECK(std::memcmp(unlocked, back, sizeof(back)) == 0);
    FUZZ_CHECK(trophy::format_store(kHeader, back) == again);
    return 0;
}
