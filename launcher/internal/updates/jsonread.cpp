/*
 * Parses JSON text and copies single fields of a parsed object into C++ values, returning failures
 * as Error. The readers look a field up through member, which treats an absent field and a null
 * one alike: no error, and `out` keeps its value, so callers set their defaults first. A value of
 * the wrong type gives typeError and leaves `out` alone too.
 */
#include "jsonread.h"

namespace launcher::updates {

std::string_view dropByteOrderMark(std::string_view bytes)
{
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
    }
    return bytes;
}

Result<json> parseJSON(std::string_view bytes)
{
    try {
        return {json::parse(bytes.begin(), bytes.end()), {}};
    } catch (const json::exception& e) {
        // The library's text without its "[json.exception.<kind>.<id>] " tag.
        std::string_view text = e.what();
        // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...". Text
        // without the tag stays whole.
        if (const size_t end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos) {
            text.remove_prefix(end + 2);
        }
        return {{}, errorf("json: %s", text)};
    }
}

Error typeError(const json& value, std::string_view field, std::string_view want)
{
    return errorf("json: cannot decode %s into %s of type %s", value.type_name(), field, want);
}

// The pointer leads into `object` and is valid only while that lives unchanged. A value that is
// not an object has no members, so it gives null too.
const json* member(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

Error readString(const json& object, const char* key, std::string& out)
{
    const json* v = member(object, key);
    if (v && !v->is_string()) {
        return typeError(*v, quote(key), "string");
    }
    if (v) {
        out = v->get<std::string>();
    }
    return {};
}

Error readOptionalBool(const json& object, const char* key, std::optional<bool>& out)
{
    const json* v = member(object, key);
    if (v && !v->is_boolean()) {
        return typeError(*v, quote(key), "bool");
    }
    if (v) {
        out = v->get<bool>();
    }
    return {};
}

Error readBool(const json& object, const char* key, bool& out)
{
    std::optional<bool> value;
    Error err = readOptionalBool(object, key, value);
    if (value) {
        out = *value;
    }
    return err;
}

Error readInt64(const json& object, const char* key, int64_t& out)
{
    const json* v = member(object, key);
    if (!v) {
        return {};
    }
    // The parser stores non-negative whole numbers as unsigned and negative ones as signed.
    // 9223372036854775808, one above INT64_MAX, fails this test and is kept out of the next by its
    // unsigned check, so it is an error, as is 1.0.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
    } else {
        return typeError(*v, quote(key), "int64");
    }
    return {};
}

Error readTime(const json& object, const char* key, Time& out)
{
    const json* v = member(object, key);
    if (v && !v->is_string()) {
        return typeError(*v, quote(key), "time");
    }
    if (v) {
        Result<Time> t = parseRFC3339(v->get_ref<const std::string&>());
        if (t.err) {
            return t.err;
        }
        out = t.value;
    }
    return {};
}

}  // namespace launcher::updates
