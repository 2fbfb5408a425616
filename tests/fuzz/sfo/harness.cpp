// param.sfo: single values as the runtime reads them, looked up by the keys the runtime uses and
// by the key of the file's first entry, then what app content takes from the file. Texts come
// back terminated within the buffer; the values are taken at start-up and refused once the game
// has loaded app content.
#include <cstring>

#include "content/content.h"
#include "fuzz_target.h"

namespace {

constexpr const char* kKeys[] = {"TITLE", "TITLE_ID", "ATTRIBUTE", "INSTALL_DIR_SAVEDATA", "USER_DEFINED_PARAM_1",
                                 "APP_VER", "CATEGORY"};

void Lookup(const uint8_t* data, size_t size, const char* key) {
    for (const size_t capacity : {size_t{1}, size_t{16}, size_t{128}}) {
        char text[128];
        std::memset(text, 'x', sizeof(text));
        if (content::sfo_lookup(data, size, key, text, capacity, nullptr) != 0)
            FUZZ_CHECK(std::memchr(text, 0, capacity) != nullptr);
    }
    uint32_t number = 0;
    (void)content::sfo_lookup(data, size, key, nullptr, 0, &number);
}

}  // namespace

FUZZ_HARNESS(sfo) {
    for (const char* key : kKeys) Lookup(data, size, key);
    // The first entry's own key, when it is a terminated text inside the file.
    if (size >= 36) {
        uint32_t key_table;
        uint16_t key_offset;
        std::memcpy(&key_table, data + 8, sizeof(key_table));
        std::memcpy(&key_offset, data + 20, sizeof(key_offset));
        const uint64_t at = uint64_t{key_table} + key_offset;
        if (at < size && std::memchr(data + at, 0, size - at) != nullptr)
            Lookup(data, size, reinterpret_cast<const char*>(data + at));
    }

    content::SfoContent values;
    if (content::sfo_content(data, size, &values) == 0) return 0;
    const size_t title_length = strnlen(values.title_id, sizeof(values.title_id));
    FUZZ_CHECK(title_length >= 1 && title_length <= 15);
    FUZZ_CHECK(values.values[0] == 3);
    FUZZ_CHECK(content::configuration_refusal(values.values, 0, false) == nullptr);
    FUZZ_CHECK(content::configuration_refusal(values.values, 1, false) != nullptr);
    return 0;
}
