// The header that follows a guest shader's code ("OrbShdr", the code length, the program hash)
// and the guest-memory views of a stage's code that the pipeline cache takes from it. Shader
// addresses and header fields are guest values: every read is kept inside mapped guest memory,
// and a header or code outside it stops the run with a message naming the address.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/bit_field.h"

namespace AmdGpu {

struct BinaryInfo {
    static constexpr std::array<u8, 7> Signature{'O', 'r', 'b', 'S', 'h', 'd', 'r'};

    std::array<u8, 7> signature;
    u8 version;
    union {
        u32 raw;
        BitField<0, 1> pssl_or_cg;
        BitField<1, 1> cached;
        BitField<2, 4> type;
        BitField<6, 2> source_type;
        BitField<8, 24> length; // code size in bytes
    };
    u8 chunk_usage_base_offset_in_dw;
    u8 num_input_usage_slots;
    union {
        u8 flags_raw;
        BitField<0, 1, u32, u8> is_srt;
        BitField<1, 1, u32, u8> is_srt_used_info_valid;
        BitField<2, 1, u32, u8> is_extended_usage_info;
        BitField<3, 5, u32, u8> reserved2;
    };
    u8 reserved3;
    u64 shader_hash;
    u32 crc32;
    u32 reserved4;

    [[nodiscard]] bool Valid() const { return signature == Signature; }
};
static_assert(sizeof(BinaryInfo) == 32);
static_assert(offsetof(BinaryInfo, shader_hash) == 16);
static_assert(offsetof(BinaryInfo, crc32) == 24);

// Dwords the header scan covers from the start of the code.
inline constexpr u32 BinaryInfoScanDwords = 16384;

// The header of the shader whose code begins at `code` (a guest address): for a program that
// begins with "s_mov_b32 vcc_hi, #imm" first at dword 2 * imm + 2, otherwise the first "OrbShdr"
// within 16,384 dwords. None within the scan stops the run with "Shader binary info not found.";
// a program, header candidate or scan that reaches unmapped guest memory first stops it with a
// message naming the program's address.
const BinaryInfo* SearchBinaryInfo(const u32* code);

// The program's code as its header gives it (`length` / 4 dwords from `code`); code that is not
// wholly in mapped guest memory stops the run with a message naming the address.
std::span<const u32> GuestShaderCode(const u32* code, const BinaryInfo& header);

} // namespace AmdGpu
