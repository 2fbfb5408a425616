/*
 * Keeps the guest register file up to date from command packets and reports which packets can
 * affect a pipeline. Compile-time checks tie the named fields to their register indices, because
 * packets are copied in by index and read back by name. A packet goes through
 * ApplyGraphicsRegisterPacket, which stores its values with a bounds check, marks the touched
 * registers dirty if the caller tracks that, and folds the packet into a running checksum. The two
 * predicates at the end judge a packet without applying it.
 */
#include "video_core/amdgpu/regs.h"

#include <cstring>

#include "common/log.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

// Register types occupy whole registers.
static_assert(sizeof(AaConfig) == 4);
static_assert(sizeof(Address) == 4);
static_assert(sizeof(BarycentricControl) == 4);
static_assert(sizeof(BlendConstants) == 16);
static_assert(sizeof(BlendControl) == 4);
static_assert(sizeof(BorderColorBuffer) == 4);
static_assert(sizeof(ClipUserData) == 16);
static_assert(sizeof(ClipperControl) == 4);
// 60 bytes are 15 registers. Colour targets lie back to back, so a wrong size here would shift
// each target after the first.
static_assert(sizeof(ColorBuffer) == 60);
static_assert(sizeof(ColorBufferMask) == 4);
static_assert(sizeof(ColorControl) == 4);
static_assert(sizeof(ColorExportFormat) == 4);
// Equals ComputeProgram::NumRegs registers, the limit that WriteBounded trusts when it copies into
// this struct.
static_assert(sizeof(ComputeProgram) == 320);
static_assert(sizeof(DepthBuffer) == 32);
static_assert(sizeof(DepthControl) == 4);
static_assert(sizeof(DepthRenderControl) == 4);
static_assert(sizeof(DepthRenderOverride) == 4);
static_assert(sizeof(DepthShaderControl) == 4);
static_assert(sizeof(DepthView) == 4);
static_assert(sizeof(GsInstances) == 4);
static_assert(sizeof(GsMode) == 4);
static_assert(sizeof(GsOnchip) == 4);
static_assert(sizeof(GsOutPrimitiveType) == 4);
static_assert(sizeof(IndexBufferBase) == 8);
static_assert(sizeof(IndexBufferType) == 4);
static_assert(sizeof(LineControl) == 4);
static_assert(sizeof(LsHsConfig) == 4);
static_assert(sizeof(ModeControl) == 4);
static_assert(sizeof(PolygonControl) == 4);
static_assert(sizeof(PolygonOffset) == 20);
static_assert(sizeof(PrimitiveType) == 4);
static_assert(sizeof(PsInput) == 4);
static_assert(sizeof(PsInputControl) == 4);
static_assert(sizeof(RingOffset) == 4);
static_assert(sizeof(Scissor) == 8);
static_assert(sizeof(ShaderExportFormat) == 4);
static_assert(sizeof(ShaderPosFormat) == 4);
static_assert(sizeof(ShaderProgram) == 80);
static_assert(sizeof(ShaderStageEnable) == 4);
static_assert(sizeof(StencilControl) == 4);
static_assert(sizeof(StencilRefMask) == 4);
static_assert(sizeof(StreamOutBufferConfig) == 4);
static_assert(sizeof(StreamOutConfig) == 4);
static_assert(sizeof(StreamOutControl) == 4);
static_assert(sizeof(TessFactorClamp) == 8);
static_assert(sizeof(TessFactorMemoryBase) == 4);
static_assert(sizeof(TessellationConfig) == 4);
static_assert(sizeof(VgtNumInstances) == 4);
static_assert(sizeof(ViewportBounds) == 24);
static_assert(sizeof(ViewportControl) == 4);
static_assert(sizeof(ViewportDepth) == 8);
static_assert(sizeof(ViewportScissor) == 8);
static_assert(sizeof(VsOutputConfig) == 4);
static_assert(sizeof(VsOutputControl) == 4);
static_assert(sizeof(WindowOffset) == 4);

