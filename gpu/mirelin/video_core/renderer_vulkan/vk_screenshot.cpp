// Pictures out of the running game: PNG screenshots of presented frames and raw dumps of a
// display buffer with its presentation frame. Both copy on the GPU while a frame is recorded and
// leave reading, converting and writing to the recording scheduler's priority thread, which
// runs them once the GPU has finished the copy.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <stb/stb_image_write.h>

#include "common/log.h"
#include "common/path_util.h"
#include "name_chars.h"
#include "shim/elf_info.h"
#include "shim/ps4_overlay.h"
#include "user_files.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Vulkan {

namespace {

// Turns a finished GPU image into a file in two stages. The recording stage allocates a mapped
// buffer, adds a texel copy and a host barrier to the caller's command buffer, then hands the
// buffer to a deferred job. For a screenshot, that job converts the texels to RGBA8, encodes them
// as PNG in memory and creates a file under an unused name. For a dump, it writes the copied bytes
// unchanged. The buffer moves from function to job and must not be read before the job runs,
// because the copy has only been recorded until then.
constexpr u32 NoticeMs = 3000;
// Longest dump path written; a longer one writes nothing rather than a cut name.
constexpr std::size_t MaxDumpPath = 511;
// Longest serial used in a file name. One of 16 characters is replaced by the fallback, not cut.
constexpr std::size_t MaxSerial = 15;
constexpr int PngCompressionLevel = 6;

// A persistently mapped host buffer that a texel copy lands in; freed with its owner, which is
// the job that reads it.
class ReadbackBuffer {
public:
    ReadbackBuffer() = default;
    // Leaves the object empty on failure instead of throwing, so callers must test it with
    // operator bool before recording a copy.
    ReadbackBuffer(MemoryAllocator& allocator_, vk::DeviceSize size_) : allocator{&allocator_} {
        AllocationInfo info{};
        auto [result, made, memory] = allocator->CreateBuffer(
            {.size = size_, .usage = vk::BufferUsageFlagBits::eTransferDst},
            {.flags = AllocationFlags::Mapped | AllocationFlags::HostAccessRandom,
             .usage = MemoryUsage::AutoPreferHost},
            &info);
        // A buffer without a mapping is useless here because Read() hands out the mapped pointer.
        // It counts as a failure and is destroyed on the spot, since the members that Release()
        // works from have not been set yet.
        if (result != vk::Result::eSuccess || info.mapped_data == nullptr) {
            if (result == vk::Result::eSuccess) {
                allocator->DestroyBuffer(made, memory);
            }
            return;
        }
        buffer = made;
        allocation = memory;
        data = static_cast<const u8*>(info.mapped_data);
        size = size_;
    }
    ~ReadbackBuffer() {
        Release();
    }
    // The member initialisers run first, so the Release() inside the assignment finds nothing to
    // free.
    ReadbackBuffer(ReadbackBuffer&& other) noexcept {
        *this = std::move(other);
    }
    // Frees what this object held, then empties the source, so exactly one object destroys the
    // buffer. The deferred jobs rely on this when they take the buffer over by move.
    ReadbackBuffer& operator=(ReadbackBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            allocator = std::exchange(other.allocator, nullptr);
            buffer = std::exchange(other.buffer, vk::Buffer{});
            allocation = std::exchange(other.allocation, nullptr);
            data = std::exchange(other.data, nullptr);
            size = std::exchange(other.size, 0);
        }
        return *this;
    }

    explicit operator bool() const {
        return data != nullptr;
    }
    vk::Buffer Handle() const {
        return buffer;
    }
    // The bytes the GPU wrote, made visible to the host.
    const u8* Read() const {
        // Host caches may hold stale bytes if the memory is not coherent, so the range is
        // invalidated before the pointer is handed out. Calling this on an empty object would
        // dereference a null allocator.
        allocator->Invalidate(allocation, 0, VK_WHOLE_SIZE);
        return data;
    }
    vk::DeviceSize Size() const {
        return size;
    }
    // May be called repeatedly: the handle is cleared after the first call, so the destructor does
    // nothing after an early release.
    void Release() {
        if (allocator != nullptr && buffer) {
            allocator->DestroyBuffer(buffer, allocation);
        }
        buffer = vk::Buffer{};
        allocation = nullptr;
        data = nullptr;
        size = 0;
    }

private:
    MemoryAllocator* allocator = nullptr;
    vk::Buffer buffer{};
    AllocationHandle allocation{};
    const u8* data = nullptr;
    vk::DeviceSize size = 0;
};

