// The game's side of the movie player for tests: a file reader over a host folder and allocators
// over the host heap as host functions with the game's calling convention, an owner that records
// what the source reports, and the clean-up of the run's movies.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/avplayer/avplayer_common.h"
#include "media.h"

namespace game_side {

// Runs ffmpeg with each of these arguments, a few at a time; true when every run made its file.
inline bool MakeMovies(const std::vector<std::string>& commands) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> made{true};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < commands.size(); at = next++) {
                if (!media::ffmpeg(commands[at])) made = false;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return made;
}

using namespace Libraries::AvPlayer;

// One file the "game" reads for the player, by guest path under a host folder of its own.
struct GameFiles {
    std::filesystem::path root;
    int fd = -1;
    int opens = 0;
    int closes = 0;
    std::vector<std::string> opened;
    // Tests may replace what a read and the size answer.
    std::function<s32(u8*, u64, u32)> read_override;
    std::function<u64()> size_override;
};

inline PS4_SYSV_ABI s32 GameOpen(void* object, const char* name) {
    auto* files = static_cast<GameFiles*>(object);
    ++files->opens;
    files->opened.emplace_back(name);
    std::string relative{name};
    if (relative.rfind("/app0/", 0) == 0) relative.erase(0, 6);
    files->fd = ::open((files->root / relative).c_str(), O_RDONLY | O_CLOEXEC);
    return files->fd < 0 ? -1 : 0;
}

inline PS4_SYSV_ABI s32 GameClose(void* object) {
    auto* files = static_cast<GameFiles*>(object);
    ++files->closes;
    ::close(files->fd);
    files->fd = -1;
    return 0;
}

inline PS4_SYSV_ABI s32 GameReadOffset(void* object, u8* buffer, u64 position, u32 length) {
    auto* files = static_cast<GameFiles*>(object);
    if (files->read_override) return files->read_override(buffer, position, length);
    return static_cast<s32>(::pread(files->fd, buffer, length, static_cast<off_t>(position)));
}

inline PS4_SYSV_ABI u64 GameSize(void* object) {
    auto* files = static_cast<GameFiles*>(object);
    if (files->size_override) return files->size_override();
    const off_t end = ::lseek(files->fd, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<u64>(end);
}

// What fresh memory from the game's heap holds, so that bytes nobody wrote can be told apart.
inline constexpr u8 kUntouched = 0xCD;

// The game's heap: counts what it gives and takes back; the allocation numbered `fail_at`
// (from 1) answers null; `during_call` runs inside every call. Its object may be null, for a
// heap that only allocates.
struct GameMemory {
    std::atomic<int> allocations{0};
    std::atomic<int> deallocations{0};
    int fail_at = 0;
    std::function<void()> during_call;
};

inline PS4_SYSV_ABI void* GameAllocate(void* object, u32 alignment, u32 size) {
    if (auto* memory = static_cast<GameMemory*>(object)) {
        if (memory->during_call) memory->during_call();
        if (++memory->allocations == memory->fail_at) return nullptr;
    }
    const size_t rounded = (size_t{size} + alignment - 1) / alignment * alignment;
    void* block = std::aligned_alloc(alignment, rounded);
    if (block != nullptr) std::memset(block, kUntouched, rounded);
    return block;
}

inline PS4_SYSV_ABI void GameDeallocate(void* object, void* block) {
    if (auto* memory = static_cast<GameMemory*>(object)) {
        if (memory->during_call) memory->during_call();
        ++memory->deallocations;
    }
    std::free(block);
}

inline AvPlayerInitData InitData(GameFiles* files, s32 framebuffers = 4, GameMemory* memory = nullptr) {
    AvPlayerInitData data{};
    data.memory_replacement = {memory, GameAllocate, GameDeallocate, GameAllocate, GameDeallocate};
    if (files != nullptr) data.file_replacement = {files, GameOpen, GameClose, GameReadOffset, GameSize};
    data.num_output_video_framebuffers = framebuffers;
    return data;
}

// Reports reach it from the source's threads.
class RecordingOwner : public AvPlayerStateCallback {
public:
    explicit RecordingOwner(AvPlayerAvSyncMode mode = AvPlayerAvSyncMode::Default) : sync_mode{mode} {}
    AvPlayerAvSyncMode GetSyncMode() override { return sync_mode; }
    void OnWarning(u32 id) override {
        std::lock_guard guard{lock};
        warnings.push_back(id);
    }
    void OnError() override { ++errors; }
    void OnEOF() override { ++eofs; }
    std::vector<u32> Warnings() {
        std::lock_guard guard{lock};
        return warnings;
    }
    const AvPlayerAvSyncMode sync_mode;
    std::atomic<int> errors{0};
    std::atomic<int> eofs{0};

private:
    std::mutex lock;
    std::vector<u32> warnings;
};

// ---- MP4 boxes, for damaging movies ----

struct Box {
    size_t at;   // where its header begins
    size_t size; // header included
};

// The boxes along `path` ("moov/trak/mdia/minf/stbl/stco") in file order.
inline std::vector<Box> FindBoxes(const std::vector<u8>& bytes, std::string_view path, size_t begin = 0,
                                  size_t end = SIZE_MAX) {
    end = std::min(end, bytes.size());
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    std::vector<Box> found;
    for (size_t at = begin; at + 8 <= end;) {
        const size_t size = size_t{bytes[at]} << 24 | size_t{bytes[at + 1]} << 16 | size_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (size < 8 || at + size > end) break;
        if (std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4) == name) {
            if (slash == std::string_view::npos) {
                found.push_back({at, size});
            } else {
                const std::vector<Box> inner = FindBoxes(bytes, path.substr(slash + 1), at + 8, at + size);
                found.insert(found.end(), inner.begin(), inner.end());
            }
        }
        at += size;
    }
    return found;
}

inline void PutBigEndian32(std::vector<u8>& bytes, size_t at, u32 value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(value >> (24 - 8 * i));
}

inline bool WriteFile(const std::filesystem::path& path, const std::vector<u8>& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return out != nullptr && std::fclose(out) == 0 && written;
}

// Copies an MP4 movie with the sample tables of its track number `track` (from 0) emptied: the
// track is there, with its codec, but has no samples.
inline bool WriteWithEmptyTrack(const std::filesystem::path& from, const std::filesystem::path& to, size_t track) {
    std::vector<u8> bytes = media::load(from.string());
    const std::vector<Box> traks = FindBoxes(bytes, "moov/trak");
    if (track >= traks.size()) return false;
    const Box& trak = traks[track];
    for (const char* table : {"stts", "stsc", "stsz", "stco"}) {
        const std::vector<Box> boxes =
            FindBoxes(bytes, std::string("mdia/minf/stbl/") + table, trak.at + 8, trak.at + trak.size);
        if (boxes.size() != 1) return false;
        // The sample size table counts its samples after a size for all of them.
        PutBigEndian32(bytes, boxes[0].at + (std::string_view(table) == "stsz" ? 16 : 12), 0);
    }
    return WriteFile(to, bytes);
}

// Removes the run's scratch folder of movies when the run ends.
class ScratchCleanup : public testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(media::scratch("app0")).parent_path(), ignored);
    }
};

}  // namespace game_side