// Registers within the multi-register types.
#define FIELD_AT(type, field, index) static_assert(offsetof(type, field) == (index) * sizeof(u32))
// The size checks above would still pass if two fields of equal size changed places; these offsets
// catch that.
FIELD_AT(ShaderProgram, address_raw, 0);
FIELD_AT(ShaderProgram, settings, 2);
FIELD_AT(ShaderProgram, user_data, 4);
FIELD_AT(ComputeProgram, dim_x, 1);
FIELD_AT(ComputeProgram, start_x, 4);
FIELD_AT(ComputeProgram, num_thread_x, 7);
FIELD_AT(ComputeProgram, max_wave_id, 11);
FIELD_AT(ComputeProgram, address_raw, 12);
FIELD_AT(ComputeProgram, settings, 18);
FIELD_AT(ComputeProgram, resource_limits, 21);
FIELD_AT(ComputeProgram, user_data, 64);
FIELD_AT(ColorBuffer, info, 4);
FIELD_AT(ColorBuffer, cmask_base_address, 7);
FIELD_AT(ColorBuffer, fmask_base_address, 9);
FIELD_AT(ColorBuffer, clear_word0, 11);
FIELD_AT(DepthBuffer, z_read_base, 2);
FIELD_AT(DepthBuffer, depth_slice, 7);
#undef FIELD_AT

// Every named register sits at its register index.
#define REG_AT(field, index) static_assert(offsetof(Regs, field) == (index) * sizeof(u32))
// A field that slipped by one register would compile and silently read its neighbour, since writes
// go through the index and never mention the name.
REG_AT(ps_program, 0x2C08);
REG_AT(vs_program, 0x2C48);
REG_AT(gs_program, 0x2C88);
REG_AT(es_program, 0x2CC8);
REG_AT(hs_program, 0x2D08);
REG_AT(ls_program, 0x2D48);
REG_AT(cs_program, 0x2E00);
REG_AT(depth_render_control, 0xA000);
REG_AT(depth_view, 0xA002);
REG_AT(depth_render_override, 0xA003);
REG_AT(depth_htile_data_base, 0xA005);
REG_AT(depth_bounds_min, 0xA008);
REG_AT(depth_bounds_max, 0xA009);
REG_AT(stencil_clear, 0xA00A);
REG_AT(depth_clear, 0xA00B);
REG_AT(screen_scissor, 0xA00C);
REG_AT(depth_buffer, 0xA010);
REG_AT(ta_bc_base, 0xA020);
REG_AT(window_offset, 0xA080);
REG_AT(window_scissor, 0xA081);
REG_AT(color_target_mask, 0xA08E);
REG_AT(color_shader_mask, 0xA08F);
REG_AT(generic_scissor, 0xA090);
REG_AT(viewport_scissors, 0xA094);
REG_AT(viewport_depths, 0xA0B4);
REG_AT(index_offset, 0xA102);
REG_AT(primitive_restart_index, 0xA103);
REG_AT(blend_constants, 0xA105);
REG_AT(stencil_control, 0xA10B);
REG_AT(stencil_ref_front, 0xA10C);
REG_AT(stencil_ref_back, 0xA10D);
REG_AT(viewports, 0xA10F);
REG_AT(clip_user_data, 0xA16F);
REG_AT(ps_inputs, 0xA191);
REG_AT(vs_output_config, 0xA1B1);
REG_AT(ps_input_ena, 0xA1B3);
REG_AT(ps_input_addr, 0xA1B4);
REG_AT(num_interp, 0xA1B6);
REG_AT(barycentric_control, 0xA1B8);
REG_AT(shader_pos_format, 0xA1C3);
REG_AT(z_export_format, 0xA1C4);
REG_AT(color_export_format, 0xA1C5);
REG_AT(blend_control, 0xA1E0);
REG_AT(index_base_address, 0xA1F9);
REG_AT(draw_initiator, 0xA1FC);
REG_AT(depth_control, 0xA200);
REG_AT(color_control, 0xA202);
REG_AT(depth_shader_control, 0xA203);
REG_AT(clipper_control, 0xA204);
REG_AT(polygon_control, 0xA205);
REG_AT(viewport_control, 0xA206);
REG_AT(vs_output_control, 0xA207);
REG_AT(line_control, 0xA282);
REG_AT(hs_clamp, 0xA287);
REG_AT(vgt_gs_mode, 0xA290);
REG_AT(vgt_gs_onchip_control, 0xA291);
REG_AT(mode_control, 0xA292);
REG_AT(vgt_gsvs_ring_offset_1, 0xA298);
REG_AT(vgt_gsvs_ring_offset_2, 0xA299);
REG_AT(vgt_gsvs_ring_offset_3, 0xA29A);
REG_AT(vgt_gs_out_prim_type, 0xA29B);
REG_AT(index_size, 0xA29D);
REG_AT(max_index_size, 0xA29E);
REG_AT(index_buffer_type, 0xA29F);
REG_AT(enable_primitive_id, 0xA2A1);
REG_AT(enable_primitive_restart, 0xA2A5);
REG_AT(vgt_instance_step_rate_0, 0xA2A8);
REG_AT(vgt_instance_step_rate_1, 0xA2A9);
REG_AT(vgt_esgs_ring_itemsize, 0xA2AB);
REG_AT(vgt_gsvs_ring_itemsize, 0xA2AC);
REG_AT(vgt_gs_max_vert_out, 0xA2CE);
REG_AT(stage_enable, 0xA2D5);
REG_AT(ls_hs_config, 0xA2D6);
REG_AT(vgt_gs_vert_itemsize, 0xA2D7);
REG_AT(tess_config, 0xA2DB);
REG_AT(poly_offset, 0xA2DF);
REG_AT(vgt_gs_instance_cnt, 0xA2E4);
REG_AT(vgt_strmout_config, 0xA2E5);
REG_AT(vgt_strmout_buffer_config, 0xA2E6);
REG_AT(aa_config, 0xA2F8);
REG_AT(color_buffers, 0xA318);
REG_AT(cp_strmout_cntl, 0xC03F);
REG_AT(vgt_esgs_ring_size, 0xC240);
REG_AT(vgt_gsvs_ring_size, 0xC241);
REG_AT(primitive_type, 0xC242);
REG_AT(num_indices, 0xC24C);
REG_AT(num_instances, 0xC24D);
REG_AT(vgt_tf_memory_base, 0xC250);
#undef REG_AT

