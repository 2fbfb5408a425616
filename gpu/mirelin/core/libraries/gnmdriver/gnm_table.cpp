/*
 * Joins each row of the included platform table to the address of a host function and passes the
 * joined rows to the loader's symbol resolver. Data runs one way: RegisterTable asks TableRows for
 * the full list, TableRows asks HandlerOf for each symbol, and HandlerOf looks in the map of real
 * entries before it searches the logging stubs. A handler address of 0 means neither source knows
 * the symbol; such a row stays in the list but is left out of the registration. The map is the one
 * piece of state kept between calls.
 */
#include "core/libraries/gnmdriver/gnm_table.h"

#include <unordered_map>

#include "core/libraries/gnmdriver/gnm_stubs.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "gnmdriver_table.h"
#include "shim/hle_symbols.h"

namespace Libraries::GnmDriver {

namespace {

// Host handlers by platform symbol name.
#define GNM_HANDLER(name) {#name, reinterpret_cast<u64>(&name)}
// The macro turns the function's own name into the key, so a handler must be spelled exactly like
// the platform symbol it answers: GNM_HANDLER(sceGnmDingDong) yields the text "sceGnmDingDong" and
// that function's address. A name without a declaration does not compile, but a new function that
// is not listed here is simply not found.
const std::unordered_map<std::string_view, u64>& Handlers() {
    // Built on the first call and kept until the program ends. The keys are views of string
    // literals, so they do not dangle.
    static const std::unordered_map<std::string_view, u64> handlers{
        GNM_HANDLER(sceGnmAddEqEvent),
        GNM_HANDLER(sceGnmBeginWorkload),
        GNM_HANDLER(sceGnmCreateWorkloadStream),
        GNM_HANDLER(sceGnmDrawInitToDefaultContextStateInternalSize),
        GNM_HANDLER(sceGnmEndWorkload),
        GNM_HANDLER(sceGnmGetTheTessellationFactorRingBufferBaseAddress),
        GNM_HANDLER(sceGnmLogicalCuMaskToPhysicalCuMask),
        GNM_HANDLER(sceGnmSetGsRingSizes),
        GNM_HANDLER(sceGnmSetCsShader),
        GNM_HANDLER(sceGnmSetCsShaderWithModifier),
        GNM_HANDLER(sceGnmSetEmbeddedPsShader),
        GNM_HANDLER(sceGnmSetEmbeddedVsShader),
        GNM_HANDLER(sceGnmSetEsShader),
        GNM_HANDLER(sceGnmSetGsShader),
        GNM_HANDLER(sceGnmSetHsShader),
        GNM_HANDLER(sceGnmSetLsShader),
        GNM_HANDLER(sceGnmSetPsShader),
        GNM_HANDLER(sceGnmSetPsShader350),
        GNM_HANDLER(sceGnmSetVsShader),
        GNM_HANDLER(sceGnmUpdateGsShader),
        GNM_HANDLER(sceGnmUpdateHsShader),
        GNM_HANDLER(sceGnmUpdatePsShader),
        GNM_HANDLER(sceGnmUpdatePsShader350),
        GNM_HANDLER(sceGnmUpdateVsShader),
        GNM_HANDLER(sceGnmComputeWaitOnAddress),
        GNM_HANDLER(sceGnmComputeWaitSemaphore),
        GNM_HANDLER(sceGnmDispatchDirect),
        GNM_HANDLER(sceGnmDispatchIndirect),
        GNM_HANDLER(sceGnmDispatchIndirectOnMec),
        GNM_HANDLER(sceGnmDrawIndex),
        GNM_HANDLER(sceGnmDrawIndexAuto),
        GNM_HANDLER(sceGnmDrawIndexIndirect),
        GNM_HANDLER(sceGnmDrawIndexIndirectCountMulti),
        GNM_HANDLER(sceGnmDrawIndexIndirectMulti),
        GNM_HANDLER(sceGnmDrawIndexMultiInstanced),
        GNM_HANDLER(sceGnmDrawIndexOffset),
        GNM_HANDLER(sceGnmDrawIndirect),
        GNM_HANDLER(sceGnmDrawIndirectCountMulti),
        GNM_HANDLER(sceGnmDrawIndirectMulti),
        GNM_HANDLER(sceGnmInsertDingDongMarker),
        GNM_HANDLER(sceGnmInsertPopMarker),
        GNM_HANDLER(sceGnmInsertPushColorMarker),
        GNM_HANDLER(sceGnmInsertPushMarker),
        GNM_HANDLER(sceGnmInsertSetColorMarker),
        GNM_HANDLER(sceGnmInsertSetMarker),
        GNM_HANDLER(sceGnmInsertThreadTraceMarker),
        GNM_HANDLER(sceGnmInsertWaitFlipDone),
        GNM_HANDLER(sceGnmResetVgtControl),
        GNM_HANDLER(sceGnmSetVgtControl),
        GNM_HANDLER(sceGnmSetupMipStatsReport),
        GNM_HANDLER(sceGnmAreSubmitsAllowed),
        GNM_HANDLER(sceGnmDeleteEqEvent),
        GNM_HANDLER(sceGnmDingDong),
        GNM_HANDLER(sceGnmDingDongForWorkload),
        GNM_HANDLER(sceGnmGetEqEventType),
        GNM_HANDLER(sceGnmMapComputeQueue),
        GNM_HANDLER(sceGnmMapComputeQueueWithPriority),
        GNM_HANDLER(sceGnmUnmapComputeQueue),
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

// The handler of a row: one of the library's entries or a logging stub.
u64 HandlerOf(std::string_view symbol) {
    const auto& handlers = Handlers();
    // The real entries are asked first, so a stub row with the same name as one of them has no
    // effect.
    if (const auto it = handlers.find(symbol); it != handlers.end()) {
        return it->second;
    }
    // A linear walk in which the first stub of a given name wins. It runs once for each table row
    // that has no real entry.
    for (const auto& stub : StubRows()) {
        if (stub.name == symbol) {
            return stub.handler;
        }
    }
    // Zero is the mark TableRow documents and RegisterTable tests for, so no real handler may have
    // this value.
    return 0;
}
#undef GNM_HANDLER

} // namespace

std::vector<TableRow> TableRows() {
    namespace table = vardenne::nid::gnmdriver_table;
    std::vector<TableRow> rows;
    // Only saves reallocations; the loop below decides how many rows there are.
    rows.reserve(table::row_count);
    for (const auto& row : table::rows) {
        // The lookup goes by symbol alone. Rows that repeat a symbol under another library or nid
        // therefore share one handler.
        rows.push_back({row.symbol, row.library, row.nid, HandlerOf(row.symbol)});
    }
    return rows;
}

// The resolver is used without a null test, so the caller must pass a live one.
void RegisterTable(Core::Loader::SymbolsResolver* sym) {
    for (const auto& row : TableRows()) {
        if (row.handler != 0) {
            // The resolver gets the nid, not the readable symbol. Both texts are passed as bare
            // pointers without a length, so the table's strings must be null-terminated. The
            // module name is the same for every row, while the library comes from the row.
            sym->AddSymbol(row.nid.data(), row.library.data(), "libSceGnmDriver",
                           Core::Loader::SymbolType::Function, row.handler);
        }
    }
}

} // namespace Libraries::GnmDriver
