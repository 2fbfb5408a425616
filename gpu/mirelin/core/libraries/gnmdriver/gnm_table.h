// The graphics driver library's table: every row of the platform library in registration
// sequence, with the host handler of the rows this build implements.
#pragma once

#include <string_view>
#include <vector>

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::GnmDriver {

struct TableRow {
    std::string_view symbol;
    std::string_view library;
    std::string_view nid;
    u64 handler; // 0: no handler in this build; the row is not registered
};

// All rows of the table, in registration sequence.
[[nodiscard]] std::vector<TableRow> TableRows();

// Adds the rows that have a handler to the symbol table, in sequence.
void RegisterTable(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::GnmDriver
