// The dispatch road of the rasterizer's tests: guest command buffers built with the graphics
// driver's builders, walked by the command processor's own thread, which calls a real
// rasterizer; guest memory at GuestBase, programs placed with their binary header, results read
// back through guest memory as a CPU thread of the game would.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compute_commands.h"
#include "compute_corpus.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "rasterizer_fixture.h"
#include "shim/ps4_settings.h"
#include "test_rasterizer.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_binary_info.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace Vulkan::Testing {

using GcnRun::GuestBuffer;

constexpr VAddr GuestBase = 0x2000000000ULL; // also where the corpus keeps its tables
constexpr u64 GuestSize = 64ULL << 20;
// The corpus places its buffers at small addresses; they move by this much into guest memory,
// keeping their alignment below 1 MiB.
constexpr u64 BufferShift = 0x2000100000ULL;
constexpr VAddr ProgramAt = GuestBase + 0x3000000;
constexpr VAddr CommandsAt = GuestBase + 0x3100000;
// A raw V# of the corpus's builders selects x, y, z, w in dword 3's low twelve bits.
constexpr u32 BufferSelects = 0xFAC;

inline std::vector<u32> Packet(AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
    std::vector<u32> words{AmdGpu::PM4Type3Header{opcode, static_cast<u32>(body.size()) - 1}.raw};
    words.insert(words.end(), body);
    return words;
}

// Moves every V# of the case that points into one of its buffers, and the buffers, by
// BufferShift: in the user data and in the guest tables.
inline void MoveIntoGuestMemory(GcnCorpus::Case& c) {
    const auto move_sharps = [&](u32* words, std::size_t count) {
        for (std::size_t i = 0; i + 3 < count; ++i) {
            if ((words[i + 3] & 0xFFF) != BufferSelects) {
                continue;
            }
            const u64 base = words[i] | (u64{words[i + 1] & 0xFF} << 32);
            const bool inside = std::ranges::any_of(c.program.buffers, [&](const GuestBuffer& b) {
                return base >= b.address && base <= b.address + b.data.size();
            });
            if (!inside) {
                continue;
            }
            const u64 moved = base + BufferShift;
            words[i] = static_cast<u32>(moved);
            words[i + 1] = (words[i + 1] & ~0xFFu) | static_cast<u32>((moved >> 32) & 0xFF);
        }
    };
    move_sharps(c.program.user_data.data(), c.program.user_data.size());
    for (GuestBuffer& table : c.guest_tables) {
        move_sharps(reinterpret_cast<u32*>(table.data.data()), table.data.size() / 4);
    }
    for (GuestBuffer& buffer : c.program.buffers) {
        buffer.address += BufferShift;
    }
}

// Reads guest memory as a CPU thread of the game would: pages the GPU wrote fault, and the
// rasterizer brings the GPU's bytes first.
inline std::vector<u32> ReadWords(VAddr address, std::size_t count) {
    std::vector<u32> words(count);
    VideoCore::Test::OnFaultingThread(
        [&] { std::memcpy(words.data(), reinterpret_cast<const void*>(address), count * 4); });
    return words;
}

inline void WriteBytes(VAddr address, const void* data, std::size_t size) {
    VideoCore::Test::OnFaultingThread(
        [&] { std::memcpy(reinterpret_cast<void*>(address), data, size); });
}

class RasterizerDispatch : public RasterizerTest {
protected:
    void SetUp() override {
        StartRasterizer(GuestBase, GuestSize);
    }

    void TearDown() override {
        StopRasterizer();
    }

    // The program's code followed by its binary header, at ProgramAt.
    static void PlaceProgram(const GcnCorpus::GuestShader& shader) {
        PlaceComputeProgram(shader, ProgramAt);
    }

    // The guest tables and buffers of a case in guest memory.
    static void PlaceData(const GcnCorpus::Case& c) {
        for (const GuestBuffer& table : c.guest_tables) {
            WriteBytes(table.address, table.data.data(), table.data.size());
        }
        for (const GuestBuffer& buffer : c.program.buffers) {
            WriteBytes(buffer.address, buffer.data.data(), buffer.data.size());
        }
    }

    // The compute program's registers at ProgramAt through the driver's setter, then its user
    // data.
    static std::vector<u32> ProgramCommands(const GcnRun::ComputeProgram& program) {
        return ComputeProgramCommands(program, ProgramAt);
    }

    // A command buffer: the compute program's registers and user data, and one direct dispatch
    // per entry of `groups` through the driver's builder.
    static std::vector<u32> DispatchCommands(const GcnRun::ComputeProgram& program,
                                             const std::vector<std::array<u32, 3>>& groups) {
        std::vector<u32> dcb = ProgramCommands(program);
        for (const auto& g : groups) {
            AppendDispatch(dcb, g);
        }
        return dcb;
    }

    // Submits the command buffer (copied into guest memory) and waits until the command
    // processor has walked it and submitted its work.
    // Without a rasterizer bound nothing flushes: `flushed` false waits for the walk only.
    static void Submit(const std::vector<u32>& dcb, bool flushed = true) {
        SubmitFrom(CommandsAt, dcb, flushed);
    }

    // Places, submits and reads back one corpus case with the given dispatches.
    std::vector<u32> Run(GcnCorpus::Case& c, const std::vector<std::array<u32, 3>>& groups) {
        PlaceProgram(c.shader);
        PlaceData(c);
        Submit(DispatchCommands(c.program, groups));
        const GuestBuffer& out = c.program.buffers.at(c.output);
        return ReadWords(out.address, c.expected.size());
    }

    std::vector<u32> Run(GcnCorpus::Case& c) {
        return Run(c, {c.program.groups});
    }

    // Moves buffer `index` of a case to `address`, with its V# at user-data register `reg`; a
    // `records` other than ~0 replaces the V#'s record count (bytes for these raw V#s).
    static void MoveBuffer(GcnCorpus::Case& c, std::size_t index, u32 reg, VAddr address,
                           u32 records = ~0u) {
        GuestBuffer& buffer = c.program.buffers.at(index);
        buffer.address = address;
        auto& ud = c.program.user_data;
        ud[reg] = static_cast<u32>(address);
        ud[reg + 1] = (ud[reg + 1] & ~0xFFu) | static_cast<u32>((address >> 32) & 0xFF);
        if (records != ~0u) {
            ud[reg + 2] = records;
        }
    }

    // Stops the capture of the log and returns it (validation messages fail the test).
    std::string TakeLog() {
        WaitIdle();
        log = watch->Finish();
        watch = std::make_unique<StderrValidationWatch>();
        return log;
    }

    // Lines of the captured log that contain `text`.
    static std::size_t CountLines(const std::string& text, std::string_view needle) {
        std::size_t count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + needle.size())) {
            ++count;
        }
        return count;
    }
};

} // namespace Vulkan::Testing