// Records the copy of the first level and layer of `image` into `buffer`, tightly packed, made
// visible to host reads once the submission has completed.
void RecordReadback(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout,
                    vk::Buffer buffer, u32 width, u32 height) {
    cmdbuf.copyImageToBuffer(image, layout, buffer,
                             vk::BufferImageCopy{
                                 .bufferOffset = 0,
                                 .bufferRowLength = 0,
                                 .bufferImageHeight = 0,
                                 .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                 .imageOffset = {0, 0, 0},
                                 .imageExtent = {width, height, 1},
                             });
    // Waiting for the submission to finish does not by itself make transfer writes available to
    // the host; this barrier does. It works together with the invalidate in
    // ReadbackBuffer::Read().
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
}

// Light level in nits of each 10-bit PQ code (SMPTE ST 2084).
const std::array<float, 1024>& PqNits() {
    static const std::array<float, 1024> nits = [] {
        constexpr float c1 = 0.8359375f;
        constexpr float c2 = 18.8515625f;
        constexpr float c3 = 18.6875f;
        constexpr float inv_m1 = 6.277395f;
        constexpr float inv_m2 = 0.012683313f;
        std::array<float, 1024> table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            const float e = std::min(static_cast<float>(i) / 1023.0f, 1.0f);
            const float p = std::pow(e, inv_m2);
            const float y = std::pow(std::max(p - c1, 0.0f) / std::max(c2 - c3 * p, 0.000001f),
                                     inv_m1);
            table[i] = y * 10000.0f;
        }
        return table;
    }();
    return nits;
}

// A light level in nits as a tone-mapped, sRGB-encoded byte (100 nits map to 1.0 before the
// curve).
u8 NitsToSrgbByte(float value) {
    float x = std::max(value, 0.0f) / 100.0f;
    // The curve reaches 1.0 at 100 nits and the clamp below flattens everything brighter to 255.
    // For example, 25 nits gives x = 0.25, then 0.5 / 1.25 = 0.4, which encodes to about 0.665 and
    // ends as byte 170.
    x = 2.0f * x / (x + 1.0f);
    x = std::clamp(x, 0.0f, 1.0f);
    x = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f;
    const float byte = x * 255.0f + 0.5f;
    if (byte <= 0.0f) {
        return 0;
    }
    return static_cast<u8>(std::min(byte, 255.0f));
}

// Runs on the job's thread and reports the outcome in the log or on stdout, and in an overlay
// notice.
void WriteScreenshot(const std::filesystem::path& path, const u8* rgba, u32 width, u32 height) {
    std::filesystem::path written;
    std::string error;
    if (!WriteScreenshotFile(path, rgba, width, height, written, error)) {
        // `written` is still empty if encoding failed or the folder could not be opened; the
        // requested path is shown then.
        const std::filesystem::path& shown = written.empty() ? path : written;
        LOG_ERROR(Render_Vulkan, "Screenshot: cannot write {} ({})",
                  Common::FS::PathToUTF8String(shown), error);
        Ps4Overlay::ShowNotice("Screenshot failed: cannot write the file (" + error + ")",
                               NoticeMs);
        return;
    }
    std::printf("Screenshot: %s (%ux%u)\n", Common::FS::PathToUTF8String(written).c_str(), width,
                height);
    std::fflush(stdout);
    Ps4Overlay::ShowNotice("Screenshot saved: " +
                               Common::FS::PathToUTF8String(written.filename()),
                           NoticeMs);
}

// The screenshot's file name for the moment `now`, local time.
std::string ScreenshotName(std::string_view serial, std::chrono::system_clock::time_point now) {
    // Seconds and milliseconds come from the same time point, so the two parts of the name belong
    // together. A remainder of 42 ms is written as 042, which keeps names of one serial and second
    // in order when sorted.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        now.time_since_epoch()) %
                    1000;
    return fmt::format("{}_{:%Y%m%d_%H%M%S}_{:03d}.png", ScreenshotSerial(serial),
                       fmt::localtime(seconds), static_cast<int>(ms.count()));
}

// 8-bit texels whose red and blue are bytes `red` and `blue`, copied as they are.
void CopyRgb8(const u8* src, std::size_t texels, std::size_t red, std::size_t blue,
              std::vector<u8>& out) {
    for (std::size_t i = 0; i < texels; ++i) {
        out[i * 4 + 0] = src[i * 4 + red];
        out[i * 4 + 1] = src[i * 4 + 1];
        out[i * 4 + 2] = src[i * 4 + blue];
        out[i * 4 + 3] = 255;
    }
}

} // namespace

