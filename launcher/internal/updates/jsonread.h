// Reading the updater's JSON files into records: a member that is absent or null leaves the
// field it would set as it is, a member of another type than the field's fails with a decoding
// error, and keys that no reader asks for are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "timestamp.h"

namespace launcher::updates {

using json = nlohmann::json;

// The UTF-8 byte-order mark that the JSON files of a package or a release may begin with.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes without a leading byte-order mark.
std::string_view dropByteOrderMark(std::string_view bytes);

Result<json> parseJSON(std::string_view bytes);

Error typeError(const json& value, std::string_view field, std::string_view want);

// A member of an object; null when it is absent or null.
const json* member(const json& object, const char* key);

Error readString(const json& object, const char* key, std::string& out);
Error readBool(const json& object, const char* key, bool& out);
// Like readBool, and tells an absent (or null) member from a false one.
Error readOptionalBool(const json& object, const char* key, std::optional<bool>& out);
Error readInt64(const json& object, const char* key, int64_t& out);
Error readTime(const json& object, const char* key, Time& out);

// A JSON array of objects of type T, each read by `decode`: null reads as no elements, and a
// null element as an empty one.
template <class T, class DecodeFn>
Error readObjects(const json& value, std::string_view field, std::string_view type, std::vector<T>& out,
                  DecodeFn decode)
{
    out.clear();
    if (value.is_null()) {
        return {};
    }
    if (!value.is_array()) {
        return typeError(value, field, textf("[]%s", type));
    }
    out.reserve(value.size());
    for (const json& element : value) {
        T& item = out.emplace_back();
        if (element.is_null()) {
            continue;
        }
        if (!element.is_object()) {
            return typeError(element, field, type);
        }
        if (Error err = decode(element, item)) {
            return err;
        }
    }
    return {};
}

}  // namespace launcher::updates
