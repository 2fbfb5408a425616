// The emulated GPU's register file: one flat array of 53,248 32-bit registers with a named view
// of the registers the system interprets, its reset values, the dirty marks of its 32-register
// blocks, and the function that applies the register effects of a PM4 packet.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"

namespace AmdGpu {

union PM4Type3Header;

// Reset values of the context registers 0xA080 to 0xA0D4.
extern const std::array<u32, 85> REG_ARRAY_DEFAULT;

union Regs {
    static constexpr u32 NumRegs = 53248;
    // Bases of the register blocks that SET_*_REG packets address relative to.
    static constexpr u32 ConfigRegWordOffset = 0x2000;
    static constexpr u32 ShRegWordOffset = 0x2C00;
    static constexpr u32 ContextRegWordOffset = 0xA000;
    static constexpr u32 UconfigRegWordOffset = 0xC000;

    std::array<u32, NumRegs> reg_array;
    struct {
        u32 pad_0000[0x2C08];
        ShaderProgram ps_program;
        u32 pad_2C1C[0x2C];
        ShaderProgram vs_program;
        u32 pad_2C5C[0x2C];
        ShaderProgram gs_program;
        u32 pad_2C9C[0x2C];
        ShaderProgram es_program;
        u32 pad_2CDC[0x2C];
        ShaderProgram hs_program;
        u32 pad_2D1C[0x2C];
        ShaderProgram ls_program;
        u32 pad_2D5C[0xA4];
        ComputeProgram cs_program;
        u32 pad_2E50[0x71B0];
        DepthRenderControl depth_render_control;
        u32 pad_A001[0x1];
        DepthView depth_view;
        DepthRenderOverride depth_render_override;
        u32 pad_A004[0x1];
        Address depth_htile_data_base;
        u32 pad_A006[0x2];
        float depth_bounds_min;
        float depth_bounds_max;
        u32 stencil_clear;
        float depth_clear;
        Scissor screen_scissor;
        u32 pad_A00E[0x2];
        DepthBuffer depth_buffer;
        u32 pad_A018[0x8];
        BorderColorBuffer ta_bc_base;
        u32 pad_A021[0x5F];
        WindowOffset window_offset;
        ViewportScissor window_scissor;
        u32 pad_A083[0xB];
        ColorBufferMask color_target_mask;
        ColorBufferMask color_shader_mask;
        ViewportScissor generic_scissor;
        u32 pad_A092[0x2];
        ViewportScissor viewport_scissors[16];
        ViewportDepth viewport_depths[16];
        u32 pad_A0D4[0x2E];
        u32 index_offset;
        u32 primitive_restart_index;
        u32 pad_A104[0x1];
        BlendConstants blend_constants;
        u32 pad_A109[0x2];
        StencilControl stencil_control;
        StencilRefMask stencil_ref_front;
        StencilRefMask stencil_ref_back;
        u32 pad_A10E[0x1];
        ViewportBounds viewports[16];
        ClipUserData clip_user_data[6];
        u32 pad_A187[0xA];
        PsInputControl ps_inputs[32];
        VsOutputConfig vs_output_config;
        u32 pad_A1B2[0x1];
        PsInput ps_input_ena;
        PsInput ps_input_addr;
        u32 pad_A1B5[0x1];
        u32 num_interp;
        u32 pad_A1B7[0x1];
        BarycentricControl barycentric_control;
        u32 pad_A1B9[0xA];
        ShaderPosFormat shader_pos_format;
        ShaderExportFormat z_export_format;
        ColorExportFormat color_export_format;
        u32 pad_A1C6[0x1A];
        BlendControl blend_control[8];
        u32 pad_A1E8[0x11];
        IndexBufferBase index_base_address;
        u32 pad_A1FB[0x1];
        u32 draw_initiator;
        u32 pad_A1FD[0x3];
        DepthControl depth_control;
        u32 pad_A201[0x1];
        ColorControl color_control;
        DepthShaderControl depth_shader_control;
        ClipperControl clipper_control;
        PolygonControl polygon_control;
        ViewportControl viewport_control;
        VsOutputControl vs_output_control;
        u32 pad_A208[0x7A];
        LineControl line_control;
        u32 pad_A283[0x4];
        TessFactorClamp hs_clamp;
        u32 pad_A289[0x7];
        GsMode vgt_gs_mode;
        GsOnchip vgt_gs_onchip_control;
        ModeControl mode_control;
        u32 pad_A293[0x5];
        RingOffset vgt_gsvs_ring_offset_1;
        RingOffset vgt_gsvs_ring_offset_2;
        RingOffset vgt_gsvs_ring_offset_3;
        GsOutPrimitiveType vgt_gs_out_prim_type;
        u32 pad_A29C[0x1];
        u32 index_size;
        u32 max_index_size;
        IndexBufferType index_buffer_type;
        u32 pad_A2A0[0x1];
        u32 enable_primitive_id;
        u32 pad_A2A2[0x3];
        u32 enable_primitive_restart;
        u32 pad_A2A6[0x2];
        u32 vgt_instance_step_rate_0;
        u32 vgt_instance_step_rate_1;
        u32 pad_A2AA[0x1];
        u32 vgt_esgs_ring_itemsize;
        u32 vgt_gsvs_ring_itemsize;
        u32 pad_A2AD[0x21];
        u32 vgt_gs_max_vert_out;
        u32 pad_A2CF[0x6];
        ShaderStageEnable stage_enable;
        LsHsConfig ls_hs_config;
        u32 vgt_gs_vert_itemsize[4];
        TessellationConfig tess_config;
        u32 pad_A2DC[0x3];
        PolygonOffset poly_offset;
        GsInstances vgt_gs_instance_cnt;
        StreamOutConfig vgt_strmout_config;
        StreamOutBufferConfig vgt_strmout_buffer_config;
        u32 pad_A2E7[0x11];
        AaConfig aa_config;
        u32 pad_A2F9[0x1F];
        ColorBuffer color_buffers[8];
        u32 pad_A390[0x1CAF];
        StreamOutControl cp_strmout_cntl;
        u32 pad_C040[0x200];
        u32 vgt_esgs_ring_size;
        u32 vgt_gsvs_ring_size;
        PrimitiveType primitive_type;
        u32 pad_C243[0x9];
        u32 num_indices;
        VgtNumInstances num_instances;
        u32 pad_C24E[0x2];
        TessFactorMemoryBase vgt_tf_memory_base;
        u32 pad_C251[0xDAF];
    };