// Covers 0xA080 to 0xA0D4, which is 0x54 + 1 = 85 registers. The values are appended in order, so
// adding or removing one moves those after it to other registers.
constexpr std::array<u32, 85> REG_ARRAY_DEFAULT = [] {
    std::array<u32, 85> values{};
    std::size_t i = 0;
    const auto put = [&](u32 value) { values[i++] = value; };
    put(0x00000000); // 0xA080 window_offset
    put(0x80000000); // 0xA081 window_scissor
    put(0x40004000);
    put(0xDEADBEEF); // 0xA083
    // Four scissor-style pairs, eight registers in all, each with its far corner at 16384 by
    // 16384.
    for (int pair = 0; pair < 4; ++pair) { // 0xA084-0xA08B
        put(0x00000000);
        put(0x40004000);
    }
    put(0xAA99AAAA); // 0xA08C
    put(0x00000000); // 0xA08D
    put(0xDEADBEEF); // 0xA08E color_target_mask
    put(0xDEADBEEF); // 0xA08F color_shader_mask
    put(0x80000000); // 0xA090 generic_scissor
    put(0x40004000);
    put(0x00000000); // 0xA092-0xA093
    put(0x00000000);
    // Two registers for each of 16 viewports take 0xA094 to 0xA0B3, which makes the depth ranges
    // start at 0xA0B4.
    for (int vp = 0; vp < 16; ++vp) { // 0xA094 viewport_scissors
        put(0x80000000);
        put(0x40004000);
    }
    for (int vp = 0; vp < 16; ++vp) { // 0xA0B4 viewport_depths: 0.0, 1.0
        put(0x00000000);
        put(0x3F800000);
    }
    put(0x2A00161A); // 0xA0D4
    // This runs during constant evaluation, where reaching a throw is a compile error, so a table
    // that is too short cannot build. One that is too long already fails at the out-of-range array
    // access.
    if (i != values.size()) {
        throw "the reset values must cover 0xA080 to 0xA0D4 exactly";
    }
    return values;
}();

