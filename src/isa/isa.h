// The host processor check and the ISA rewrite: instructions of sets the host lacks (MOVBE, BMI1,
// LZCNT, F16C), listed by an outside-made table (G3ISA1), are rewritten into jumps to generated
// stubs or into breakpoints, and emulated on a saved register block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/abi.h"

// Bits of the rewritable sets (cpu_missing_sets and the rewrite's set mask).
inline constexpr uint32_t kIsaSetMovbe = 1;
inline constexpr uint32_t kIsaSetBmi1 = 2;
inline constexpr uint32_t kIsaSetLzcnt = 4;
inline constexpr uint32_t kIsaSetF16c = 8;

inline constexpr uint8_t kIsaRegNone = 255;  // no register / the memory operand
inline constexpr uint32_t kIsaMaxSites = 1048576;
inline constexpr uint64_t kIsaStubSize = 256;

// Site modes.
inline constexpr uint8_t kIsaModeJump = 0;
inline constexpr uint8_t kIsaModeRelocated = 1;
inline constexpr uint8_t kIsaModeBreakpoint = 2;
inline constexpr uint8_t kIsaModeUnsupported = 3;

// The processor's feature words that the check reads (0 where the leaf does not exist), and the
// register state the operating system enabled (XCR0; 0 without OSXSAVE).
struct CpuFeatureWords {
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint32_t ext1_ecx;
    uint64_t xcr0;
};

// One site record of the table, as the file holds it.
#pragma pack(push, 1)
struct IsaSite {
    uint64_t offset;
    uint8_t length;
    uint8_t kind;
    uint8_t width;
    uint8_t mode;
    uint8_t dst;
    uint8_t src1;
    uint8_t src2;
    uint8_t mem_slot;
    uint8_t base;
    uint8_t index;
    uint8_t scale;
    uint8_t mem_flags;
    uint8_t reserved[4];
    int64_t disp;
    uint8_t original[15];
    uint8_t relocated_length;
    uint8_t relocated[15];
    uint8_t reserved2;
};
#pragma pack(pop)
static_assert(sizeof(IsaSite) == 64);

struct IsaTable {
    std::vector<IsaSite> sites;
    std::vector<uint64_t> hits;  // per site
    uint64_t image_size = 0;
    uint8_t digest[32] = {};
    uint32_t unsupported = 0;
    uint8_t* image = nullptr;
    uint8_t* stubs = nullptr;
};

struct IsaReport;

// The check over given feature words: 0 when a fatal set is missing (the STOP line printed, once
// the run's end is taken with code 20 where the runtime is linked in),
// else 1 with the missing rewritable sets in `missing` and their names in `text`.
int cpu_check(const CpuFeatureWords& words, char* text, size_t size, uint32_t* missing);
// The host processor's feature words.
CpuFeatureWords cpu_feature_words();

// SHA-256 (FIPS 180-4) of the bytes.
void isa_sha256(const void* data, size_t size, uint8_t out[32]);

// Whether the site's instruction bytes or kind make it impossible to emulate whatever its mode:
// F16C conversions, and an operand with an fs or gs segment prefix (the emulation adds no
// segment base).
bool isa_site_not_emulable(const IsaSite& site);

// A table read from an open stream of `file_size` bytes (a file, or bytes in memory through
// fmemopen); `path` names it in the messages. isa_table_load reads a file through it.
IsaTable* isa_table_read(FILE* file, uint64_t file_size, const char* path);

extern "C" {
int cpu_supported(char* text, size_t size);
IsaTable* isa_table_load(const char* path);
uint64_t isa_stub_area_size(const IsaTable* table);
int isa_table_matches(const IsaTable* table, const void* image, uint64_t image_size);
void isa_rewrite_apply(IsaReport* report, IsaTable* table, uint8_t* image, uint8_t* stubs, uint32_t set_mask);
int isa_rewrite_trap(IsaTable* table, uint64_t address, uint64_t* registers, uint64_t* rip_out);
int64_t isa_rewrite_site_of_stub(const IsaTable* table, uint64_t address);
void isa_rewrite_report(const IsaTable* table, FILE* out);
void isa_report_hook(void);
const char* isa_kind_name(uint32_t kind);

// Emulation (built without vector or x87 instructions: it runs amid guest code).
PS4_SYSV_ABI void isa_emulate(const IsaSite* site, uint64_t* registers);
// The site the calling thread is emulating, with its register block, or null.
const IsaSite* isa_emulating(uint64_t** registers);
void isa_emulate_set_image(uint8_t* image);
uint32_t isa_defined_flags(uint32_t kind);
}