// Expects 4 bytes per source texel. `out` is resized and zeroed even when the format is
// unsupported, so only the return value tells whether it holds a picture. `hdr` matters only for
// the 10-bit format.
bool ScreenshotToRgba8(const u8* src, u32 width, u32 height, vk::Format format, bool hdr,
                       std::vector<u8>& out) {
    // Widened before multiplying so that the product is not computed in 32 bits.
    const std::size_t texels = std::size_t{width} * height;
    out.assign(texels * 4, 0);
    switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
        CopyRgb8(src, texels, 0, 2, out);
        return true;
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        CopyRgb8(src, texels, 2, 0, out);
        return true;
    case vk::Format::eA2B10G10R10UnormPack32: {
        const std::array<float, 1024>* nits = hdr ? &PqNits() : nullptr;
        for (std::size_t i = 0; i < texels; ++i) {
            u32 texel = 0;
            // Copied instead of read through a cast pointer, which would break aliasing rules. Red
            // is in the low 10 bits, green and blue follow, and the top 2 alpha bits are dropped.
            std::memcpy(&texel, src + i * 4, 4);
            const u32 r = texel & 0x3ff;
            const u32 g = (texel >> 10) & 0x3ff;
            const u32 b = (texel >> 20) & 0x3ff;
            u8* dst = &out[i * 4];
            if (nits == nullptr) {
                // Scales 0..1023 to 0..255 with rounding: 1023 gives 261376 / 1023 = 255, 512
                // gives 128, 2 gives 0 and 3 gives 1.
                dst[0] = static_cast<u8>((r * 255 + 511) / 1023);
                dst[1] = static_cast<u8>((g * 255 + 511) / 1023);
                dst[2] = static_cast<u8>((b * 255 + 511) / 1023);
            } else {
                // BT.2020 to BT.709 primaries.
                const float rn = (*nits)[r];
                const float gn = (*nits)[g];
                const float bn = (*nits)[b];
                // The mix is done on linear light, which is why the codes go through the table
                // first. Each row sums to about 1, so greys stay grey. Colours outside BT.709 can
                // come out negative, and NitsToSrgbByte raises those to 0.
                dst[0] = NitsToSrgbByte(1.6605f * rn - 0.5876f * gn - 0.0728f * bn);
                dst[1] = NitsToSrgbByte(-0.1246f * rn + 1.1329f * gn - 0.0083f * bn);
                dst[2] = NitsToSrgbByte(-0.0182f * rn - 0.1006f * gn + 1.1187f * bn);
            }
            dst[3] = 255;
        }
        return true;
    }
    default:
        return false;
    }
}

// Falls back to "ps4" when the serial is empty, too long or has a character that is_name_char
// rejects, so the file name always has a usable prefix.
std::string ScreenshotSerial(std::string_view serial) {
    const bool usable =
        !serial.empty() && serial.size() <= MaxSerial &&
        std::all_of(serial.begin(), serial.end(), is_name_char);
    return usable ? std::string{serial} : std::string{"ps4"};
}

// Returns a stream the caller must close, or null with the reason in errno when opening the folder
// or file fails. `chosen` receives the last name tried and is left untouched if the folder cannot
// be opened.
std::FILE* CreateScreenshotFile(const std::filesystem::path& path,
                                std::filesystem::path& chosen) {
    const std::filesystem::path stem = path.stem();
    const std::filesystem::path extension = path.extension();
    UserFiles::Folder folder;
    if (const std::error_code error = UserFiles::Folder::Open(path.parent_path(), &folder)) {
        errno = error.value();
        return nullptr;
    }
    // Enough tries for any burst of screenshots within one millisecond.
    constexpr int MaxTries = 1000;
    for (int n = 1; n <= MaxTries; ++n) {
        // Restarts from the requested path on each try so suffixes do not pile up: a.png, a_2.png,
        // a_3.png, up to a_1000.png.
        chosen = path;
        if (n > 1) {
            chosen.replace_filename(stem.string() + "_" + std::to_string(n) + extension.string());
        }
        // A new file: whatever has the name (a screenshot, a link, a named pipe) is left as it is
        // and the next name tried, so that no screenshot replaces another.
        UserFiles::File file;
        const std::error_code error = folder.OpenFile(chosen.filename().string(),
                                                      UserFiles::Access::CreateExclusive, &file, 0644);
        if (!error) {
            return UserFiles::Stream(std::move(file), "wb");
        }
        // Only a taken name is worth another try; an error such as a full disk or missing
        // permission would just repeat.
        if (error != std::errc::file_exists) {
            errno = error.value();
            return nullptr;
        }
    }
    return nullptr;
}

