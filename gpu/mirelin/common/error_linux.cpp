// System error texts on Linux: glibc's descriptions, which it has only for known numbers.
#include <cerrno>
#include <cstring>

#include "common/string_util.h"

namespace Common {

std::string NativeErrorToString(int code) {
    const char* text = strerrordesc_np(code);
    if (text == nullptr) {
        return "(FormatMessageA failed to format error)";
    }
    return text;
}

std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common
