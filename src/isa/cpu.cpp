#include <cpuid.h>

#include <cstdio>
#include <cstring>

#include "isa/isa.h"

namespace {

struct SetBit {
    const char* name;
    uint32_t CpuFeatureWords::*word;
    uint32_t bit;
    uint32_t set;  // rewritable set bit, 0 for the fatal sets
};

// In the sequence the check tests and lists them.
constexpr SetBit kFatal[] = {
    {"SSE4.2", &CpuFeatureWords::leaf1_ecx, 20, 0},
    {"POPCNT", &CpuFeatureWords::leaf1_ecx, 23, 0},
    {"AVX", &CpuFeatureWords::leaf1_ecx, 28, 0},
};
constexpr SetBit kRewritable[] = {
    {"MOVBE", &CpuFeatureWords::leaf1_ecx, 22, kIsaSetMovbe},
    {"F16C", &CpuFeatureWords::leaf1_ecx, 29, kIsaSetF16c},
    {"BMI1", &CpuFeatureWords::leaf7_ebx, 3, kIsaSetBmi1},
    {"LZCNT", &CpuFeatureWords::ext1_ecx, 5, kIsaSetLzcnt},
};

// The names of the sets `words` lacks, joined by ", ", into text; their rewritable bits.
template <size_t N>
uint32_t Missing(const SetBit (&sets)[N], const CpuFeatureWords& words, char* text, size_t size) {
    uint32_t missing = 0;
    size_t used = 0;
    if (size != 0) text[0] = '\0';
    for (const SetBit& s : sets) {
        if ((words.*s.word >> s.bit & 1) != 0) continue;
        missing |= s.set != 0 ? s.set : 1u << 31;
        if (size != 0 && used < size) {
            const int n = snprintf(text + used, size - used, "%s%s", used != 0 ? ", " : "", s.name);
            if (n > 0) used += static_cast<size_t>(n);
        }
    }
    return missing;
}

constexpr uint32_t kOsxsave = 1u << 27;  // leaf 1 ECX: the OS uses XSAVE, XGETBV is there
constexpr uint32_t kAvx = 1u << 28;
constexpr uint64_t kXmmYmmState = 0x6;  // XCR0 bits 1 and 2

}  // namespace

// The end of the run, where the runtime is linked in: a STOP line is written only once the run's
// end is this one, so that it never mixes into another end.
extern "C" void runtime_end_begin(int code) __attribute__((weak));

int cpu_check(const CpuFeatureWords& reported, char* text, size_t size, uint32_t* missing) {
    *missing = 0;
    // AVX runs only when the operating system saves the YMM registers: a processor that has it
    // under an OS or hypervisor that turned it off faults on the first AVX instruction.
    CpuFeatureWords words = reported;
    const bool avx_turned_off = (words.leaf1_ecx & kAvx) != 0 &&
                                ((words.leaf1_ecx & kOsxsave) == 0 || (words.xcr0 & kXmmYmmState) != kXmmYmmState);
    if (avx_turned_off) words.leaf1_ecx &= ~kAvx;
    if (Missing(kFatal, words, text, size) != 0) {
        if (avx_turned_off && size != 0) {
            const size_t used = strlen(text);
            snprintf(text + used, size - used, " (turned off by the operating system or hypervisor)");
        }
        if (runtime_end_begin) runtime_end_begin(20);
        printf("STOP: this CPU lacks instruction sets the game's code uses: %s (Intel Sandy Bridge 2011 or newer, or "
               "AMD FX or newer, is needed)\n",
               text);
        fflush(stdout);
        return 0;
    }
    *missing = Missing(kRewritable, words, text, size);
    return 1;
}

CpuFeatureWords cpu_feature_words() {
    CpuFeatureWords words{0, 0, 0, 0};
    unsigned a = 0, b = 0, c = 0, d = 0;
    const unsigned highest = __get_cpuid_max(0, nullptr);
    if (highest >= 1) {
        __cpuid(1, a, b, c, d);
        words.leaf1_ecx = c;
    }
    if ((words.leaf1_ecx & kOsxsave) != 0) {
        uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        words.xcr0 = (uint64_t{high} << 32) | low;
    }
    if (highest >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        words.leaf7_ebx = b;
    }
    if (__get_cpuid_max(0x80000000u, nullptr) > 0x80000000u) {
        __cpuid(0x80000001u, a, b, c, d);
        words.ext1_ecx = c;
    }
    return words;
}
