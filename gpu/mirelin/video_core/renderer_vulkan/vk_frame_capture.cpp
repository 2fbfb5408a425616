/*
 * Records the GPU work between two flips and writes it out as text. The flip side only counts
 * flips and moves the state from Idle to Armed; Poll, on the recording thread, answers a changed
 * count by starting an armed capture, or by writing a running one to its file and going back to
 * Idle. BeginPass and Dispatch call Poll themselves, so a capture can start and end at those
 * points. Sampled and Buffer fill pending lists that the next Draw or Dispatch moves into the
 * newest entry, so they must come before the draw they describe. The entries live in a static
 * without a lock, while atomics and two mutexes carry what the threads share.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/io_file.h"
#include "common/path_util.h"
#include "user_files.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {

void RequestFrameCapture() {
    FrameCapture::Request();
}

namespace {

constexpr std::size_t MaxShaders = 8;
constexpr std::size_t MaxSampled = 32;
constexpr std::size_t MaxPendingSampled = 64;
constexpr u64 MaxDumpBytes = 1024;
constexpr u32 BufferDumpDraws = 4;

using Target = FrameCapture::Target;
using SampledImage = std::pair<Target, bool>; // the image, written (a storage binding)

// One render pass, or one run of dispatches of a compute shader.
struct Entry {
    bool compute = false;
    std::vector<Target> colors;
    Target depth{};
    u32 draws = 0; // draws of the pass, dispatches of the run
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<SampledImage> sampled;
    std::string state; // the pass census line
    std::string note;
    std::vector<std::string> buffers;
};

// Recording state: touched only by the thread that records GPU work.
struct RecordingState {
    std::vector<Entry> entries;
    std::vector<SampledImage> pending_sampled;
    std::vector<std::string> pending_buffers;
    // True while the last entry is a pass that another BeginPass with the same targets may
    // continue; Dispatch ends it.
    bool pass_open = false;
    // Flip count at the last Poll; a different value in `flips` means at least one new flip.
    u64 observed_flip = 0;
    // Goes into the file name, so two captures within the same second get different names.
    u32 sequence = 0;

    // Leaves observed_flip and sequence alone: zeroing the first would make the next Poll see a
    // flip that it has already handled, and zeroing the second could repeat a file name.
    void Clear() {
        entries.clear();
        pending_sampled.clear();
        pending_buffers.clear();
        pass_open = false;
    }
};

RecordingState& Rec() {
    static RecordingState recording;
    return recording;
}

void Print(const std::string& text) {
    std::printf("Frame capture: %s\n", text.c_str());
    std::fflush(stdout);
}

// The variable is read once, on the first call; later changes to the environment have no effect.
const std::optional<std::filesystem::path>& TriggerPath() {
    static const std::optional<std::filesystem::path> path =
        []() -> std::optional<std::filesystem::path> {
        const char* value = std::getenv("VARDENNE_CAPTURE_TRIGGER");
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::filesystem::path{value};
    }();
    return path;
}

// Whether the trigger at `path` arms a capture. A file or a link does, and its name goes (the
// link itself, never what it names). Anything else, such as a folder, and a name that cannot be
// removed never arm, so that a trigger cannot start a capture at every flip; each is reported
// once while it stays there. Called on the flip thread only.
bool TakeTrigger(const std::filesystem::path& path) {
    static std::atomic<bool> reported{false};
    const auto ignore = [&path](const char* why) {
        if (!reported.exchange(true, std::memory_order_relaxed)) {
            std::printf("Frame capture: trigger %s %s; ignored\n", path.string().c_str(), why);
            std::fflush(stdout);
        }
        return false;
    };
    std::error_code error;
    switch (std::filesystem::symlink_status(path, error).type()) {
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::symlink:
        // When RemoveName returns false but the name is gone all the same, the capture still arms,
        // since the trigger cannot fire again at the next flip.
        if (!Common::FS::RemoveName(path) &&
            std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            return ignore("cannot be removed");
        }
        reported.store(false, std::memory_order_relaxed);
        return true;
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found:
        reported.store(false, std::memory_order_relaxed);
        return false;
    default:
        return ignore("is not a file");
    }
}

std::filesystem::path CaptureFolder() {
    const char* dir = std::getenv("VARDENNE_CAPTURE_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    const char* user = std::getenv("VARDENNE_GPU_USER_DIR");
    const std::filesystem::path base =
        user != nullptr && user[0] != '\0' ? std::filesystem::path{user} : Common::FS::UserRoot();
    return base / "captures";
}

// Moves the pending images into the entry (no duplicates, at most MaxSampled) and its pending
// buffer dumps while the entry has had at most BufferDumpDraws draws or dispatches.
void TakePending(RecordingState& rec, Entry& entry) {
    // Equality covers the written flag too, so an image both sampled and written by one draw
    // appears twice.
    for (const SampledImage& image : rec.pending_sampled) {
        if (entry.sampled.size() < MaxSampled &&
            std::find(entry.sampled.begin(), entry.sampled.end(), image) == entry.sampled.end()) {
            entry.sampled.push_back(image);
        }
    }
    rec.pending_sampled.clear();
    // Callers have already counted the current draw, so draws 1 to 4 keep their buffer dumps and
    // the fifth drops them. The pending list is emptied either way, or old dumps would land in a
    // later entry.
    if (entry.draws <= BufferDumpDraws) {
        for (std::string& text : rec.pending_buffers) {
            entry.buffers.push_back(std::move(text));
        }
    }
    rec.pending_buffers.clear();
}

void AddShader(Entry& entry, u64 hash) {
    if (entry.shaders.size() < MaxShaders &&
        std::find(entry.shaders.begin(), entry.shaders.end(), hash) == entry.shaders.end()) {
        entry.shaders.push_back(hash);
    }
}

std::string LocalTimeStamp() {
    return fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
}

} // namespace

void FrameCapture::SetResult(std::string text) {
    std::scoped_lock lock{result_mutex};
    result = std::move(text);
}

// The result text is set before the flag: once the flag is visible, other threads could finish the
// capture, and a late SetResult would hide its outcome.
void FrameCapture::Request() {
    const std::string text = "Capturing the next frame...";
    Print(text);
    SetResult(text);
    requested.store(true, std::memory_order_release);
}

std::string FrameCapture::LastResult() {
    std::scoped_lock lock{result_mutex};
    return result;
}

void FrameCapture::OnFlip(VAddr presented_address) {
    last_presented.store(presented_address, std::memory_order_relaxed);
    // The count moves before the state, so a Poll that falls between the two uses up this flip
    // while still idle, and recording starts at the following one.
    flips.fetch_add(1, std::memory_order_acq_rel);
    const auto& trigger = TriggerPath();
    if (state.load(std::memory_order_acquire) != Idle) {
        return; // a request stays pending
    }
    const bool was_requested = requested.exchange(false, std::memory_order_acq_rel);
    // The trigger is looked at only without a request, so when both are present the file stays and
    // arms another capture once the state is idle again.
    if (!was_requested && (!trigger || !TakeTrigger(*trigger))) {
        return;
    }
    state.store(Armed, std::memory_order_release);
    Print("armed");
}

// Keeps every distinct address in the vector under the lock and mirrors the first 16 into an array
// that IsDisplayBuffer reads without locking. Addresses are never removed.
void FrameCapture::AddDisplayBuffer(VAddr address) {
    std::scoped_lock lock{display_mutex};
    if (std::find(display_buffers.begin(), display_buffers.end(), address) !=
        display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 count = display_count.load(std::memory_order_relaxed);
    if (count < DisplaySlots) {
        // The slot is filled before the count is released, so a reader that acquires the new count
        // sees the address and not an empty slot.
        display_list[count].store(address, std::memory_order_relaxed);
        display_count.store(count + 1, std::memory_order_release);
    }
}

bool FrameCapture::IsDisplayBuffer(VAddr address) {
    const u32 count = display_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i) {
        if (display_list[i].load(std::memory_order_relaxed) == address) {
            return true;
        }
    }
    // With free slots left, the array holds the whole list. Only once all 16 are taken can the
    // vector know more, and then the lock is needed.
    if (count < DisplaySlots) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return std::find(display_buffers.begin(), display_buffers.end(), address) !=
           display_buffers.end();
}

// Acts at most once per change of the count; several flips between two calls count as one.
void FrameCapture::Poll() {
    RecordingState& rec = Rec();
    const u64 seen = flips.load(std::memory_order_acquire);
    if (seen == rec.observed_flip) {
        return;
    }
    rec.observed_flip = seen;
    switch (state.load(std::memory_order_acquire)) {
    case Armed:
        rec.Clear();
        state.store(Recording, std::memory_order_release);
        break;
    case Recording:
        // The file is written from the entries before they are cleared, and the state goes idle
        // last, so no new capture can be armed while the old one is being written. A failed write
        // ends the capture as well.
        WriteFile();
        rec.Clear();
        state.store(Idle, std::memory_order_release);
        break;
    default:
        break;
    }
}

FrameCapture::Target FrameCapture::TargetOf(const VideoCore::ImageInfo* info) {
    if (info == nullptr) {
        return {};
    }
    return {info->guest_address, info->pixel_format, info->size.width, info->size.height};
}

std::string FrameCapture::Describe(const Target& target) {
    if (target.address == 0) {
        return "-";
    }
    return fmt::format("{:#x} {} {}x{}", target.address, vk::to_string(target.format),
                       target.width, target.height);
}

std::string FrameCapture::DumpBuffer(u64 stage_hash, u32 slot, VAddr address, const void* data,
                                     u64 size) {
    std::string text =
        fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage_hash, slot, address,
                    size);
    // Whole floats only: size 10 gives 2 values and drops 2 bytes, while size 4096 is cut to 1024
    // and gives 256 values in 32 rows.
    const u64 floats = std::min(size, MaxDumpBytes) / 4;
    const auto* bytes = static_cast<const u8*>(data);
    for (u64 i = 0; i < floats; ++i) {
        if (i % 8 == 0) {
            text += fmt::format("\n    [{:3}]", i);
        }
        float value;
        std::memcpy(&value, bytes + i * 4, sizeof(value));
        text += fmt::format(" {:12.6g}", value);
    }
    return text;
}

void FrameCapture::BeginPass(const VideoCore::ImageInfo* const* colors, u32 num_colors,
                             const VideoCore::ImageInfo* depth, std::string census) {
    Poll();
    RecordingState& rec = Rec();
    std::vector<Target> targets;
    targets.reserve(num_colors);
    for (u32 i = 0; i < num_colors; ++i) {
        targets.push_back(TargetOf(colors != nullptr ? colors[i] : nullptr));
    }
    // Callers already report while the capture is merely armed; what has gathered by then belongs
    // to work ahead of the captured frame.
    if (!IsRecording()) {
        rec.pending_sampled.clear();
        rec.pending_buffers.clear();
        return;
    }
    const Target depth_target = TargetOf(depth);
    if (rec.pass_open && !rec.entries.empty()) {
        const Entry& last = rec.entries.back();
        // Equal targets in the same order continue the entry, and the census text of this call is
        // dropped; the first one stands for all its draws.
        if (!last.compute && last.colors == targets && last.depth == depth_target) {
            return; // the pass continues
        }
    }
    Entry entry;
    entry.colors = std::move(targets);
    entry.depth = depth_target;
    entry.state = std::move(census);
    rec.entries.push_back(std::move(entry));
    rec.pass_open = true;
}

// Draws count towards the newest pass; one that comes before the first BeginPass of the captured
// frame, or straight after a dispatch, is not recorded.
void FrameCapture::Draw(u64 vs_hash, u64 ps_hash, u32 num_indices, u32 num_instances) {
    RecordingState& rec = Rec();
    if (!IsRecording() || rec.entries.empty() || rec.entries.back().compute) {
        return;
    }
    Entry& entry = rec.entries.back();
    ++entry.draws;
    // Widened before multiplying, so large instanced draws do not overflow 32 bits; an instance
    // count of 0 counts as 1. 36 indices with 100 instances add 3600.
    entry.indices += u64{num_indices} * std::max<u32>(num_instances, 1);
    AddShader(entry, vs_hash);
    AddShader(entry, ps_hash);
    TakePending(rec, entry);
}

void FrameCapture::Dispatch(u64 cs_hash, u32 x, u32 y, u32 z) {
    Poll();
    RecordingState& rec = Rec();
    if (!IsRecording()) {
        rec.pending_sampled.clear();
        rec.pending_buffers.clear();
        return;
    }
    // A compute entry is created with its one hash, so front() is valid. Dispatches of the same
    // shader in a row share the entry, and only the group counts of the first are noted.
    if (!rec.entries.empty() && rec.entries.back().compute &&
        rec.entries.back().shaders.front() == cs_hash) {
        ++rec.entries.back().draws;
    } else {
        Entry entry;
        entry.compute = true;
        entry.draws = 1;
        entry.shaders = {cs_hash};
        entry.note = fmt::format("groups {}x{}x{}", x, y, z);
        rec.entries.push_back(std::move(entry));
    }
    TakePending(rec, rec.entries.back());
    // A pass resumed after this gets an entry of its own, which keeps the file in recording order.
    rec.pass_open = false;
}

void FrameCapture::Sampled(const VideoCore::ImageInfo& info, bool storage) {
    RecordingState& rec = Rec();
    if (rec.pending_sampled.size() >= MaxPendingSampled) {
        return;
    }
    rec.pending_sampled.emplace_back(TargetOf(&info), storage);
}

void FrameCapture::Buffer(u64 stage_hash, u32 slot, VAddr address, const void* data, u64 size) {
    if (data == nullptr) {
        return;
    }
    // Formatted at once, so the data only has to live until the call returns.
    Rec().pending_buffers.push_back(DumpBuffer(stage_hash, slot, address, data, size));
}

void FrameCapture::Note(const char* text) {
    RecordingState& rec = Rec();
    if (!rec.entries.empty()) {
        rec.entries.back().note += text;
    }
}

void FrameCapture::WriteFile() {
    RecordingState& rec = Rec();
    const std::filesystem::path folder = CaptureFolder();
    (void)Common::FS::MakeUserFolder(folder);
    const std::filesystem::path path =
        folder / fmt::format("frame_{}_{}.txt", LocalTimeStamp(), ++rec.sequence);
    const std::string path_text = path.string();
    // A new file of the captures folder: what stands at its name (a named pipe, a link out of the
    // folder) is moved aside with a line, and nothing waits on it.
    UserFiles::Folder root;
    UserFiles::File opened;
    std::string moved;
    std::error_code failed = UserFiles::Folder::Open(folder, &root);
    if (!failed) {
        failed = UserFiles::OpenPlayerFile(root, path.filename().string(), UserFiles::Access::CreateExclusive,
                                           UserFiles::Stray::MoveAside, &opened, &moved);
    }
    if (!moved.empty()) {
        std::printf("Frame capture: %s\n", moved.c_str());
    }
    std::FILE* file = failed ? nullptr : UserFiles::Stream(std::move(opened), "w");
    if (file == nullptr) {
        std::printf("Frame capture: cannot write %s\n", path_text.c_str());
        const std::string text = "Capture failed: cannot write " + path_text;
        SetResult(text);
        Print(text);
        return;
    }
    std::fprintf(file, "presented buffer %#llx\n",
                 static_cast<unsigned long long>(last_presented.load(std::memory_order_relaxed)));
    for (std::size_t n = 0; n < rec.entries.size(); ++n) {
        const Entry& entry = rec.entries[n];
        if (entry.compute) {
            std::fprintf(file, "\n#%u COMPUTE dispatches %u, cs", static_cast<u32>(n), entry.draws);
        } else {
            std::fprintf(file, "\n#%u PASS draws %u (indices %llu), vs/ps", static_cast<u32>(n),
                         entry.draws, static_cast<unsigned long long>(entry.indices));
        }
        for (const u64 hash : entry.shaders) {
            std::fprintf(file, " %016llx", static_cast<unsigned long long>(hash));
        }
        std::fputc('\n', file);
        for (std::size_t slot = 0; slot < entry.colors.size(); ++slot) {
            std::fprintf(file, "  color%zu %s\n", slot, Describe(entry.colors[slot]).c_str());
        }
        // A pass prints this line even without a depth target, as "-"; a compute entry has no
        // targets to show.
        if (!entry.compute) {
            std::fprintf(file, "  depth  %s\n", Describe(entry.depth).c_str());
        }
        if (!entry.state.empty()) {
            std::fprintf(file, "  %s\n", entry.state.c_str());
        }
        for (const auto& [target, written] : entry.sampled) {
            std::fprintf(file, "  %s %s\n", written ? "writes " : "samples",
                         Describe(target).c_str());
        }
        if (!entry.note.empty()) {
            std::fprintf(file, "  note: %s\n", entry.note.c_str());
        }
        for (const std::string& text : entry.buffers) {
            std::fprintf(file, "%s\n", text.c_str());
        }
    }
    std::fclose(file);
    const std::size_t count = rec.entries.size();
    std::printf("Frame capture: %zu passes written to %s\n", count, path_text.c_str());
    // Printed as set: a request on another thread may already have replaced the result.
    const std::string text = fmt::format("Frame captured ({} passes): {}", count, path_text);
    SetResult(text);
    Print(text);
}

} // namespace Vulkan
