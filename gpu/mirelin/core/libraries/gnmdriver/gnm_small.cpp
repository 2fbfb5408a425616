// The logging stubs, one table read by one handler form, and the small entries of the library:
// workload bookkeeping, the geometry-shader ring sizes, the tessellation-factor ring, the
// CU-mask translation and the size of the internal context-state command.

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "common/log.h"
#include "core/libraries/gnmdriver/gnm_stubs.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "shim/memory_manager.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

namespace {

constexpr int Trace = spdlog::level::trace;
constexpr int Error = spdlog::level::err;
using enum StubResult;

struct StubSpec {
    std::string_view name;
    int level;
    std::string_view message;
    StubResult kind;
    u32 value;
};

constexpr StubSpec StubSpecs[] = {
#define STUB(name, level, message, kind, value) {#name, level, message, kind, value},
#include "core/libraries/gnmdriver/gnm_stubs.inc"
#undef STUB
};
constexpr std::size_t NumStubs = std::size(StubSpecs);
static_assert(NumStubs == 179);

// The one handler form: every row's handler is this function for its index.
template <std::size_t I>
u32 PS4_SYSV_ABI Stub() noexcept {
    constexpr const StubSpec& row = StubSpecs[I];
    if (Common::Log::ShouldLog(row.level)) {
        Common::Log::Write(Common::Log::Class::Lib_GnmDriver, row.level, __FILE__, __LINE__,
                           row.name.data(), std::string{row.message});
    }
    return row.kind == Value ? row.value : 0;
}

template <std::size_t... I>
std::array<StubRow, NumStubs> MakeRows(std::index_sequence<I...>) {
    return {StubRow{StubSpecs[I].name, StubSpecs[I].level, StubSpecs[I].message,
                    StubSpecs[I].kind, StubSpecs[I].value, reinterpret_cast<u64>(&Stub<I>)}...};
}

constexpr VAddr TessellationFactorsRing = 0x7F0000000;
std::atomic<VAddr> tessellation_factors_ring_addr{0};

} // namespace

std::span<const StubRow> StubRows() {
    static const auto rows = MakeRows(std::make_index_sequence<NumStubs>{});
    return rows;
}

s32 PS4_SYSV_ABI sceGnmCreateWorkloadStream(u64 param1, u32* workload_stream) noexcept {
    if (param1 == 0 || workload_stream == nullptr) {
        return 3;
    }
    *workload_stream = 1;
    return 0;
}

s32 PS4_SYSV_ABI sceGnmBeginWorkload(u32 workload_stream, u64* workload) noexcept {
    if (workload == nullptr) {
        return 3;
    }
    if (workload_stream < 16) {
        *workload = 1;
        return 0;
    }
    *workload = 0;
    return 1;
}

s32 PS4_SYSV_ABI sceGnmEndWorkload(u64 workload) noexcept {
    return workload >= 1 && workload <= 0x0FFFFFFFFFFFFFFFull ? 0 : 2;
}

s32 PS4_SYSV_ABI sceGnmSetGsRingSizes(u32 esgs_ring_size, u32 gsvs_ring_size) noexcept {
    LOG_TRACE(Lib_GnmDriver, "esgs_ring_size = {:#x}, gsvs_ring_size = {:#x}", esgs_ring_size,
              gsvs_ring_size);
    const auto valid = [](u32 size) {
        return size >= 0x400000 && size <= 0x800000 && size % 0x100000 == 0;
    };
    if (!valid(esgs_ring_size) || !valid(gsvs_ring_size)) {
        return 0x08000000;
    }
    AmdGpu::Liverpool* liverpool = GetLiverpool();
    if (liverpool == nullptr) {
        return 0;
    }
    // The register file belongs to the processor thread: the stores land there before its next
    // packet, and the draw pipe carries them to the recording thread with it.
    liverpool->SendCommand<false>([liverpool, esgs_ring_size, gsvs_ring_size] {
        AmdGpu::Regs& regs = liverpool->regs;
        regs.vgt_esgs_ring_size = esgs_ring_size >> 8;
        regs.vgt_gsvs_ring_size = gsvs_ring_size >> 8;
        liverpool->pipe_dirty.MarkField(regs, regs.vgt_esgs_ring_size);
        liverpool->pipe_dirty.MarkField(regs, regs.vgt_gsvs_ring_size);
    });
    return 0;
}

VAddr PS4_SYSV_ABI sceGnmGetTheTessellationFactorRingBufferBaseAddress() noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (tessellation_factors_ring_addr.load() == 0) {
        (void)Core::MemoryManager::Instance();
        tessellation_factors_ring_addr = TessellationFactorsRing;
    }
    return tessellation_factors_ring_addr.load();
}

s32 PS4_SYSV_ABI sceGnmLogicalCuMaskToPhysicalCuMask(s64 unused, s32 logical_cu_mask) noexcept {
    (void)unused;
    LOG_INFO(Lib_GnmDriver, "called, logical_cu_mask: {}", logical_cu_mask);
    return logical_cu_mask;
}

int PS4_SYSV_ABI sceGnmDrawInitToDefaultContextStateInternalSize() noexcept {
    LOG_TRACE(Lib_GnmDriver, "called");
    return GetCompiledSdkVersion() >= 0x4000000 ? 256 : 32;
}

} // namespace Libraries::GnmDriver
