// The GPU half's table of guest-callable functions, keyed by NID. Its libraries add their
// functions during start-up; the guest runtime's import binding looks names up in it last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : int {
    Function = 0,
    Object = 1,
};

struct Symbol {
    std::string nid;     // NID text exactly as registered
    std::string library; // e.g. "libSceGnmDriver"
    std::string module;
    u64 address;         // host address of the handler (System V calling convention)
};

// Stateless: every instance adds to the one process-wide table.
class SymbolsResolver {
public:
    void AddSymbol(const char* nid, const char* library, const char* module, SymbolType type,
                   u64 address);
};

// The records in registration order.
const std::vector<Symbol>& RegisteredSymbols();

} // namespace Core::Loader

extern "C" {
// Address registered first for the NID of `scoped_nid` (the text before its first '#', or the
// whole text); 0 when none is.
std::uintptr_t ps4gpu_resolve(const char* scoped_nid);
unsigned ps4gpu_symbol_count(void);
}