// Clears the entire register file, shader programs included, and then stores the nonzero reset
// values. The clearing has to come first or it would wipe them.
void Regs::SetDefaults() {
    reg_array.fill(0);
    std::memcpy(&reg_array[0xA080], REG_ARRAY_DEFAULT.data(), sizeof(REG_ARRAY_DEFAULT));
    // 0xA00D is the second register of the scissor at 0xA00C. Zero would leave an empty screen
    // area; this makes it 16384 by 16384.
    reg_array[0xA00D] = 0x40004000; // screen_scissor bottom right
    reg_array[0xA1B6] = 2;          // num_interp
    // Bits 16 and 19: clip_disable and ClipSpace::ZeroToW.
    reg_array[0xA204] = 0x00090000; // clipper_control
    reg_array[0xA205] = 0x00000004; // polygon_control
    reg_array[0xA295] = 0x100;
    reg_array[0xA296] = 0x80;
    reg_array[0xA297] = 2;
    reg_array[0xA2AA] = 0x1000;
    reg_array[0xA2F7] = 0x1000;
    reg_array[0xA2F9] = 5;
    // 0x3F800000 is the float 1.0, stored as its bit pattern because reg_array holds integers.
    reg_array[0xA2FA] = 0x3F800000;
    reg_array[0xA2FB] = 0x3F800000;
    reg_array[0xA2FC] = 0x3F800000;
    reg_array[0xA2FD] = 0x3F800000;
    reg_array[0xA316] = 0x0E;
    reg_array[0xA317] = 0x10;
}

// Uses the stage numbers of ShaderStageEnable::IsStageEnabled, but answers an unknown stage with
// null instead of failing. The compute program is not reachable here. The pointer refers into this
// register file, so it shows later writes and lives no longer than the file does.
const ShaderProgram* Regs::ProgramForStage(u32 stage) const {
    switch (stage) {
    case 0:
        return &ps_program;
    case 1:
        return &vs_program;
    case 2:
        return &gs_program;
    case 3:
        return &es_program;
    case 4:
        return &hs_program;
    case 5:
        return &ls_program;
    default:
        return nullptr;
    }
}

// Chains onto the checksum passed in, so the result depends on the order of the packets as well as
// their words. The multiplication carries differences towards the high bits and the shifted XOR
// brings them back down. A count of zero returns the checksum unchanged.
u64 HashRegisterPacket(u64 checksum, const u32* words, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        checksum = (checksum ^ words[i]) * 0x9E3779B97F4A7C15ull;
        checksum ^= checksum >> 29;
    }
    return checksum;
}

namespace {

constexpr u32 SoVgtStreamoutFlush = static_cast<u32>(EventType::SoVgtStreamoutFlush);

// SET_SH_REG offsets of the compute program registers; the graphics walker routes those writes
// to the queue's dispatch state.
constexpr u32 ComputeShRegFirst = 0x200;
constexpr u32 ComputeShRegLast = 0x250;

// Copies values over the num_regs registers that begin at file, from register start on, never
// past the last of them.
u32 WriteBounded(void* file, u32 num_regs, std::string_view what, u32 start,
                 std::span<const u32> values) {
    // The comparison keeps the unsigned subtraction from wrapping when start lies past the end.
    // With 80 registers, start 78 and five values, room is 2: two values are stored and the other
    // three are logged as dropped.
    const u32 room = start < num_regs ? num_regs - start : 0;
    // The minimum is taken at full size_t width, so a very large span is cut down to room before
    // the narrowing cast.
    const u32 num_written = static_cast<u32>(std::min<std::size_t>(values.size(), room));
    if (num_written < values.size()) {
        LOG_ERROR(Lib_GnmDriver,
                  "{} values written from register {:#x} run past the end of the {} ({} "
                  "registers); {} written",
                  values.size(), start, what, num_regs, num_written);
    }
    // Skips the copy when nothing fits, since the destination could then lie beyond the end of the
    // registers.
    if (num_written != 0) {
        std::memcpy(static_cast<u8*>(file) + std::size_t{start} * sizeof(u32), values.data(),
                    std::size_t{num_written} * sizeof(u32));
    }
    return num_written;
}

// Packet offsets count from the start of the opcode's register group; adding base turns them into
// register file indices.
void WriteRegisterRange(Regs& regs, u32 base, const PM4CmdSetData& packet, RegDirty* dirty) {
    WriteRegisters(regs, base + packet.reg_offset.Value(), {packet.Data(), packet.NumValues()},
                   dirty);
}

} // namespace

