// The console's graphics driver library (libSceGnmDriver) as guest code calls it: submission of
// command buffers and its pacing, the default-state streams and the small entries.
#pragma once

#include "common/abi.h"
#include "common/types.h"

namespace Core::Loader {
// Only a pointer crosses this interface, so the loader's header is not pulled into each file that
// includes this one.
class SymbolsResolver;
}

namespace AmdGpu {
// Enough to pass the pointer around; a file that calls into the processor needs its full header.
class Liverpool;
}

namespace Libraries::Kernel {
// Found as Kernel::OrbisKernelEvent below, because lookup from GnmDriver goes through the
// enclosing Libraries namespace.
struct OrbisKernelEvent;
}

namespace Libraries::GnmDriver {

// Creates the command processor, registers the pacing handler on GpuIdle and adds the
// library's rows to the symbol table.
void RegisterLib(Core::Loader::SymbolsResolver* sym);
// Whether the registration made a presenter that draws flipped frames; without one the command
// processor walks command buffers and nothing is drawn.
bool HasPresenter();

// The command processor the library created; null before registration.
AmdGpu::Liverpool* GetLiverpool();
// The SDK version the game was compiled with (0 when the query failed).
u32 GetCompiledSdkVersion();

// Submission.
s32 PS4_SYSV_ABI sceGnmSubmitCommandBuffers(u32 count, const u32* dcb_gpu_addrs[],
                                            u32* dcb_sizes_in_bytes, const u32* ccb_gpu_addrs[],
                                            u32* ccb_sizes_in_bytes) noexcept;
// Guest code reaches this through a raw address in the symbol table, so the compiler cannot notice
// if the parameters stop matching what games pass. The same holds for the other registered entries
// here. None of them may let an exception out, since noexcept would end the process.
s32 PS4_SYSV_ABI sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count,
                                                       const u32* dcb_gpu_addrs[],
                                                       u32* dcb_sizes_in_bytes,
                                                       const u32* ccb_gpu_addrs[],
                                                       u32* ccb_sizes_in_bytes) noexcept;
// The buffers are not const, unlike in the plain form, because the flip packet at the end of the
// last DCB is rewritten in place. This form passes workload 0 to the one below.
s32 PS4_SYSV_ABI sceGnmSubmitAndFlipCommandBuffers(u32 count, u32* dcb_gpu_addrs[],
                                                   u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
                                                   u32* ccb_sizes_in_bytes, u32 vo_handle,
                                                   u32 buf_idx, u32 flip_mode,
                                                   s64 flip_arg) noexcept;
// Returns 0 on success, 0x80D11000 for rejected arguments, 0x80D11081 when the flip queue is full,
// and otherwise the code from video output. After any failure no buffer has been submitted and the
// flip packet is unchanged.
s32 PS4_SYSV_ABI sceGnmSubmitAndFlipCommandBuffersForWorkload(
    u32 workload, u32 count, u32* dcb_gpu_addrs[], u32* dcb_sizes_in_bytes, u32* ccb_gpu_addrs[],
    u32* ccb_sizes_in_bytes, u32 vo_handle, u32 buf_idx, u32 flip_mode, s64 flip_arg) noexcept;
// Ends the frame. It first waits for the gate itself, so it can block on the frame before.
// Requires a prior RegisterLib.
s32 PS4_SYSV_ABI sceGnmSubmitDone() noexcept;
// Returns 1 when a submission would not have to wait for the previous frame and 0 otherwise; does
// not block.
int PS4_SYSV_ABI sceGnmAreSubmitsAllowed() noexcept;

// Compute queues.
int PS4_SYSV_ABI sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, VAddr ring_base_addr,
                                       u32 ring_size_dw, u32* read_ptr_addr) noexcept;
// The first five parameters are those of the plain form. The ring size is in dwords, unlike the
// byte sizes of the submission calls.
int PS4_SYSV_ABI sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id,
                                                   VAddr ring_base_addr, u32 ring_size_dw,
                                                   u32* read_ptr_addr, u32 pipePriority) noexcept;
// Takes a single queue number, not the pipe and queue pair used for mapping.
int PS4_SYSV_ABI sceGnmUnmapComputeQueue(u32 vqid) noexcept;
// The offset is in dwords: 64 stands for 256 bytes into the ring. There is no result, so the
// caller cannot learn of a refusal from the call.
void PS4_SYSV_ABI sceGnmDingDong(u32 gnm_vqid, u32 next_offs_dw) noexcept;
// The workload is 64 bits wide here, as sceGnmBeginWorkload hands it out, while the submission
// calls take 32 bits.
void PS4_SYSV_ABI sceGnmDingDongForWorkload(u32 gnm_vqid, u32 next_offs_dw,
                                            u64 workload_id) noexcept;

// End-of-pipe events.
s32 PS4_SYSV_ABI sceGnmAddEqEvent(s64 eq, u64 id, void* udata) noexcept;
// Names the event by the same queue and id that were given when it was added; the user data is not
// needed.
s32 PS4_SYSV_ABI sceGnmDeleteEqEvent(s64 eq, u64 id) noexcept;
// Only reads the event, which the const pointer guarantees to callers.
int PS4_SYSV_ABI sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev) noexcept;

