#include "core/libraries/gnmdriver/gnm_table.h"

#include <unordered_map>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gnmdriver_table.h"
#include "shim/hle_symbols.h"

namespace Libraries::GnmDriver {

namespace {

// Host handlers by platform symbol name.
#define GNM_HANDLER(name) {#name, reinterpret_cast<u64>(&name)}
const std::unordered_map<std::string_view, u64>& Handlers() {
    static const std::unordered_map<std::string_view, u64> handlers{
        GNM_HANDLER(sceGnmAreSubmitsAllowed),
        GNM_HANDLER(sceGnmDispatchInitDefaultHardwareState),
        GNM_HANDLER(sceGnmDrawInitDefaultHardwareState),
        GNM_HANDLER(sceGnmDrawInitDefaultHardwareState175),
        GNM_HANDLER(sceGnmDrawInitDefaultHardwareState200),
        GNM_HANDLER(sceGnmDrawInitDefaultHardwareState350),
        GNM_HANDLER(sceGnmDrawInitToDefaultContextState),
        GNM_HANDLER(sceGnmDrawInitToDefaultContextState400),
        GNM_HANDLER(sceGnmDrawInitToDefaultContextStateInternalCommand),
        GNM_HANDLER(sceGnmGetGpuCoreClockFrequency),
        GNM_HANDLER(sceGnmSubmitAndFlipCommandBuffers),
        GNM_HANDLER(sceGnmSubmitAndFlipCommandBuffersForWorkload),
        GNM_HANDLER(sceGnmSubmitCommandBuffers),
        GNM_HANDLER(sceGnmSubmitCommandBuffersForWorkload),
        GNM_HANDLER(sceGnmSubmitDone),
    };
    return handlers;
}
#undef GNM_HANDLER

} // namespace

std::vector<TableRow> TableRows() {
    namespace table = vardenne::nid::gnmdriver_table;
    const auto& handlers = Handlers();
    std::vector<TableRow> rows;
    rows.reserve(table::row_count);
    for (const auto& row : table::rows) {
        const auto it = handlers.find(row.symbol);
        rows.push_back({row.symbol, row.library, row.nid, it != handlers.end() ? it->second : 0});
    }
    return rows;
}

void RegisterTable(Core::Loader::SymbolsResolver* sym) {
    for (const auto& row : TableRows()) {
        if (row.handler != 0) {
            sym->AddSymbol(row.nid.data(), row.library.data(), "libSceGnmDriver",
                           Core::Loader::SymbolType::Function, row.handler);
        }
    }
}

} // namespace Libraries::GnmDriver