bool WriteScreenshotFile(const std::filesystem::path& path, const u8* rgba, u32 width,
                         u32 height, std::filesystem::path& written, std::string& error) {
    written.clear();
    error.clear();
    std::vector<u8> png;
    static std::once_flag level_set;
    // The level is a global of the stb library, so it is set once and not on every call, where two
    // threads could write it together.
    std::call_once(level_set, [] { stbi_write_png_compression_level = PngCompressionLevel; });
    const int encoded = stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            // Encoding into memory first means that a failed encode never creates a file.
            auto& out = *static_cast<std::vector<u8>*>(context);
            const u8* bytes = static_cast<const u8*>(data);
            out.insert(out.end(), bytes, bytes + size);
        },
        &png, static_cast<int>(width), static_cast<int>(height), 4, rgba,
        static_cast<int>(width * 4));
    if (encoded == 0 || png.empty()) {
        error = "the picture could not be encoded";
        return false;
    }
    std::FILE* file = CreateScreenshotFile(path, written);
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    // Cleared so that a short write cannot report an older error. The value is saved before
    // fclose, which may overwrite errno.
    errno = 0;
    const bool all = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    const int write_errno = errno;
    // Buffered bytes may reach the disk only at this point, so a failed close counts as a failed
    // write even if fwrite accepted everything.
    const bool closed = std::fclose(file) == 0;
    if (all && closed) {
        return true;
    }
    error = std::strerror(!all && write_errno != 0 ? write_errno : errno);
    // A full disk: neither a cut picture nor an empty file stays behind.
    std::error_code ec;
    std::filesystem::remove(written, ec);
    return false;
}

// The frame's image must be in the transfer source layout when the recorded copy executes. Without
// a readback buffer nothing is recorded and no job is queued.
void CaptureScreenshot(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
                       const Frame& frame) {
    ReadbackBuffer readback{*instance.GetAllocator(),
                            vk::DeviceSize{frame.width} * frame.height * 4};
    if (!readback) {
        LOG_ERROR(Render_Vulkan, "Screenshot: no memory for the readback");
        return;
    }
    RecordReadback(cmdbuf, frame.image, vk::ImageLayout::eTransferSrcOptimal, readback.Handle(),
                   frame.width, frame.height);

    const std::filesystem::path& folder =
        Common::FS::GetUserPath(Common::FS::PathType::ScreenshotsDir);
    (void)Common::FS::MakeUserFolder(folder);
    const Common::ElfInfo& elf = Common::ElfInfo::Instance();
    const std::string serial = elf.initialized ? elf.GameSerial() : std::string{};
    // The name is fixed while recording, so it carries the time of the capture and not the later
    // time at which the job runs.
    std::filesystem::path path = folder / ScreenshotName(serial, std::chrono::system_clock::now());

    // Size, format and HDR flag are copied, so the job does not depend on `frame` staying alive or
    // unchanged. The lambda is mutable because it releases the buffer it owns.
    scheduler.DeferPriorityOperation([readback = std::move(readback), path = std::move(path),
                                      width = frame.width, height = frame.height,
                                      format = frame.format, hdr = frame.is_hdr]() mutable {
        std::vector<u8> rgba;
        const bool converted =
            ScreenshotToRgba8(readback.Read(), width, height, format, hdr, rgba);
        // Given back before the slow PNG encoding and disk write, as `rgba` now holds all that is
        // needed.
        readback.Release();
        if (!converted) {
            LOG_ERROR(Render_Vulkan, "Screenshot: unsupported format {}", vk::to_string(format));
            Ps4Overlay::ShowNotice("Screenshot failed: unsupported image format", NoticeMs);
            return;
        }
        WriteScreenshot(path, rgba.data(), width, height);
    });
}

// The file has no header, so its name carries the size: "fb", 7, 1920 and 1080 give
// fb_007_1920x1080.raw, with 8294400 bytes. Texels are taken as 4 bytes each. Failures are silent.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
             vk::Image image, vk::ImageLayout layout, u32 width, u32 height, const char* name,
             s32 index) {
    const char* dir = std::getenv("VARDENNE_DUMP_DIR");
    // An unset and an empty variable both select the default, which is relative to the working
    // directory.
    const std::string folder = dir != nullptr && dir[0] != '\0' ? dir : "out/dump";
    std::string path = fmt::format("{}/{}_{:03d}_{}x{}.raw", folder, name, index, width, height);
    if (path.size() > MaxDumpPath) {
        return;
    }
    ReadbackBuffer readback{*instance.GetAllocator(), vk::DeviceSize{width} * height * 4};
    if (!readback) {
        return;
    }
    RecordReadback(cmdbuf, image, layout, readback.Handle(), width, height);
    scheduler.DeferPriorityOperation(
        [readback = std::move(readback), path = std::move(path)]() mutable {
            const u8* bytes = readback.Read();
            // A debugging dump into the named folder: a regular file only, never a wait.
            UserFiles::File opened;
            // Both calls return something that tests false on success, so the write happens only
            // once the file is open and known to be regular.
            if (!UserFiles::OpenNamed(path, UserFiles::Access::Truncate, &opened) && !opened.StatRegular()) {
                (void)opened.Write(bytes, readback.Size());
            }
            readback.Release();
        });
}

} // namespace Vulkan
