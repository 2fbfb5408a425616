// Guest text in save data: the checks that keep save names and titles inside the save tree, the
// search patterns, the parameter record as "param.bin" holds it, the copies of its texts and the
// line a list of saves shows for one save. Nothing here touches a file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "common/name_chars.h"
#include "savedata/savedata.h"

namespace savedata {
namespace {

// Whether a folder name is one of Windows' device names (CON, PRN, AUX, NUL, COM1 to COM9, LPT1
// to LPT9, in any case), alone or before an extension: such a folder cannot be made there, on
// any host the saves may be copied to.
bool windows_device_name(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

}  // namespace

bool valid_name(const char* name) {
    if (name == nullptr) return false;
    const size_t length = strnlen(name, kNameSize);
    if (length == 0 || length >= kNameSize) return false;
    if (name[0] == '.' || name[0] == '/' || name[0] == '\\') return false;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\') return false;
        if (c == '.' && name[i + 1] == '.') return false;
        // Characters a Windows folder name cannot hold.
        if (c < 0x20 || std::strchr(":*?\"<>|", c) != nullptr) return false;
    }
    // Windows drops a trailing dot or blank, which makes "SAVE." the folder of "SAVE".
    if (name[length - 1] == '.' || name[length - 1] == ' ') return false;
    if (windows_device_name(std::string_view(name, length))) return false;
    // Such a name would be another save's metadata folder.
    return !std::string_view(name, length).ends_with(".sce_sys");
}

bool valid_title(const char* title) {
    if (title == nullptr) return false;
    const size_t length = strnlen(title, kTitleMax + 1);
    if (length == 0 || length > kTitleMax) return false;
    for (size_t i = 0; i < length; ++i) {
        if (!is_name_char(title[i])) return false;
    }
    return !windows_device_name(std::string_view(title, length));
}

bool pattern_matches(const char* pattern, const char* name) {
    // Iterative match with one back-tracking point for the last "%".
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '%') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '_' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '%') ++pattern;
    return *pattern == '\0';
}

void copy_text(char* field, size_t field_size, const void* buffer, uint64_t size) {
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(size, field_size - 1));
    const size_t n = strnlen(static_cast<const char*>(buffer), limit);
    std::memset(field, 0, field_size);
    std::memcpy(field, buffer, n);
}

bool param_from_bytes(const void* bytes, size_t size, int64_t mtime, Param* param) {
    std::memset(param, 0, sizeof(*param));
    std::memcpy(param, bytes, std::min(size, sizeof(*param)));
    param->mtime = mtime;
    return size == sizeof(*param);
}

void list_label(const Param* param, const char* name, char* out, size_t size) {
    if (param == nullptr) {
        std::snprintf(out, size, "%s", name);
        return;
    }
    char when[32] = "";
    const time_t t = static_cast<time_t>(param->mtime);
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr) std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &local);
    // The record's texts need not be terminated.
    char title[sizeof(param->title)], subtitle[sizeof(param->subtitle)];
    copy_text(title, sizeof(title), param->title, sizeof(param->title));
    copy_text(subtitle, sizeof(subtitle), param->subtitle, sizeof(param->subtitle));
    std::snprintf(out, size, "%.60s\n%.60s%s%s", title[0] != '\0' ? title : name, subtitle,
                  subtitle[0] != '\0' ? "\n" : "", when);
}

}  // namespace savedata
