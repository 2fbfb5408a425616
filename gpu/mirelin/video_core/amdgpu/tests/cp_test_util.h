// Helpers of the command-processor tests: a mapped guest arena for command buffers and labels,
// PM4 packet building, and access to the processor's walkers.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memory/handlers.h"
#include "memory/memory.h"
#include "video_core/amdgpu/liverpool.h"

namespace AmdGpu {

// Reaches the processor's private walkers and state for tests.
class LiverpoolTestAccess {
public:
    static Liverpool::Task Walk(Liverpool& lp, std::span<const u32> dcb,
                                std::span<const u32> ccb = {}) {
        return lp.ProcessGraphics(dcb, ccb, Liverpool::NoSeq);
    }
    // A compute buffer walked as an indirect buffer of a freshly mapped compute queue.
    static Liverpool::Task WalkCompute(Liverpool& lp, std::span<const u32> acb) {
        static u32 read_pointer = 0;
        const u32 vqid = lp.MapComputeQueue(0, &read_pointer, 0, 0);
        EXPECT_NE(vqid, 0u);
        return lp.ProcessCompute<true>(acb, vqid - 1, 0);
    }
    // What the processor's destruction does first: its walkers' waits give up.
    static void RequestStop(Liverpool& lp) { lp.process_stop_source.request_stop(); }
    static bool StopRequested(Liverpool& lp) { return lp.process_stop.stop_requested(); }
    static u32 NumCommands(Liverpool& lp) { return lp.num_commands.load(); }
    static u32 NumMappedQueues(Liverpool& lp) {
        std::scoped_lock lock{lp.submit_mutex};
        return lp.num_mapped_queues;
    }
};

} // namespace AmdGpu

namespace Testing {

// Guest memory for command buffers: a fixed range of flexible memory, mapped once per process.
inline constexpr VAddr ArenaBase = 0x2000000000ull;
inline constexpr u64 ArenaSize = 0x800000;
// An address inside the guest range that is never mapped.
inline constexpr VAddr UnmappedAddress = 0x3000000000ull;

inline void MapArena() {
    static const bool mapped = [] {
        runtime_memory_reserve();
        void* at = reinterpret_cast<void*>(ArenaBase);
        return guest_memory::map_flexible(&at, ArenaSize, kProtCpuRead | kProtCpuWrite, 0x10) ==
                   0 &&
               reinterpret_cast<VAddr>(at) == ArenaBase;
    }();
    ASSERT_TRUE(mapped);
}

// Bump allocation of guest memory, zeroed, from the arena.
class GuestArena {
public:
    GuestArena() {
        MapArena();
        std::memset(reinterpret_cast<void*>(ArenaBase), 0, ArenaSize);
    }
    VAddr Alloc(u64 size, u64 align = 256) {
        next = (next + align - 1) / align * align;
        const VAddr at = next;
        next += size;
        EXPECT_LE(next, ArenaBase + ArenaSize);
        return at;
    }
    // Copies words so that they end where the arena's mapped memory ends.
    static std::span<const u32> PutAtEnd(const std::vector<u32>& words) {
        const VAddr at = ArenaBase + ArenaSize - words.size() * 4;
        std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
        return {reinterpret_cast<const u32*>(at), words.size()};
    }
    // Copies words into fresh guest memory and returns them as a span in place.
    std::span<const u32> Put(const std::vector<u32>& words) {
        const VAddr at = Alloc(std::max<u64>(words.size() * 4, 4));
        std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
        return {reinterpret_cast<const u32*>(at), words.size()};
    }

private:
    VAddr next = ArenaBase;
};

template <typename T>
T Peek(VAddr address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
    return value;
}

template <typename T>
void Poke(VAddr address, T value) {
    __atomic_store_n(reinterpret_cast<T*>(address), value, __ATOMIC_RELEASE);
}

// A type-3 packet: header and body.
inline std::vector<u32> Pkt(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    std::vector<u32> words{AmdGpu::PM4Type3Header{opcode, static_cast<u32>(body.size()) - 1}.raw};
    words.insert(words.end(), body);
    return words;
}

inline std::vector<u32> Cat(std::initializer_list<std::vector<u32>> parts) {
    std::vector<u32> words;
    for (const auto& part : parts) {
        words.insert(words.end(), part.begin(), part.end());
    }
    return words;
}

inline u32 Lo(u64 v) {
    return static_cast<u32>(v);
}
inline u32 Hi(u64 v) {
    return static_cast<u32>(v >> 32);
}

// WAIT_REG_MEM in memory space: function, address, reference, mask.
inline std::vector<u32> WaitMem(u32 function, VAddr address, u32 ref, u32 mask = 0xFFFFFFFF) {
    return Pkt(AmdGpu::PM4ItOpcode::WaitRegMem,
               {function | (1u << 4), Lo(address), Hi(address), ref, mask, 10});
}

inline std::vector<u32> DrawAuto(u32 indices) {
    return Pkt(AmdGpu::PM4ItOpcode::DrawIndexAuto, {indices, 2});
}

inline std::vector<u32> SetContext(u32 reg_offset, std::initializer_list<u32> values) {
    std::vector<u32> body{reg_offset};
    body.insert(body.end(), values);
    std::vector<u32> words{AmdGpu::PM4Type3Header{AmdGpu::PM4ItOpcode::SetContextReg,
                                                  static_cast<u32>(body.size()) - 1}
                               .raw};
    words.insert(words.end(), body.begin(), body.end());
    return words;
}

// Polls until the condition holds; false after the time-out (a failure, never a hang).
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::seconds timeout = std::chrono::seconds{30}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    return true;
}

// Runs a walker on the calling thread until it finishes; false when it is still waiting after
// max_resumes resumptions.
inline bool RunToEnd(AmdGpu::Liverpool::Task& task, int max_resumes = 1000) {
    for (int i = 0; i < max_resumes && !task.Done(); ++i) {
        task.Resume();
    }
    return task.Done();
}

} // namespace Testing
