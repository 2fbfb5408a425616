#include <cstring>

#include <gtest/gtest.h>

#include "shim/hle_symbols.h"

namespace hle_symbols_test {
namespace {

using Core::Loader::SymbolsResolver;
using Core::Loader::SymbolType;

// The table is process-wide and never shrinks, so its life is followed in one sequence.
TEST(HleSymbols, ResolvesByNidAloneFirstRegistrationWins) {
    EXPECT_EQ(ps4gpu_symbol_count(), 0u);
    EXPECT_EQ(ps4gpu_resolve("gbMKV+8Enuo#libSceGnmDriver"), 0u);

    SymbolsResolver resolver;
    char nid[] = "gbMKV+8Enuo";
    resolver.AddSymbol(nid, "libSceGnmDriver", "libSceGnmDriver", SymbolType::Function, 0x1000);
    std::memcpy(nid, "XXXXXXXXXXX", 11); // the table keeps its own copy
    SymbolsResolver{}.AddSymbol("Up36PTk687E", "libSceVideoOut", "libSceVideoOut",
                                SymbolType::Function, 0x2000);
    resolver.AddSymbol("gbMKV+8Enuo", "libkernel", "libkernel", SymbolType::Object, 0x3000);
    resolver.AddSymbol("Up36PTk687", "libkernel", "libkernel", SymbolType::Function, 0x4000);

    const struct {
        const char* name;
        std::uintptr_t address;
    } cases[] = {
        {"gbMKV+8Enuo", 0x1000},                 // no '#': the whole text is the key
        {"gbMKV+8Enuo#libSceGnmDriver", 0x1000},
        {"gbMKV+8Enuo#libkernel", 0x1000},       // library plays no part; first record wins
        {"Up36PTk687E#libSceVideoOut#x", 0x2000}, // key ends at the first '#'
        {"Up36PTk687#libkernel", 0x4000},
        {"Up36PTk687EE#libSceVideoOut", 0},      // a stored NID that is a prefix of the key
        {"Up36PTk68#libSceVideoOut", 0},         // a key that is a prefix of a stored NID
        {"gbmkv+8enuo#libSceGnmDriver", 0},      // exact case
        {"XXXXXXXXXXX", 0},
        {"#libkernel", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ps4gpu_resolve(c.name), c.address) << (c.name ? c.name : "(null)");
    }
    EXPECT_EQ(ps4gpu_symbol_count(), 4u);

    const auto& records = Core::Loader::RegisteredSymbols();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].nid, "gbMKV+8Enuo");
    EXPECT_EQ(records[2].library, "libkernel");
    EXPECT_EQ(records[1].module, "libSceVideoOut");
    EXPECT_EQ(records[3].address, 0x4000u);
}

} // namespace
} // namespace hle_symbols_test
