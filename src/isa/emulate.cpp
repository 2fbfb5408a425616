// One rewritten instruction carried out on a saved register block. This file is built with
// general registers only (no vector, x87 or MXCSR use, no library calls): it runs in the middle
// of guest code, where every other register is live.
#include <cstdint>

#include "isa/isa.h"

// Everything is inlined into the two entry points: the object calls nothing.
namespace {

constexpr uint64_t kCf = 1u << 0;
constexpr uint64_t kZf = 1u << 6;
constexpr uint64_t kSf = 1u << 7;
constexpr uint64_t kOf = 1u << 11;

uint8_t* isa_image = nullptr;

// The site this thread is emulating and its register block: a fault that the emulation takes
// (a bad memory operand) is the guest's fault at that site, and the fault report asks here.
// Initial-exec TLS is reached through the thread pointer alone, without a call.
[[gnu::tls_model("initial-exec")]] thread_local const IsaSite* emulating_site = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local uint64_t* emulating_registers = nullptr;

[[gnu::always_inline]] inline uint64_t Mask(uint32_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

[[gnu::always_inline]] inline uint8_t* Address(const IsaSite& site, const uint64_t* registers) {
    if ((site.mem_flags & 1) != 0) return isa_image + site.disp;
    uint64_t address = static_cast<uint64_t>(site.disp);
    if (site.base != kIsaRegNone) address += registers[1 + site.base];
    if (site.index != kIsaRegNone) address += registers[1 + site.index] * site.scale;
    return reinterpret_cast<uint8_t*>(address);
}

[[gnu::always_inline]] inline uint64_t Read(const IsaSite& site, const uint64_t* registers, uint8_t source, uint32_t width) {
    if (source != kIsaRegNone) return registers[1 + source] & Mask(width);
    const uint8_t* at = Address(site, registers);
    switch (width) {
    case 16: {
        uint16_t v;
        __builtin_memcpy(&v, at, sizeof(v));
        return v;
    }
    case 32: {
        uint32_t v;
        __builtin_memcpy(&v, at, sizeof(v));
        return v;
    }
    default: {
        uint64_t v;
        __builtin_memcpy(&v, at, sizeof(v));
        return v;
    }
    }
}

[[gnu::always_inline]] inline void Write(const IsaSite& site, uint64_t* registers, uint64_t value, uint32_t width) {
    if (site.dst != kIsaRegNone) {
        uint64_t& reg = registers[1 + site.dst];
        if (width == 64) {
            reg = value;
        } else if (width == 32) {
            reg = value & 0xFFFFFFFFu;  // a 32-bit result clears the upper half
        } else {
            reg = (reg & ~uint64_t{0xFFFF}) | (value & 0xFFFF);  // 16 bits: the rest stays
        }
        return;
    }
    uint8_t* at = Address(site, registers);
    switch (width) {
    case 16: {
        const auto v = static_cast<uint16_t>(value);
        __builtin_memcpy(at, &v, sizeof(v));
        break;
    }
    case 32: {
        const auto v = static_cast<uint32_t>(value);
        __builtin_memcpy(at, &v, sizeof(v));
        break;
    }
    default:
        __builtin_memcpy(at, &value, sizeof(value));
        break;
    }
}

[[gnu::always_inline]] inline uint64_t Reverse(uint64_t v, uint32_t width) {
    switch (width) {
    case 16: return __builtin_bswap16(static_cast<uint16_t>(v));
    case 32: return __builtin_bswap32(static_cast<uint32_t>(v));
    default: return __builtin_bswap64(v);
    }
}

}  // namespace

extern "C" void isa_emulate_set_image(uint8_t* image) {
    isa_image = image;
}

extern "C" uint32_t isa_defined_flags(uint32_t kind) {
    switch (kind) {
    case 3:
    case 4: return kCf | kZf;
    case 5: return kCf | kZf | kSf | kOf;
    case 6: return kCf | kZf | kOf;
    case 7:
    case 8:
    case 9: return kCf | kZf | kSf | kOf;
    default: return 0;
    }
}

namespace {

[[gnu::always_inline]] inline void Emulate(const IsaSite& site, uint64_t* registers) {
    const uint32_t kind = site.kind;
    const uint32_t width = site.width;
    if (kind < 1 || kind > 9 || (width != 16 && width != 32 && width != 64)) return;
    const uint64_t mask = Mask(width);
    const uint64_t sign = uint64_t{1} << (width - 1);
    const uint64_t v = Read(site, registers, site.src1, width);
    uint64_t result = 0;
    uint64_t flags = 0;
    switch (kind) {
    case 1:
    case 2:
        Write(site, registers, Reverse(v, width), width);
        return;  // no flag changes
    case 3:
        result = v == 0 ? width : static_cast<uint64_t>(__builtin_clzll(v) - (64 - static_cast<int>(width)));
        flags = (v == 0 ? kCf : 0) | (result == 0 ? kZf : 0);
        break;
    case 4:
        result = v == 0 ? width : static_cast<uint64_t>(__builtin_ctzll(v));
        flags = (v == 0 ? kCf : 0) | (result == 0 ? kZf : 0);
        break;
    case 5: {
        const uint64_t w = Read(site, registers, site.src2, width);
        result = ~v & w & mask;
        flags = (result == 0 ? kZf : 0) | ((result & sign) != 0 ? kSf : 0);
        break;
    }
    case 6: {
        const uint64_t control = Read(site, registers, site.src2, width);
        const uint32_t start = control & 0xFF;
        const uint32_t length = (control >> 8) & 0xFF;
        if (start < width && length != 0) {
            const uint32_t bits = length < width - start ? length : width - start;
            result = (v >> start) & Mask(bits);
        }
        flags = result == 0 ? kZf : 0;
        break;
    }
    case 7:
        result = v & (0 - v) & mask;
        flags = (result == 0 ? kZf : 0) | ((result & sign) != 0 ? kSf : 0) | (v != 0 ? kCf : 0);
        break;
    case 8:
        result = (v ^ (v - 1)) & mask;
        flags = ((result & sign) != 0 ? kSf : 0) | (v == 0 ? kCf : 0);
        break;
    case 9:
        result = v & (v - 1) & mask;
        flags = (result == 0 ? kZf : 0) | ((result & sign) != 0 ? kSf : 0) | (v == 0 ? kCf : 0);
        break;
    }
    Write(site, registers, result, width);
    const uint64_t defined = isa_defined_flags(kind);
    registers[0] ^= (registers[0] ^ flags) & defined;
}

}  // namespace

extern "C" PS4_SYSV_ABI void isa_emulate(const IsaSite* site, uint64_t* registers) {
    emulating_site = site;
    emulating_registers = registers;
    // Kept in place around the guest memory accesses, which may fault.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    Emulate(*site, registers);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    emulating_site = nullptr;
}

extern "C" const IsaSite* isa_emulating(uint64_t** registers) {
    if (emulating_site != nullptr) *registers = emulating_registers;
    return emulating_site;
}
