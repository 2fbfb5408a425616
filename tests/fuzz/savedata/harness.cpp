// Guest text of save data. The input is a save name (32 bytes), a search pattern (32 bytes), then
// a param.bin. Valid names stay inside the save tree; the search pattern agrees with a plain
// reference matcher; the record's texts are copied terminated, and a list line fits its buffer.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "savedata/savedata.h"

namespace {

// "%" any run, "_" one character, everything else itself, over the whole name: by table.
bool ReferenceMatch(const std::string& pattern, const std::string& name) {
    std::vector<std::vector<bool>> match(pattern.size() + 1, std::vector<bool>(name.size() + 1, false));
    match[pattern.size()][name.size()] = true;
    for (size_t p = pattern.size(); p-- > 0;) {
        for (size_t n = name.size() + 1; n-- > 0;) {
            if (pattern[p] == '%') {
                match[p][n] = match[p + 1][n] || (n < name.size() && match[p][n + 1]);
            } else {
                match[p][n] = n < name.size() && (pattern[p] == '_' || pattern[p] == name[n]) && match[p + 1][n + 1];
            }
        }
    }
    return match[0][0];
}

}  // namespace

FUZZ_HARNESS(savedata) {
    fuzz::Input input(data, size);
    char name[savedata::kNameSize] = {};
    const std::string_view name_bytes = input.bytes(sizeof(name));
    std::memcpy(name, name_bytes.data(), name_bytes.size());
    const std::string_view pattern_bytes = input.bytes(savedata::kNameSize);
    const std::string pattern(pattern_bytes.substr(0, pattern_bytes.find('\0')));
    std::string_view record = input.rest();
    if (record.empty()) record = std::string_view("", 0);  // a pointer the C library may take

    if (savedata::valid_name(name)) {
        const std::string text(name);
        FUZZ_CHECK(!text.empty() && text.size() < savedata::kNameSize);
        FUZZ_CHECK(text[0] != '.' && text.find_first_of("/\\") == std::string::npos && text.find("..") == std::string::npos);
        FUZZ_CHECK(savedata::pattern_matches(name, name));
        FUZZ_CHECK(savedata::pattern_matches(pattern.c_str(), name) == ReferenceMatch(pattern, text));
    }

    savedata::Param param;
    const bool whole = savedata::param_from_bytes(record.data(), record.size(), 1700000000, &param);
    FUZZ_CHECK(whole == (record.size() == sizeof(savedata::Param)) && param.mtime == 1700000000);

    // A text parameter as the game sets it, from the record's bytes.
    savedata::Param texts{};
    savedata::copy_text(texts.detail, sizeof(texts.detail), record.data(), record.size());
    const size_t copied = strnlen(texts.detail, sizeof(texts.detail));
    FUZZ_CHECK(copied < sizeof(texts.detail) && std::memcmp(texts.detail, record.data(), copied) == 0);

    char line[200];
    savedata::list_label(&param, "SAVE0001", line, sizeof(line));
    FUZZ_CHECK(std::memchr(line, 0, sizeof(line)) != nullptr);
    return 0;
}