// Draw and dispatch builders: each fills the run of size dwords the game reserved at cmdbuf
// and returns 0, or -1 with nothing written.
s32 PS4_SYSV_ABI sceGnmDrawIndex(u32* cmdbuf, u32 size, u32 index_count, u64 index_addr,
                                 u32 flags, u32 type) noexcept;
// Has no index address, as an automatic draw counts its vertices up itself.
s32 PS4_SYSV_ABI sceGnmDrawIndexAuto(u32* cmdbuf, u32 size, u32 index_count, u32 flags) noexcept;
// Takes an offset in place of the address sceGnmDrawIndex has, and in front of the count instead
// of after it.
s32 PS4_SYSV_ABI sceGnmDrawIndexOffset(u32* cmdbuf, u32 size, u32 index_offset, u32 index_count,
                                       u32 flags) noexcept;
// No vertex or instance count is passed, as an indirect draw has the GPU read them from memory.
// The location is a 32-bit offset and not a full address.
s32 PS4_SYSV_ABI sceGnmDrawIndirect(u32* cmdbuf, u32 size, u32 data_offset, u32 shader_stage,
                                    u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                    u32 flags) noexcept;
// Has the same signature as sceGnmDrawIndirect, so the compiler would not catch one being used for
// the other.
s32 PS4_SYSV_ABI sceGnmDrawIndexIndirect(u32* cmdbuf, u32 size, u32 data_offset,
                                         u32 shader_stage, u32 vertex_sgpr_offset,
                                         u32 instance_sgpr_offset, u32 flags) noexcept;
// The count limit sits between the data offset and the shader stage and moves the later arguments
// one place along from the single draw.
s32 PS4_SYSV_ABI sceGnmDrawIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset, u32 max_count,
                                         u32 shader_stage, u32 vertex_sgpr_offset,
                                         u32 instance_sgpr_offset, u32 flags) noexcept;
s32 PS4_SYSV_ABI sceGnmDrawIndexIndirectMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                              u32 max_count, u32 shader_stage,
                                              u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                              u32 flags) noexcept;
// The actual number of draws is read from count_addr, a full 64-bit address, and max_count is its
// upper limit.
s32 PS4_SYSV_ABI sceGnmDrawIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                              u32 max_count, u64 count_addr, u32 shader_stage,
                                              u32 vertex_sgpr_offset, u32 instance_sgpr_offset,
                                              u32 flags) noexcept;
s32 PS4_SYSV_ABI sceGnmDrawIndexIndirectCountMulti(u32* cmdbuf, u32 size, u32 data_offset,
                                                   u32 max_count, u64 count_addr,
                                                   u32 shader_stage, u32 vertex_sgpr_offset,
                                                   u32 instance_sgpr_offset, u32 flags) noexcept;
s32 PS4_SYSV_ABI sceGnmDispatchDirect(u32* cmdbuf, u32 size, u32 threads_x, u32 threads_y,
                                      u32 threads_z, u32 flags) noexcept;
// The group counts that sceGnmDispatchDirect receives as arguments come from memory here, at a
// 32-bit offset.
s32 PS4_SYSV_ABI sceGnmDispatchIndirect(u32* cmdbuf, u32 size, u32 data_offset,
                                        u32 flags) noexcept;
// Takes a full 64-bit address where the form above takes an offset, and a modifier where that one
// takes flags.
s32 PS4_SYSV_ABI sceGnmDispatchIndirectOnMec(u32* cmdbuf, u32 size, u64 args,
                                             u32 modifier) noexcept;
// Not supported: stops the runtime.
s32 PS4_SYSV_ABI sceGnmDrawIndexMultiInstanced() noexcept;

// Markers, waits and small state builders.
s32 PS4_SYSV_ABI sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* marker) noexcept;
s32 PS4_SYSV_ABI sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* marker) noexcept;
// The color travels as its own argument after the text and is not part of the string.
s32 PS4_SYSV_ABI sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* marker,
                                             u32 color) noexcept;
// Carries no text, because a pop refers to the innermost open push.
s32 PS4_SYSV_ABI sceGnmInsertPopMarker(u32* cmdbuf, u32 size) noexcept;
s32 PS4_SYSV_ABI sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) noexcept;
// Declared without parameters, so whatever the guest passes is not received and no command buffer
// can be written. The next entry is declared the same way.
s32 PS4_SYSV_ABI sceGnmInsertSetColorMarker() noexcept;
s32 PS4_SYSV_ABI sceGnmInsertThreadTraceMarker() noexcept;
// The handle is signed here but unsigned in the flip submission, which converts it before calling
// video output.
s32 PS4_SYSV_ABI sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle,
                                          u32 buf_idx) noexcept;
s32 PS4_SYSV_ABI sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 addr, u32 mask,
                                            u32 cmp_func, u32 ref) noexcept;