    // Zeroes every register and loads the reset values.
    void SetDefaults();

    // The register block of a hardware shader stage (0 pixel, 1 vertex, 2 geometry, 3 export,
    // 4 hull, 5 local); null for any other stage.
    [[nodiscard]] const ShaderProgram* ProgramForStage(u32 stage) const;

    // Clipping is off when the clipper says so and for rectangle lists.
    [[nodiscard]] bool IsClipDisabled() const {
        return clipper_control.clip_disable.Value() != 0 ||
               primitive_type == PrimitiveType::RectList;
    }

    // Index into reg_array of a named register of this file.
    template <typename T>
    [[nodiscard]] u32 IndexOf(const T& field) const {
        return static_cast<u32>(reinterpret_cast<const u32*>(&field) - reg_array.data());
    }
};
static_assert(sizeof(Regs) == Regs::NumRegs * sizeof(u32));

// Which 32-register blocks of a register file have been written, and whether it was reset.
struct RegDirty {
    static constexpr u32 BlockWords = 32;
    static constexpr u32 NumBlocks = Regs::NumRegs / BlockWords;
    static_assert(NumBlocks == 1664);

    std::bitset<NumBlocks> blocks;
    bool reset = false;

    // Marks the blocks of count registers from the absolute index reg, stopping at the end of
    // the file.
    void Mark(u32 reg, u32 count) {
        if (count == 0 || reg >= Regs::NumRegs) {
            return;
        }
        const u64 end = std::min<u64>(u64{reg} + count, Regs::NumRegs) - 1;
        for (u64 block = reg / BlockWords; block <= end / BlockWords; ++block) {
            blocks.set(static_cast<std::size_t>(block));
        }
    }

    // Marks the block that holds a named register of regs.
    template <typename T>
    void MarkField(const Regs& regs, const T& field) {
        Mark(regs.IndexOf(field), 1);
    }

    void Clear() {
        blocks.reset();
        reset = false;
    }
};

// Copies values into the register file from the absolute index start on and marks their blocks
// in dirty (when given). Nothing is written past the end of the file: a range that runs past it
// is cut there and logged. Returns the number of registers written.
u32 WriteRegisters(Regs& regs, u32 start, std::span<const u32> values, RegDirty* dirty = nullptr);

// The same for the registers of a dispatch state, start counted from its first register.
u32 WriteRegisters(ComputeProgram& program, u32 start, std::span<const u32> values);

// Folds words into a register-packet checksum; a count of 0 leaves it unchanged.
[[nodiscard]] u64 HashRegisterPacket(u64 checksum, const u32* words, u32 count);

// Applies the register effects of a type-3 packet to regs, folds the packet into checksum and
// marks the written blocks in dirty (when given). Packets without register effects change
// nothing. The caller guarantees that the packet's count + 2 dwords are readable; however large
// the packet's register offset and count, nothing is written outside the file: a range that
// runs past the end is cut there and logged.
void ApplyGraphicsRegisterPacket(Regs& regs, const PM4Type3Header* header, u64& checksum,
                                 RegDirty* dirty = nullptr);

// Whether a type-3 packet of the graphics ring writes registers that a graphics pipeline is
// chosen from: every register write but one that only sets user data of one graphics stage,
// and none of the draw packets' index, count and instance registers or the compute queue's.
[[nodiscard]] bool ChangesPipelineRegisters(const Regs& regs, const PM4Type3Header* header);
// The same for a SET_SH_REG write of `count` registers from SH offset `offset`.
[[nodiscard]] bool ChangesPipelineShRegisters(const Regs& regs, u32 offset, u32 count);

} // namespace AmdGpu
