/*
 * Keeps one process-wide list of function records and finds their addresses by NID. AddSymbol
 * appends without looking for duplicates, and ps4gpu_resolve scans from the front, which is why
 * the earliest record of a repeated NID wins.
 */
#include "shim/hle_symbols.h"

#include <cstring>
#include <string_view>

namespace Core::Loader {

namespace {

// Filled on the host main thread during start-up, before binding and before any guest thread,
// and only read afterwards: no lock.
std::vector<Symbol>& g_symbols() {
    static std::vector<Symbol> symbols;
    return symbols;
}

// Null becomes empty text, so a record added with a null NID matches an empty key, such as the one
// left of "#x".
std::string CopyText(const char* text) {
    return text != nullptr ? std::string{text} : std::string{};
}

} // namespace

void SymbolsResolver::AddSymbol(const char* nid, const char* library, const char* module,
                                SymbolType /*type*/, u64 address) {
    g_symbols().push_back(Symbol{CopyText(nid), CopyText(library), CopyText(module), address});
}

// Gives out the live list: a later AddSymbol may reallocate it and invalidate pointers to its
// records.
const std::vector<Symbol>& RegisteredSymbols() {
    return g_symbols();
}

} // namespace Core::Loader

extern "C" std::uintptr_t ps4gpu_resolve(const char* scoped_nid) {
    if (scoped_nid == nullptr) {
        return 0;
    }
    std::string_view key{scoped_nid};
    if (const auto hash = key.find('#'); hash != std::string_view::npos) {
        key = key.substr(0, hash);
    }
    for (const auto& symbol : Core::Loader::g_symbols()) {
        if (symbol.nid.size() == key.size() &&
            std::memcmp(symbol.nid.data(), key.data(), key.size()) == 0) {
            return static_cast<std::uintptr_t>(symbol.address);
        }
    }
    return 0;
}

extern "C" unsigned ps4gpu_symbol_count(void) {
    return static_cast<unsigned>(Core::Loader::g_symbols().size());
}