// start is an absolute register index. Returns how many values were stored, which is less than the
// span's size if it runs past the file.
u32 WriteRegisters(Regs& regs, u32 start, std::span<const u32> values, RegDirty* dirty) {
    const u32 num_written =
        WriteBounded(regs.reg_array.data(), Regs::NumRegs, "register file", start, values);
    if (dirty != nullptr) {
        // Marks the stored count and not the requested one, so dropped values never mark registers
        // beyond the file.
        dirty->Mark(start, num_written);
    }
    return num_written;
}

// Here start counts from the first compute register, not from the start of the register file, and
// no dirty state is kept.
u32 WriteRegisters(ComputeProgram& program, u32 start, std::span<const u32> values) {
    return WriteBounded(&program, ComputeProgram::NumRegs, "dispatch state", start, values);
}

// Packets of the handled opcodes update registers and the checksum; others leave both untouched.
// p[0] is the header and the body starts at p[1], so the whole packet must be readable behind the
// header pointer. dirty may be null when the caller does not track changes.
void ApplyGraphicsRegisterPacket(Regs& regs, const PM4Type3Header* header, u64& checksum,
                                 RegDirty* dirty) {
    const u32* p = reinterpret_cast<const u32*>(header);
    const u32 n = header->NumWords();
    const auto mark = [&](const auto& field) {
        if (dirty != nullptr) {
            dirty->MarkField(regs, field);
        }
    };

    switch (header->opcode.Value()) {
    case PM4ItOpcode::ClearState:
        regs.SetDefaults();
        if (dirty != nullptr) {
            // The reset flag stands for a change of the whole file, so earlier block marks add
            // nothing. Blocks marked after it record the writes made since the reset.
            dirty->blocks.reset();
            dirty->reset = true;
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        regs.num_indices = p[1];
        mark(regs.num_indices);
        break;
    case PM4ItOpcode::IndexBase:
        regs.index_base_address.base_addr_lo = p[1];
        // The high field has eight bits; the mask drops the rest of the packet word.
        regs.index_base_address.base_addr_hi = p[2] & 0xFF;
        mark(regs.index_base_address);
        break;
    // This draw carries its own index buffer, so it replaces the base and the size limit that
    // earlier packets may have set.
    case PM4ItOpcode::DrawIndex2:
        regs.max_index_size = p[1];
        regs.index_base_address.base_addr_lo = p[2];
        regs.index_base_address.base_addr_hi = p[3] & 0xFF;
        regs.num_indices = p[4];
        regs.draw_initiator = p[5];
        mark(regs.max_index_size);
        mark(regs.index_base_address);
        mark(regs.num_indices);
        mark(regs.draw_initiator);
        break;
    case PM4ItOpcode::IndexType:
        regs.index_buffer_type.raw = p[1];
        mark(regs.index_buffer_type);
        break;
    // Carries no index buffer; the base and the size limit keep their earlier values.
    case PM4ItOpcode::DrawIndexAuto:
        regs.num_indices = p[1];
        regs.draw_initiator = p[2];
        mark(regs.num_indices);
        mark(regs.draw_initiator);
        break;
    case PM4ItOpcode::NumInstances:
        regs.num_instances.num_instances = p[1];
        mark(regs.num_instances);
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        // The index offset p[2] is not a register: the draw itself takes it.
        regs.max_index_size = p[1];
        regs.num_indices = p[3];
        regs.draw_initiator = p[4];
        mark(regs.max_index_size);
        mark(regs.num_indices);
        mark(regs.draw_initiator);
        break;
    case PM4ItOpcode::EventWrite:
        // The low six bits hold the event type. Other events return at once, so they do not enter
        // the checksum either.
        if ((p[1] & 0x3F) != SoVgtStreamoutFlush) {
            return;
        }
        regs.cp_strmout_cntl.offset_update_done = 1;
        mark(regs.cp_strmout_cntl);
        break;
    case PM4ItOpcode::SetConfigReg:
        WriteRegisterRange(regs, Regs::ConfigRegWordOffset, *AsPacket<PM4CmdSetData>(p), dirty);
        break;
    case PM4ItOpcode::SetContextReg:
        WriteRegisterRange(regs, Regs::ContextRegWordOffset, *AsPacket<PM4CmdSetData>(p), dirty);
        break;
    case PM4ItOpcode::SetShReg: {
        const auto& packet = *AsPacket<PM4CmdSetData>(p);
        const u32 offset = packet.reg_offset.Value();
        // Compute registers belong to the queue's dispatch state and are not stored here, yet the
        // break still leads to the checksum, so such a packet counts there. The packet's first
        // offset decides for the packet as a whole.
        if (offset < ComputeShRegFirst || offset > ComputeShRegLast) {
            WriteRegisterRange(regs, Regs::ShRegWordOffset, packet, dirty);
        }
        break;
    }
    case PM4ItOpcode::SetUconfigReg:
        WriteRegisterRange(regs, Regs::UconfigRegWordOffset, *AsPacket<PM4CmdSetData>(p), dirty);
        break;
    default:
        return;
    }
    // Hashes the header together with its n body words, so packets with equal bodies but different
    // opcodes give different input. Returning early from a case above is what keeps a packet out
    // of the checksum.
    checksum = HashRegisterPacket(checksum, p, n + 1);
}

// Tells whether a shader register write touches more than user data. User data changes from draw
// to draw without needing another pipeline, so a write that stays within one stage's user_data
// returns false.
bool ChangesPipelineShRegisters(const Regs& regs, u32 offset, u32 count) {
    if (offset >= ComputeShRegFirst && offset <= ComputeShRegLast) {
        return false; // the dispatch state of the queue
    }
    // Computed in 64 bits so that offset plus count cannot wrap around and look like a small
    // range.
    const u64 first = u64{Regs::ShRegWordOffset} + offset;
    const u64 end = first + count;
    for (u32 stage = 0; stage < 6; ++stage) {
        const ShaderProgram* program = regs.ProgramForStage(stage);
        const u32 user = regs.IndexOf(program->user_data);
        // The range must lie entirely inside one array. For the pixel stage that is 0x2C0C to
        // 0x2C1B: a write of 0x2C0C to 0x2C0F passes, while 0x2C0A to 0x2C0D also covers the
        // settings and makes the function return true.
        if (first >= user && end <= u64{user} + program->user_data.size()) {
            return false;
        }
    }
    return true;
}

// Errs towards true: a reset or a write to the config, context or uconfig group counts as a change
// whatever registers it names. Shader register writes are examined more closely.
bool ChangesPipelineRegisters(const Regs& regs, const PM4Type3Header* header) {
    switch (header->opcode.Value()) {
    case PM4ItOpcode::ClearState:
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetUconfigReg:
        return true;
    case PM4ItOpcode::SetShReg: {
        const auto& packet = *AsPacket<PM4CmdSetData>(reinterpret_cast<const u32*>(header));
        return ChangesPipelineShRegisters(regs, packet.reg_offset.Value(), packet.NumValues());
    }
    // Index, instance and draw packets end up here. They do alter registers when applied, but are
    // reported as leaving the pipeline alone.
    default:
        return false;
    }
}

} // namespace AmdGpu
