/*
 * Puts walker bytes into one process-wide, append-only buffer, hands out pointers into its
 * executable view, and turns a faulting guest load into a read of zero. Freshly assembled bytes go
 * straight to the install step, while stored bytes must first pass parsing, checking and
 * re-emission, all done before the lock is taken. Both paths then hold the same mutex, look for
 * equal bytes in the cache and append only on a miss. The fault handler never takes that mutex: it
 * sees the buffer only through two atomics, its start and its used size.
 */
#include "shader_recompiler/srt/walker_code.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/assert.h"
#include "common/decoder.h"
#include "common/log.h"
#include "shim/fault_context.h"
#include "shim/signal_dispatch.h"
#include "fault/fault.h"
#include "shader_recompiler/srt/walker_assembler.h"

namespace Shader {

namespace {

constexpr std::size_t CodeBufferSize = 0x2000000;
// Walkers read back from the pipeline cache's files fill the buffer only up to here: the rest is
// kept for the walkers that translation makes (a full buffer is fatal to it), so a folder of many
// valid walkers costs translations, never the run.
constexpr std::size_t StoredWalkerLimit = CodeBufferSize - CodeBufferSize / 8;
// Faults logged one by one; later ones are only counted.
constexpr u64 LoggedFaults = 8;

struct CodeBuffer {
    u8* writable = nullptr;
    // Published for the fault handler, which reads both without a lock.
    std::atomic<const u8*> executable{nullptr};
    // Bytes in use, which is also the offset of the next walker. It only grows, and only under the
    // codegen mutex.
    std::atomic<std::size_t> size{0};
};

CodeBuffer g_srt_code;
std::mutex g_srt_codegen_mutex;
SrtWalkerCache g_srt_walker_cache;
// A plain bool is enough because it is read and written only under the codegen mutex.
bool g_fault_handler_registered = false;
std::atomic<u64> g_fault_count{0};

// The hash only narrows the search; Find compares the full bytes, so a collision cannot return the
// wrong walker.
u64 HashBytes(const u8* code, std::size_t size) {
    return std::hash<std::string_view>{}({reinterpret_cast<const char*>(code), size});
}

void RegisterFaultHandlerLocked() {
    if (g_fault_handler_registered) {
        return;
    }
    // The handler decodes with the process-wide decoder: make it before any fault can need it.
    (void)Common::DecoderImpl::Instance();
    Core::SignalDispatch::Instance()->RegisterAccessViolationHandler(SrtWalkerSignalHandler, 1);
    g_fault_handler_registered = true;
}

// The cached copy of equal bytes, or a new copy when the buffer's end stays within `limit`;
// null when it would not.
PFN_SrtWalker InstallLocked(std::span<const u8> code, std::size_t limit) {
    ASSERT(!code.empty());
    if (g_srt_code.writable == nullptr) {
        u8* writable = nullptr;
        const u8* executable = nullptr;
        ASSERT_MSG(Detail::MapWalkerMemory(CodeBufferSize, &writable, &executable),
                   "cannot map the SRT walker code buffer");
        g_srt_code.writable = writable;
        // Until the first append the size is still 0, so the handler sees an empty range and
        // declines.
        g_srt_code.executable.store(executable, std::memory_order_release);
    }
    // Done before any pointer is returned, so a walker cannot run without its handler.
    RegisterFaultHandlerLocked();
    // Looked up before the limit test, so bytes already installed are still returned once the
    // buffer is past the limit.
    if (const PFN_SrtWalker cached = g_srt_walker_cache.Find(code.data(), code.size())) {
        return cached;
    }
    const std::size_t at = g_srt_code.size.load(std::memory_order_relaxed);
    // The first test protects the unsigned subtraction: translation may have moved the end past
    // the stored limit, and limit - at would then wrap to a huge value. With the stored limit of
    // 0x1C00000 and the end at 0x1BFFFF0, 0x10 bytes fit and 0x11 do not.
    if (at > limit || code.size() > limit - at) {
        return nullptr;
    }
    std::memcpy(g_srt_code.writable + at, code.data(), code.size());
    // Stored after the copy and with release order, so a handler that reads the new size also sees
    // the bytes below it.
    g_srt_code.size.store(at + code.size(), std::memory_order_release);
    // Both views map the same memory, so the offset written through one is the offset to run in
    // the other.
    const auto walker = reinterpret_cast<PFN_SrtWalker>(
        const_cast<u8*>(g_srt_code.executable.load(std::memory_order_relaxed) + at));
    g_srt_walker_cache.Store(walker, code.data(), code.size());
    return walker;
}

} // namespace

PFN_SrtWalker SrtWalkerCache::Find(const u8* code, std::size_t size) const {
    if (code == nullptr || size == 0) {
        return nullptr;
    }
    const auto [first, last] = entries.equal_range(HashBytes(code, size));
    for (auto it = first; it != last; ++it) {
        const std::vector<u8>& bytes = it->second.bytes;
        if (bytes.size() == size && std::memcmp(bytes.data(), code, size) == 0) {
            return it->second.code;
        }
    }
    return nullptr;
}

bool SrtWalkerCache::Store(PFN_SrtWalker executable, const u8* code, std::size_t size) {
    if (executable == nullptr || code == nullptr || size == 0 || Find(code, size) != nullptr) {
        return false;
    }
    // The entry owns a copy of the bytes, so the caller's buffer need not outlive the call.
    entries.emplace(HashBytes(code, size), Entry{executable, std::vector<u8>(code, code + size)});
    return true;
}

PFN_SrtWalker InstallWalkerCode(std::span<const u8> code) {
    std::scoped_lock lock{g_srt_codegen_mutex};
    const PFN_SrtWalker walker = InstallLocked(code, CodeBufferSize);
    ASSERT_MSG(walker != nullptr, "SRT walker code buffer is full");
    return walker;
}

PFN_SrtWalker RegisterWalkerCode(const u8* bytes, std::size_t size, u32 flattened_bufsize_dw) {
    // Doubles as the verdict: the tests run in order, the first to fail leaves its reason here,
    // and empty means accepted.
    std::string why;
    if (bytes == nullptr || size == 0) {
        why = "no code";
    } else if (const auto parsed = Srt::ParseWalker({bytes, size}); !parsed) {
        why = "bytes that are not walker code";
    } else if (why = Srt::CheckWalker(*parsed, flattened_bufsize_dw); why.empty()) {
        // Parsing matched form by form; the whole walker must re-emit to the same bytes.
        Srt::WalkerAssembler assembler;
        for (const Srt::WalkerInst& inst : *parsed) {
            assembler.Emit(inst);
        }
        const std::span<const u8> again = assembler.Code();
        if (again.size() != size || std::memcmp(again.data(), bytes, size) != 0) {
            why = "bytes that do not re-emit identically";
        }
    }
    if (!why.empty()) {
        LOG_ERROR(Render_Recompiler, "Stored SRT walker refused ({} bytes, flat size {}): {}",
                  size, flattened_bufsize_dw, why);
        return nullptr;
    }
    std::scoped_lock lock{g_srt_codegen_mutex};
    if (const PFN_SrtWalker walker = InstallLocked({bytes, size}, StoredWalkerLimit)) {
        return walker;
    }
    // Guarded by the lock held here.
    static bool reported = false;
    if (!reported) {
        reported = true;
        LOG_ERROR(Render_Recompiler,
                  "Stored SRT walker refused: stored walkers fill the walker code buffer ({} of {} "
                  "bytes); this and later ones are translated anew",
                  g_srt_code.size.load(std::memory_order_relaxed), StoredWalkerLimit);
    }
    return nullptr;
}

void RegisterSrtWalkerFaultHandler() {
    std::scoped_lock lock{g_srt_codegen_mutex};
    RegisterFaultHandlerLocked();
}

bool SrtWalkerSignalHandler(void* context, void* fault_address) noexcept {
    if (runtime_fault_recover != nullptr) {
        return false;
    }
    const u8* start = g_srt_code.executable.load(std::memory_order_acquire);
    if (start == nullptr) {
        return false;
    }
    const u64 begin = reinterpret_cast<u64>(start);
    const u64 end = begin + g_srt_code.size.load(std::memory_order_acquire);
    const u64 rip = reinterpret_cast<u64>(Common::GetRip(context));
    if (rip < begin || rip >= end) {
        return false;
    }
    ZydisDecodedInstruction decoded;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // An x86 instruction is at most 15 bytes long; near the end the length is cut to what is
    // published, so 6 bytes before it only 6 are decoded.
    if (ZYAN_FAILED(Common::DecoderImpl::Instance().decodeInstruction(
            decoded, operands, reinterpret_cast<const void*>(rip),
            std::min<u64>(end - rip, 15)))) {
        return false;
    }
    // Only the two guest loads of the walker forms read memory that can fault.
    if (decoded.mnemonic != ZYDIS_MNEMONIC_MOV || decoded.operand_count_visible != 2 ||
        operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY || operands[1].mem.base != ZYDIS_REGISTER_RAX) {
        return false;
    }
    int reg;
    // 7 and 10 are the x86-64 numbers of rdi and r10, the destinations of the child table load and
    // the dword load.
    if (operands[0].reg.value == ZYDIS_REGISTER_RDI) {
        reg = 7;
    } else if (operands[0].reg.value == ZYDIS_REGISTER_R10D) {
        reg = 10;
    } else {
        return false;
    }
    FaultRecord& record = *static_cast<FaultRecord*>(context);
    record.Reg(reg) = 0;
    // Without this the thread would return to the same load and fault again.
    record.Rip() = rip + decoded.length;
    // fetch_add returns the old value, so the first fault counts as 1 and the eighth is the last
    // one logged.
    const u64 count = g_fault_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count <= LoggedFaults) {
        LOG_WARNING(Render_Recompiler, "SRT walker load at {:#x} faulted on {}; it reads zero{}",
                    rip, fault_address,
                    count == LoggedFaults ? " (further faults are only counted)" : "");
    }
    return true;
}

u64 SrtWalkerFaultCount() noexcept {
    return g_fault_count.load(std::memory_order_relaxed);
}

// The length is not looked up: the caller must pass the size the walker was installed with.
std::span<const u8> InstalledWalkerBytes(PFN_SrtWalker walker, std::size_t size) {
    return {reinterpret_cast<const u8*>(walker), size};
}

} // namespace Shader
