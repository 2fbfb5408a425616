// Handler tables matched against whole import names ("NID#library"), as the resolvers that keep
// their own compare lists use them.
#pragma once

#include <cstddef>
#include <string_view>

struct ImportRow {
    std::string_view import_name;
    const void* handler;
};

// The handler of the first row whose import name equals the given one, or null.
template <size_t N>
void* FindImport(const ImportRow (&table)[N], const char* import_name) {
    if (import_name == nullptr) return nullptr;
    const std::string_view name(import_name);
    for (const ImportRow& row : table) {
        if (row.import_name == name) return const_cast<void*>(row.handler);
    }
    return nullptr;
}

// A handler's address as a table stores it.
template <typename Fn>
constexpr const void* HandlerAddress(Fn* function) {
    return reinterpret_cast<const void*>(function);
}