s32 PS4_SYSV_ABI sceGnmComputeWaitSemaphore(u32* cmdbuf, u32 size, u64 sem_addr,
                                            u32 flags) noexcept;
// The group size is passed less one: a group of 64 primitives is given as 63.
s32 PS4_SYSV_ABI sceGnmSetVgtControl(u32* cmdbuf, u32 size, u32 prim_group_sz_minus_one,
                                     u32 partial_vs_wave_mode,
                                     u32 wd_switch_only_on_eop_mode) noexcept;
s32 PS4_SYSV_ABI sceGnmResetVgtControl(u32* cmdbuf, u32 size) noexcept;
// Not a command buffer builder: it takes a plain output buffer whose size is in bytes, not dwords.
s32 PS4_SYSV_ABI sceGnmSetupMipStatsReport(void* output_buffer, u32 size_in_bytes,
                                           u8 intervals_between_reports,
                                           u8 num_reports_before_reset,
                                           u32 mip_stats_reset_force) noexcept;

// Shader register setters: the program, resource and context registers of one stage from the
// register block of a shader binary; 0, or -1 with nothing written.
s32 PS4_SYSV_ABI sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) noexcept;
// The modifier is the only addition to the form above.
s32 PS4_SYSV_ABI sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs,
                                               u32 modifier) noexcept;
s32 PS4_SYSV_ABI sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept;
// Same signature as sceGnmSetPsShader. Games import the two under separate names, so both must
// keep their own table entry.
s32 PS4_SYSV_ABI sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept;
s32 PS4_SYSV_ABI sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept;
s32 PS4_SYSV_ABI sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) noexcept;
// The modifier comes after the registers. The vertex, ES and LS setters take one, while the GS and
// pixel setters do not.
s32 PS4_SYSV_ABI sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs,
                                   u32 shader_modifier) noexcept;
s32 PS4_SYSV_ABI sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs,
                                      u32 shader_modifier) noexcept;
s32 PS4_SYSV_ABI sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) noexcept;
s32 PS4_SYSV_ABI sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) noexcept;
s32 PS4_SYSV_ABI sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs,
                                   u32 shader_modifier) noexcept;
// The last argument is the LS and HS configuration, not a modifier. Both are u32, so a mix-up
// compiles without a word.
s32 PS4_SYSV_ABI sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs,
                                   u32 ls_hs_config) noexcept;
s32 PS4_SYSV_ABI sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs,
                                      u32 ls_hs_config) noexcept;
s32 PS4_SYSV_ABI sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs,
                                   u32 shader_modifier) noexcept;
// The library's own programs: pixel ids 0 and 1, vertex id 0; 0x8EEE00FF for another id.
s32 PS4_SYSV_ABI sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id,
                                           u32 shader_modifier) noexcept;
s32 PS4_SYSV_ABI sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id,
                                           u32 shader_modifier) noexcept;

// Small entries.
s32 PS4_SYSV_ABI sceGnmCreateWorkloadStream(u64 param1, u32* workload_stream) noexcept;
// Takes the stream number that sceGnmCreateWorkloadStream writes and gives back the workload
// through the pointer.
s32 PS4_SYSV_ABI sceGnmBeginWorkload(u32 workload_stream, u64* workload) noexcept;
// Takes the workload by value, as sceGnmBeginWorkload gave it out.
s32 PS4_SYSV_ABI sceGnmEndWorkload(u64 workload) noexcept;
// 0, or 0x08000000 for a size outside 4-8 MiB in whole MiB.
s32 PS4_SYSV_ABI sceGnmSetGsRingSizes(u32 esgs_ring_size, u32 gsvs_ring_size) noexcept;
// The result is an address, so there is no room for an error code.
VAddr PS4_SYSV_ABI sceGnmGetTheTessellationFactorRingBufferBaseAddress() noexcept;
// The first parameter must stay although it is unused, because it keeps the mask in the second
// argument register.
s32 PS4_SYSV_ABI sceGnmLogicalCuMaskToPhysicalCuMask(s64 unused, s32 logical_cu_mask) noexcept;
int PS4_SYSV_ABI sceGnmDrawInitToDefaultContextStateInternalSize() noexcept;

// Default-state streams (runs of dwords written into the game's command buffer).
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState(u32* cmdbuf, u32 size) noexcept;
// The stream functions that take a buffer share one signature, so only the name in the handler
// table keeps the versions apart. A wrong pairing would compile.
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState175(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState200(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitDefaultHardwareState350(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDispatchInitDefaultHardwareState(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextState(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextState400(u32* cmdbuf, u32 size) noexcept;
u32 PS4_SYSV_ABI sceGnmDrawInitToDefaultContextStateInternalCommand(u32* cmdbuf,
                                                                    u32 size) noexcept;

// GPU core clock in Hz: 800 MHz on the base model, 911 MHz on the enhanced one.
u32 PS4_SYSV_ABI sceGnmGetGpuCoreClockFrequency() noexcept;

} // namespace Libraries::GnmDriver
