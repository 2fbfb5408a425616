// A frame captured through the real rasterizer: draws of the triangle and compute dispatches
// walked by the command processor between two flips reported as the video-out driver reports
// them, the capture file read back; the pass census of a real render-pass begin; and, in a test
// entry with VARDENNE_DIAG_IMAGES=1, the raw dumps at pass boundaries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "compute_commands.h"
#include "compute_corpus.h"
#include "draw_fixture.h"
#include "guest_descriptor.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

#include "read_const_words.h"
#include "store_image_words.h"

namespace Vulkan::Testing {
namespace {

namespace fs = std::filesystem;

// These regions are kept apart by hand. The image takes 64 x 8 texels of 4 bytes, 2048 bytes from
// ImageAt, well short of OutAt 0x10000 further on. Targets and programs reach the registers as
// address >> 8, so they must stay 256-byte aligned.
constexpr VAddr SecondTargetAt = GuestBase + 0x180000;
constexpr VAddr ProgramAt = GuestBase + 0x3000;
constexpr VAddr StoreProgramAt = GuestBase + 0x4000;
constexpr VAddr ImageAt = GuestBase + 0x200000;
constexpr VAddr OutAt = GuestBase + 0x210000;
constexpr VAddr ConstAt = GuestBase + 0x220000;
// Chosen values that the expected texts repeat: the capture file prints them as 16 hex digits
// (000000000000c0de) and a dump's file name as eight (0005703e). Changing one means changing those
// strings too.
constexpr u64 ReadConstHash = 0xC0DE;
constexpr u64 StoreImageHash = 0x5703E;

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// the read.
std::string ReadText(const fs::path& path) {
    std::ifstream file{path};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Steps one character past each match, so overlapping occurrences count too.
std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class RasterizerFrameCapture : public RasterizerDrawFixture {
protected:
    // The base set-up comes first because the programs and the constant are copied straight to
    // guest addresses, which must be mapped by then.
    void SetUp() override {
        RasterizerDrawFixture::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // folder; the removal clears what an earlier process with the same id left behind.
        folder = fs::temp_directory_path() / ("rasterizer_capture_" + std::to_string(getpid()));
        fs::remove_all(folder);
        setenv("VARDENNE_CAPTURE_DIR", folder.c_str(), 1);
        PlaceCompute(read_const_words, ProgramAt, ReadConstHash);
        PlaceCompute(store_image_words, StoreProgramAt, StoreImageHash);
        const float constant = 1.5f;
        // This is the value that the read_const dispatch must bring into the capture, where the
        // first test looks for " 1.5".
        std::memcpy(reinterpret_cast<void*>(ConstAt + 64), &constant, 4);
    }

    // The rasterizer's fixture is torn down while the folder variable is still set. The capture's
    // state is static and outlives the test, so one left active would run on into the next test;
    // the check catches that here.
    void TearDown() override {
        RasterizerDrawFixture::TearDown();
        EXPECT_FALSE(FrameCapture::Active());
        unsetenv("VARDENNE_CAPTURE_DIR");
        fs::remove_all(folder);
    }

    // Taking the array by reference lets N be deduced, so the whole program is copied without
    // passing its length.
    template <std::size_t N>
    static void PlaceCompute(const unsigned int (&code)[N], VAddr at, u64 hash) {
        PlaceComputeProgram({std::vector<u32>(code, code + N), hash}, at);
    }

    // One workgroup of 64 of the program at `at` with `user_data`.
    static void Dispatch(CommandWriter& w, VAddr at, const std::vector<u32>& user_data) {
        // Changes the writer's register copy and then emits it, so values from an earlier dispatch
        // stay in that copy unless overwritten; clearing settings.raw drops the old settings
        // before the new fields go in.
        AmdGpu::ComputeProgram& cs = w.R().cs_program;
        cs.address = at >> 8;
        cs.settings.raw = 0;
        cs.settings.num_vgprs.Assign(8);
        cs.settings.num_user_regs.Assign(static_cast<u32>(user_data.size()));
        cs.num_thread_x = {64, 0};
        cs.num_thread_y = {1, 0};
        cs.num_thread_z = {1, 0};
        // There is no bounds check: `user_data` must fit the register array. Registers past its
        // end keep the writer's earlier values, and the register count set above tells how many
        // belong to this program.
        std::copy(user_data.begin(), user_data.end(), cs.user_data.begin());
        w.Sh(cs.address_raw);
        w.Sh(cs.settings);
        w.Sh(cs.num_thread_x);
        w.Sh(cs.num_thread_y);
        w.Sh(cs.num_thread_z);
        w.Sh(cs.user_data);
        // Three group counts, then the dispatch initiator. The counts are what the capture notes
        // as "groups 1x1x1".
        w.Packet(AmdGpu::PM4ItOpcode::DispatchDirect, {1, 1, 1, 1});
    }

    // read_const: the output V# (256 bytes at OutAt) at s[0:3], the constant pointer in s4/s6.
    static void DispatchReadConst(CommandWriter& w) {
        // A corpus case lends the parts of a buffer descriptor that do not depend on the address:
        // its words 5 and 7 are words 1 and 3 of the V# at user data 4.
        const auto& raw = GcnCorpus::Find("exact_math").make(64, 256).program.user_data;
        std::vector<u32> ud(7);
        ud[0] = static_cast<u32>(OutAt);
        // The low byte takes address bits 32 to 39 and the rest of the word keeps the borrowed
        // fields, so OutAt must lie below 2^40.
        ud[1] = (raw[5] & ~0xFFu) | static_cast<u32>((OutAt >> 32) & 0xFF);
        ud[2] = 256;
        ud[3] = raw[7];
        ud[4] = static_cast<u32>(ConstAt);
        ud[6] = static_cast<u32>(ConstAt >> 32);
        Dispatch(w, ProgramAt, ud);
    }

    // store_image over an 8 x 8 image of 32-bit unsigned texels at ImageAt.
    static void DispatchStoreImage(CommandWriter& w) {
        VideoCore::Testing::Descriptor d;
        d.format = AmdGpu::DataFormat::Format32;
        d.number = AmdGpu::NumberFormat::Uint;
        d.width = 8;
        d.height = 8;
        // Rows are 64 texels apart although the image is 8 wide, so texel (0, 1) lies 256 bytes
        // after texel (0, 0).
        d.pitch = 64;
        d.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        d.address = ImageAt;
        const AmdGpu::Image sharp = VideoCore::Testing::MakeImage(d);
        std::vector<u32> ud(8);
        // An image descriptor is eight words, which fills the user data exactly.
        std::memcpy(ud.data(), &sharp, 32);
        Dispatch(w, StoreProgramAt, ud);
    }

    // Moves colour target 0 to `address`.
    static void Retarget(CommandWriter& w, VAddr address) {
        // Only the base changes; the whole block is sent again with the size and format already in
        // the writer's copy, so this must follow WriteDrawState.
        auto& cb = w.R().color_buffers[0];
        cb.base_address = static_cast<u32>(address >> 8);
        w.Context(cb);
    }

    static void Flip(VAddr buffer) {
        FrameCapture::OnFlip(buffer);
    }

    std::vector<fs::path> Files() const {
        std::vector<fs::path> files;
        // The folder is not created by the set-up, and iterating a missing directory throws, so a
        // run that captured nothing returns an empty list.
        if (fs::exists(folder)) {
            for (const auto& item : fs::directory_iterator{folder}) {
                files.push_back(item.path());
            }
        }
        return files;
    }

    // The frame: requested, armed by a flip, the command buffer of `frame`, the flip that ends
    // it, and one more draw whose poll writes the file. Returns the file's text.
    std::string CaptureFrame(const CommandWriter& frame) {
        FrameCapture::Request();
        // The two flips use different addresses so that the file shows which one it names: the
        // header must give 0x31000000, the flip that ends the frame.
        Flip(0x30000000);
        Submit(frame.words);
        Flip(0x31000000);
        // This draw lies outside the frame. It gives the capture its chance to write, and must not
        // appear in the file.
        CommandWriter next;
        WriteDrawState(next, {0.0f, 0.0f, 0.0f, 1.0f});
        next.DrawAuto(3);
        Submit(next.words);
        EXPECT_FALSE(FrameCapture::Active());
        const std::vector<fs::path> files = Files();
        EXPECT_EQ(files.size(), 1u);
        // The expectation above does not stop the function, so the index is guarded; a wrong
        // number of files returns an empty text and the caller's comparisons fail.
        return files.size() == 1 ? ReadText(files[0]) : std::string{};
    }

    fs::path folder;
};

// Shader hashes replaced by "H": the draw programs' hashes are their own business.
std::string WithoutHashes(const std::string& text) {
    // The pattern needs two hashes in a row, so the draw passes are masked, while a compute pass
    // with its single hash keeps it: "cs 000000000000c0de" stays and can be compared.
    return std::regex_replace(text, std::regex{"(vs/ps|, cs) [0-9a-f]{16} [0-9a-f]{16}"},
                              "$1 H H");
}

TEST_F(RasterizerFrameCapture, AFrameListsItsPassesCensusImagesAndBuffers) {
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    w.DrawAuto(3);
    w.DrawAuto(3); // the same targets: the same pass
    DispatchReadConst(w);
    DispatchStoreImage(w);
    w.DrawAuto(3); // after the dispatches: a new pass on the same target
    Retarget(w, SecondTargetAt);
    w.DrawAuto(3);
    const std::string text = CaptureFrame(w);

    // The same line is expected in the three draw passes, as they differ in colour address and
    // draw count but not in state.
    const std::string census = "state samples c1 d0 r1 equal shading 0 | stencil t0 w0 c0 | "
                               "zclear none | ds - | fb 0 | area 64x32";
    const std::string first = fmt::format("  color0 {:#x} R8G8B8A8Unorm 64x32\n", TargetAt);
    const std::string second =
        fmt::format("  color0 {:#x} R8G8B8A8Unorm 64x32\n", SecondTargetAt);
    const std::string body = WithoutHashes(text);
    // The search includes the newline before the number and the space after it, so "#1" cannot
    // match inside "#10". Two draws of three vertices make the 6 indices.
    EXPECT_EQ(body.substr(0, body.find("\n#1 ")),
              "presented buffer 0x31000000\n"
              "\n#0 PASS draws 2 (indices 6), vs/ps H H\n" +
                  first + "  depth  -\n  " + census + "\n")
        << text;
    const std::string read_const = body.substr(body.find("\n#1 "), body.find("\n#2 ") -
                                                                          body.find("\n#1 "));
    // Compared exactly only up to the first buffer line; the buffer contents that follow are
    // checked piece by piece below.
    EXPECT_EQ(read_const.substr(0, read_const.find("  buffer")),
              "\n#1 COMPUTE dispatches 1, cs 000000000000c0de\n  note: groups 1x1x1\n")
        << text;
    // Both buffers of the dispatch: the output and the constant the pointer reads (1.5).
    EXPECT_EQ(Count(read_const, "  buffer stage 000000000000c0de slot "), 2u) << text;
    EXPECT_NE(read_const.find(" 1.5"), std::string::npos) << text;
    EXPECT_NE(read_const.find(fmt::format(" at {:#x} size 256:", OutAt)), std::string::npos)
        << text;
    // Runs to the end of the file, so an extra pass, such as the draw that triggers the writing,
    // would fail the comparison.
    const std::string after = body.substr(body.find("\n#2 "));
    EXPECT_EQ(after,
              fmt::format("\n#2 COMPUTE dispatches 1, cs 000000000005703e\n"
                          "  writes  {:#x} R32Uint 8x8\n"
                          "  note: groups 1x1x1\n",
                          ImageAt) +
                  "\n#3 PASS draws 1 (indices 3), vs/ps H H\n" + first + "  depth  -\n  " +
                  census + "\n" + "\n#4 PASS draws 1 (indices 3), vs/ps H H\n" + second +
                  "  depth  -\n  " + census + "\n")
        << text;
    // Passes #0 to #4 make five: three of draws and two of dispatches.
    EXPECT_EQ(FrameCapture::LastResult(), "Frame captured (5 passes): " + Files()[0].string());
    // While a capture is armed or recording every draw begins its pass in full.
    EXPECT_EQ(rasterizer->BeginMemoHits(), 0u);
}

TEST_F(RasterizerFrameCapture, ABlendedDrawAddsItsNote) {
    CommandWriter w;
    WriteDrawState(w, {1.0f, 0.0f, 0.0f, 1.0f});
    AmdGpu::Regs& r = w.R();
    r.blend_control[0].enable = 1;
    r.blend_control[0].color_src_factor = AmdGpu::BlendControl::BlendFactor::SrcAlpha;
    r.blend_control[0].color_dst_factor = AmdGpu::BlendControl::BlendFactor::OneMinusSrcAlpha;
    r.blend_control[0].color_func = AmdGpu::BlendControl::BlendFunc::Add;
    w.Context(r.blend_control[0]);
    w.DrawAuto(3);
    const std::string text = CaptureFrame(w);
    // The factors and the function are printed as their register numbers, here 4, 5 and 0, and idx
    // 3 is the draw's count. The pixel shader's hash is matched by shape alone.
    EXPECT_TRUE(std::regex_search(text, std::regex{R"(  note: \n  blend ps [0-9a-f]{8} idx 3: )"
                                                   R"(src 4 dst 5 func 0 z 00\n)"}))
        << text;
}

// The same commands run between the flips and again after them, the two places where a requested
// capture would record and then write its file.
TEST_F(RasterizerFrameCapture, WithoutARequestFlipsWriteNothing) {
    CommandWriter w;
    WriteDrawState(w, {1.0f, 0.0f, 0.0f, 1.0f});
    w.DrawAuto(3);
    Flip(0x30000000);
    Submit(w.words);
    Flip(0x31000000);
    Submit(w.words);
    EXPECT_FALSE(FrameCapture::Active());
    EXPECT_TRUE(Files().empty());
}

// The render-pass begin of two 4-sample 1920 x 1080 colour targets and a 4-sample 1920 x 1088
// depth target cleared through the register, described to the capture.
class RasterizerPassCensus : public RasterizerFrameCapture {
protected:
    // Each 4-sample colour target takes 1920 x 1080 x 4 x 4 bytes, about 31.6 MiB, and the depth
    // target about 31.9 MiB. Starting at 16, 64, 128 and 192 MiB, the surfaces do not overlap and
    // stay inside the 256 MiB mapped.
    static constexpr u64 BigGuest = 256ULL << 20;
    static constexpr VAddr ColorA = GuestBase + 0x1000000;
    static constexpr VAddr ColorB = GuestBase + 0x4000000;
    static constexpr VAddr BigDepth = GuestBase + 0x8000000;
    static constexpr VAddr BigHtile = GuestBase + 0xC000000;

    // Replaces the parent's set-up instead of extending it, since the larger mapping has to be
    // given to StartRasterizer. No compute programs are placed, so the Dispatch helpers cannot be
    // used here; the parent's TearDown still runs and needs `folder` and the variable set.
    void SetUp() override {
        StartRasterizer(GuestBase, BigGuest);
        const std::vector<u8> vs = LoadProgram("triangle_vs");
        const std::vector<u8> fs = LoadProgram("user_color_mrt01_fs");
        std::memcpy(reinterpret_cast<void*>(VertexAt), vs.data(), vs.size());
        std::memcpy(reinterpret_cast<void*>(FragmentAt), fs.data(), fs.size());
        folder = std::filesystem::temp_directory_path() /
                 ("rasterizer_census_" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        setenv("VARDENNE_CAPTURE_DIR", folder.c_str(), 1);
    }
};

TEST_F(RasterizerPassCensus, TwoMultisampledTargetsAndATallerClearedDepthTarget) {
    CommandWriter w;
    WriteDrawState(w, {0.5f, 0.5f, 0.5f, 1.0f});
    AmdGpu::Regs& r = w.R();
    for (u32 slot = 0; slot < 2; ++slot) {
        auto& cb = r.color_buffers[slot];
        // Slot 1 starts as a copy of slot 0, already enlarged, and so shares its format; for slot
        // 0 the assignment changes nothing.
        cb = r.color_buffers[0];
        cb.base_address = static_cast<u32>((slot == 0 ? ColorA : ColorB) >> 8);
        // Sizes are stored as the last 8 x 8 tile: 1920 / 8 - 1 = 239 across, and 1920 * 1080 / 64
        // - 1 = 32399 for the slice.
        cb.pitch.tile_max = 1920 / 8 - 1;
        cb.slice.tile_max = 1920 * 1080 / 64 - 1;
        cb.attrib.num_samples_log2 = 2;
        cb.attrib.num_fragments_log2 = 2;
        w.Context(cb);
    }
    // Four mask bits per target, so 0xFF enables all components of targets 0 and 1.
    r.color_target_mask.raw = 0xFF;
    r.color_shader_mask.raw = 0xFF;
    w.Context(r.color_target_mask);
    w.Context(r.color_shader_mask);
    // The format is a four-bit field per target; multiplying by 0x11 repeats it for the second
    // one.
    r.color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32) * 0x11;
    w.Context(r.color_export_format);
    auto& db = r.depth_buffer;
    db.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    // A base-2 logarithm like the colour fields: 2 means the 4 samples reported as d4.
    db.z_info.num_samples = 2;
    db.z_info.tile_surface_enable = 1;
    db.z_read_base = db.z_write_base = static_cast<u32>(BigDepth >> 8);
    db.depth_size.pitch_tile_max = 1920 / 8 - 1;
    db.depth_size.height_tile_max = 1088 / 8 - 1;
    db.depth_slice.tile_max = 1920 * 1088 / 64 - 1;
    w.Context(db.z_info);
    w.Context(db.z_read_base);
    w.Context(db.z_write_base);
    w.Context(db.depth_size);
    w.Context(db.depth_slice);
    r.depth_htile_data_base.address = static_cast<u32>(BigHtile >> 8);
    w.Context(r.depth_htile_data_base);
    w.Context(r.depth_view);
    r.depth_control.depth_enable = 1;
    r.depth_control.depth_write_enable = 1;
    r.depth_control.depth_func = AmdGpu::CompareFunc::Always;
    w.Context(r.depth_control);
    r.depth_render_control.depth_clear_enable = 1;
    w.Context(r.depth_render_control);
    r.depth_clear = 1.0f;
    w.Context(r.depth_clear);
    w.DrawAuto(3);
    const std::string text = CaptureFrame(w);
    // The area is the 1080 rows that colour and depth share; the depth target's own 1088 rows are
    // added in brackets because they differ.
    EXPECT_NE(text.find("\n  state samples c4,4 d4 r4 equal shading 0 | stencil t0 w0 c0 | zclear "
                        "register | ds DepthAttachmentOptimal | fb 0 | area 1920x1080 (depth "
                        "1920x1088)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("  color1 {:#x} R8G8B8A8Unorm 1920x1080\n", ColorB)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("  depth  {:#x} D32Sfloat 1920x1088\n", BigDepth)),
              std::string::npos)
        << text;
}

// Runs with VARDENNE_DIAG_IMAGES=1 and VARDENNE_DIAG_DIR in its own test entry.
class RasterizerPassDumps : public RasterizerFrameCapture {};

TEST_F(RasterizerPassDumps, PassesAreDumpedWhenTheirTargetsChangeOrADispatchComes) {
    // The variable must be set, and must name a directory used for nothing else: it is deleted
    // with its contents here and again at the end.
    const fs::path dumps{std::getenv("VARDENNE_DIAG_DIR")};
    fs::remove_all(dumps);
    CommandWriter w;
    WriteDrawState(w, {0.2f, 0.6f, 1.0f, 1.0f});
    w.DrawAuto(3);
    w.DrawAuto(3); // same addresses: the same pass
    Retarget(w, SecondTargetAt);
    w.DrawAuto(3); // the first pass ends: p000
    DispatchStoreImage(w); // the second pass ends (p001), then the stored image
    Retarget(w, TargetAt);
    w.DrawAuto(3);
    CaptureFrame(w);
    // The pass opened after the dispatch is still open: the extra draw in CaptureFrame goes to the
    // same target, so nothing has ended it and it is not counted.
    EXPECT_EQ(rasterizer->DiagPassCount(), 2u);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator{dumps}) {
        names.push_back(item.path().filename().string());
    }
    // Directory order is unspecified; the three-digit number that starts each name makes the
    // sorted order the order of the dumps.
    std::sort(names.begin(), names.end());
    // Stops the test on a mismatch, because the lines below index three names.
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    const auto starts = [](const std::string& name, const std::string& prefix) {
        return name.rfind(prefix, 0) == 0;
    };
    EXPECT_TRUE(starts(names[0], fmt::format("000_p000_{:x}_", TargetAt))) << names[0];
    EXPECT_TRUE(starts(names[1], fmt::format("001_p001_{:x}_", SecondTargetAt))) << names[1];
    EXPECT_TRUE(starts(names[2], fmt::format("002_cs0005703e_{:x}_", ImageAt))) << names[2];
    fs::remove_all(dumps);
}

} // namespace
} // namespace Vulkan::Testing
