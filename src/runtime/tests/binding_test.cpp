// Import binding in process: name rewriting, the resolution chain with the guest memory
// handlers and a stand-in GPU-half table, the data imports, trap stubs and the name table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/binding.h"
#include "runtime/runtime_state.h"

namespace {

// Only the addresses of these two matter: they are distinct non-null values that a test can
// recognise, and nothing calls or reads them.
int gpu_handler_a, gpu_handler_b;

}  // namespace

// Stand-in for the GPU half's symbol table: matched by the NID alone, whatever the library.
extern "C" uintptr_t ps4gpu_resolve(const char* scoped_nid) {
    // The key ends before the first '#', so "GPUONLY0001#libSceVideoOut" becomes "GPUONLY0001"; a
    // name without '#' is kept whole.
    const std::string key(scoped_nid, std::strcspn(scoped_nid, "#"));
    if (key == "rTXw65xmLIA") return reinterpret_cast<uintptr_t>(&gpu_handler_a);  // also a memory handler's NID
    if (key == "GPUONLY0001") return reinterpret_cast<uintptr_t>(&gpu_handler_b);
    return 0;
}

namespace runtime {
namespace {

// NID of sceKernelGetDirectMemorySize, bound by the guest memory handlers.
constexpr const char* kDirectMemorySize = "pO96TwzOm5E#libkernel";

std::string normalized(const std::string& name) {
    char out[kImportNameSize];
    normalize_import_name(name.c_str(), out);
    return out;
}

TEST(ImportNames, PosixNamesAreLookedUpAsKernelNames) {
    // The suffix has 12 characters, so the two names are 112 and 113 long. The first is rewritten
    // and the second must come back untouched, which fixes the longest name the rewriting accepts.
    const std::string at100 = std::string(100, 'N') + "#libScePosix";
    const std::string at101 = std::string(101, 'N') + "#libScePosix";
    // The suffix has to match exactly and stand last: a longer library name, a further '#' part or
    // different letter case leaves the name as it was.
    const struct {
        std::string in, out;
    } cases[] = {
        {"+0EDo7YzcoU#libScePosix", "+0EDo7YzcoU#libkernel"},
        {"+0EDo7YzcoU#libScePosixX", "+0EDo7YzcoU#libScePosixX"},
        {"+0EDo7YzcoU#libScePosix#libc", "+0EDo7YzcoU#libScePosix#libc"},
        {"+0EDo7YzcoU#libkernel", "+0EDo7YzcoU#libkernel"},
        {"+0EDo7YzcoU#libsceposix", "+0EDo7YzcoU#libsceposix"},
        {at100, std::string(100, 'N') + "#libkernel"},
        {at101, at101},
    };
    for (const auto& c : cases) EXPECT_EQ(normalized(c.in), c.out) << c.in;
}

TEST(ImportNames, TheNameTableHoldsThePlatformNidsOfTheCoreHandlers) {
    const struct {
        const char* import_name;
        const char* symbol;
    } rows[] = {
        {"bzQExy189ZI#libc", "_init_env"},         {"8G2LB+A3rzg#libc", "atexit"},
        {"tsvEmnenz48#libc", "__cxa_atexit"},      {"uMei1W9uyNo#libc", "exit"},
        {"H2e8t5ScQGc#libc", "__cxa_finalize"},    {"3GPpjQdAMTw#libc", "__cxa_guard_acquire"},
        {"9rAeANT2tyE#libc", "__cxa_guard_release"}, {"2emaaluWzUw#libc", "__cxa_guard_abort"},
        {"Ou3iL1abvng#libkernel", "__stack_chk_fail"}, {"8zTFvBIAIN8#libc", "memset"},
        {"Q3VBxCXhUHs#libc", "memcpy"},            {"+P6FRGH4LfA#libc", "memmove"},
        {"DfivPArhucg#libc", "memcmp"},            {"j4ViWNHEgww#libc", "strlen"},
        {"vNe1w4diLCs#libkernel", "__tls_get_addr"}, {"959qrazPIrg#libkernel", "sceKernelGetProcParam"},
        {"p5EcQeEeJAE#libkernel", "_sceKernelRtldSetApplicationHeapAPI"},
        {"f7uOxY9mM1U#libkernel", "__stack_chk_guard"},
        {"ZT4ODD2Ts9o#libSceLibcInternal", "Need_sceLibcInternal"},
        {"djxxOmW6-aw#libkernel", "__progname"},
    };
    for (const auto& row : rows) EXPECT_STREQ(runtime_import_name(row.import_name), row.symbol) << row.import_name;
    // The row above lists this NID under libkernel, so the Posix spelling has to lead to the same
    // symbol.
    EXPECT_STREQ(runtime_import_name("vNe1w4diLCs#libScePosix"), "__tls_get_addr");
    // Names from the lists of parts with their own tables join the shared table.
    EXPECT_STREQ(runtime_import_name(kDirectMemorySize), "sceKernelGetDirectMemorySize");
    // memcpy's NID is listed under libc; under another library the lookup yields this fixed text,
    // not a null pointer.
    EXPECT_STREQ(runtime_import_name("Q3VBxCXhUHs#libkernel"), "name not resolved; see analysis.json import_name_hints");
}

TEST(ImportNames, LookupGoesThroughTheNameTableToTheFilesExports) {
    int memcpy_handler, strlen_handler;
    // Rows carry symbol names, not NIDs, so a lookup takes two steps: "Q3VBxCXhUHs#libc" becomes
    // "memcpy", which is then searched for among the rows.
    const RuntimeExport exports[] = {{"strlen", &strlen_handler}, {"memcpy", &memcpy_handler}};
    EXPECT_EQ(runtime_lookup(exports, 2, "Q3VBxCXhUHs#libc"), &memcpy_handler);
    EXPECT_EQ(runtime_lookup(exports, 2, "j4ViWNHEgww#libc"), &strlen_handler);
    // The count bounds the search: with 1, the strlen row is the only one considered.
    EXPECT_EQ(runtime_lookup(exports, 1, "Q3VBxCXhUHs#libc"), nullptr);       // not in this file's rows
    EXPECT_EQ(runtime_lookup(exports, 2, "Q3VBxCXhUHs#libkernel"), nullptr);  // whole names only
    EXPECT_EQ(runtime_lookup(exports, 2, "8zTFvBIAIN8#libc"), nullptr);       // memset: no export row
}

TEST(Resolve, NothingIsBoundWithoutCapabilityBitZero) {
    // Capabilities are process-wide and outlast a test, so each Resolve test sets them itself and
    // does not depend on the order of the tests.
    runtime_start(0);
    // The second argument tells what is asked for: 0 a function, 1 a data object. The three calls
    // cover a memory handler, a GPU-half handler and a data import.
    EXPECT_EQ(runtime_resolve(kDirectMemorySize, 0), 0u);
    EXPECT_EQ(runtime_resolve("GPUONLY0001#libSceGnmDriver", 0), 0u);
    EXPECT_EQ(runtime_resolve("djxxOmW6-aw#libkernel", 1), 0u);
}

TEST(Resolve, RuntimeTablesComeBeforeTheGpuHalfWhichMatchesTheNidAlone) {
    runtime_start(1);
    const uintptr_t memory_handler = runtime_resolve(kDirectMemorySize, 0);
    // Without this check, two failed lookups would compare equal in the Posix case below.
    ASSERT_NE(memory_handler, 0u);
    // sceKernelAllocateDirectMemory is in both tables: the runtime's handler wins.
    const uintptr_t allocate_handler = runtime_resolve("rTXw65xmLIA#libkernel", 0);
    ASSERT_NE(allocate_handler, 0u);
    EXPECT_NE(allocate_handler, reinterpret_cast<uintptr_t>(&gpu_handler_a));
    EXPECT_EQ(runtime_resolve("pO96TwzOm5E#libScePosix", 0), memory_handler);
    EXPECT_EQ(runtime_resolve("pO96TwzOm5E#libc", 0), 0u);  // the runtime's tables match whole names

    // The same NID under another library misses the runtime's whole-name tables and falls through
    // to the GPU half, which ignores the library.
    EXPECT_EQ(runtime_resolve("rTXw65xmLIA#libSceGnmDriver", 0), reinterpret_cast<uintptr_t>(&gpu_handler_a));
    EXPECT_EQ(runtime_resolve("GPUONLY0001#libSceGnmDriver", 0), reinterpret_cast<uintptr_t>(&gpu_handler_b));
    EXPECT_EQ(runtime_resolve("GPUONLY0001#libSceVideoOut", 0), reinterpret_cast<uintptr_t>(&gpu_handler_b));
    EXPECT_EQ(runtime_resolve("GPUONLY0002#libSceGnmDriver", 0), 0u);
}

TEST(Resolve, DataImportsAreTheThreeObjectsOnly) {
    runtime_start(1);
    // The address must be that of the runtime's own variable, so the guest reads the value
    // runtime_start stored there.
    const auto canary = reinterpret_cast<const uint64_t*>(runtime_resolve("f7uOxY9mM1U#libkernel", 1));
    ASSERT_EQ(canary, &stack_canary);
    EXPECT_EQ(*canary & 0xFF, 0u);
    // A correct canary is zero only if all 56 random bits are, a chance of 1 in 2^56.
    EXPECT_NE(*canary, 0u);

    const auto need = reinterpret_cast<const uint64_t*>(runtime_resolve("ZT4ODD2Ts9o#libSceLibcInternal", 1));
    ASSERT_NE(need, nullptr);
    EXPECT_EQ(*need, 1u);

    // The import is itself a char pointer, so the resolved address needs one more dereference to
    // reach the text. Asking through libScePosix shows that data names are rewritten too.
    const auto progname = reinterpret_cast<const char* const*>(runtime_resolve("djxxOmW6-aw#libScePosix", 1));
    ASSERT_NE(progname, nullptr);
    EXPECT_STREQ(*progname, "eboot.bin");

    // A function name asked for as data, and a data name asked for as a function, stay unbound.
    EXPECT_EQ(runtime_resolve(kDirectMemorySize, 1), 0u);
    EXPECT_EQ(runtime_resolve("GPUONLY0001#libSceGnmDriver", 1), 0u);
    EXPECT_EQ(runtime_resolve("djxxOmW6-aw#libkernel", 0), 0u);
    EXPECT_EQ(runtime_resolve("ZT4ODD2Ts9o#libSceLibcInternal", 0), 0u);
}

TEST(Resolve, StackCanaryIsFreshAndHasAZeroLowByte) {
    uint64_t seen_high_bits = 0;
    for (int i = 0; i < 16; ++i) {
        runtime_start(1);
        EXPECT_EQ(stack_canary & 0xFF, 0u);
        // The bits of all 16 canaries are gathered, so the final check fails only if the upper 56
        // bits were zero in every round.
        seen_high_bits |= stack_canary;
    }
    EXPECT_NE(seen_high_bits >> 8, 0u);
}

TEST(TrapStub, EncodesIndexAndTargetByteForByte) {
    uint8_t slot[kTrapStubSize];
    // The fill value occurs nowhere in the expected bytes, so a byte the writer skips makes the
    // comparison fail.
    std::memset(slot, 0xAA, sizeof(slot));
    // The bytes within each value all differ, so a wrong byte order shows: 0x12345678 has to
    // appear as 78 56 34 12.
    write_trap_stub(slot, 0x12345678, 0x1122334455667788ull);
    // The guest's first argument moves to rsi before edi is overwritten with the index, so the
    // target receives both. The jump pushes no return address, so the target returns straight to
    // the guest's caller.
    const uint8_t expected[kTrapStubSize] = {
        0x48, 0x89, 0xFE,                                            // mov rsi, rdi
        0xBF, 0x78, 0x56, 0x34, 0x12,                                // mov edi, index
        0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // mov rax, target
        0xFF, 0xE0,                                                  // jmp rax
    };
    EXPECT_EQ(std::memcmp(slot, expected, sizeof(slot)), 0);
}

}  // namespace
}  // namespace runtime
