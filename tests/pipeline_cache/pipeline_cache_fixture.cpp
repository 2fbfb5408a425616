/*
 * Loads guest shader binaries and puts the register file into a state from which the pipeline
 * cache can build a pipeline. SetUp maps guest memory, then creates the command processor and a
 * cache that reads its registers. After that, the draw and dispatch helpers copy programs to fixed
 * guest addresses and write the matching registers. Nothing is compiled here: a test calls the
 * cache's lookup once the registers are set.
 */
#include "pipeline_cache_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "shim/elf_info.h"
#include "shim/ps4_settings.h"

namespace Vulkan::Testing {

GuestProgram GuestProgram::Load(const std::string& name) {
    std::ifstream file{std::string{PIPELINE_PROGRAMS_DIR} + "/" + name + ".shader",
                       std::ios::binary};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    // The smallest accepted file holds the 32-byte header and 8 bytes of code before it.
    EXPECT_GE(bytes.size(), 40U) << name;
    GuestProgram program;
    program.words.resize(bytes.size() / 4);
    std::memcpy(program.words.data(), bytes.data(), program.words.size() * 4);
    // The build puts the 32-byte header last.
    const std::size_t header = bytes.size() - 32;
    EXPECT_EQ(std::memcmp(&bytes[header], "OrbShdr", 7), 0) << name;
    u32 packed = 0;
    std::memcpy(&packed, &bytes[header + 8], 4);
    // The length is in the upper 24 bits: a packed word of 0x00012C05 gives 0x12C, or 300 bytes.
    program.code_bytes = packed >> 8;
    std::memcpy(&program.hash, &bytes[header + 16], 8);
    program.header_dword = static_cast<u32>(header / 4);
    return program;
}

void GuestProgramTest::SetUp() {
    GuestMemoryTest::SetUp();
    VideoCore::Test::MapGuest(GuestBase, GuestSize);
}

u64 GuestProgramTest::Place(const GuestProgram& program, VAddr at) {
    EXPECT_EQ(at % 256, 0U);
    std::memcpy(reinterpret_cast<void*>(at), program.words.data(), program.words.size() * 4);
    // The register holds the address in 256-byte units, hence the alignment check: 0x2000001000
    // becomes 0x20000010.
    return at >> 8;
}

void PipelineCacheTest::SetUp() {
    GuestProgramTest::SetUp();
    if (instance == nullptr) {
        // Created once and kept for the process, as the renderer's other GPU tests do.
        StderrValidationWatch creation;
        testing::internal::CaptureStdout();
        instance = new Instance(Frontend::WindowSystemInfo{}, -1, true);
        testing::internal::GetCapturedStdout();
    }
    // Pipelines are created in the title's cache folder.
    auto& elf = Common::ElfInfo::Instance();
    if (!elf.initialized) {
        elf.game_serial = "CUSA00000";
        elf.initialized = true;
    }
    // Stages compile on the spot unless a test switches background compilation on.
    Ps4Settings::Get().async_shaders.store(false);
    watch = std::make_unique<StderrValidationWatch>();
    liverpool = std::make_unique<AmdGpu::Liverpool>();
    // BindColorTarget ORs into the mask registers, so they must start at zero.
    std::memset(static_cast<void*>(&liverpool->regs), 0, sizeof(liverpool->regs));
    cache = std::make_unique<PipelineCache>(*instance, ProcessScheduler(*instance),
                                            liverpool.get(), 16);
}

void PipelineCacheTest::TearDown() {
    // The cache holds a pointer to the command processor, so it goes first. The watch goes last,
    // so that it still sees validation messages from the cache's destruction.
    cache.reset();
    liverpool.reset();
    watch.reset();
    GuestProgramTest::TearDown();
}

void PipelineCacheTest::SetUpDraw(const GuestProgram& vertex, const GuestProgram* fragment) {
    AmdGpu::Regs& regs = Regs();
    regs.stage_enable.raw = 0;
    regs.vs_program.address = Place(vertex, VertexAt);
    // Counted in blocks of four starting from one, so 3 means 16 registers.
    regs.vs_program.settings.num_vgprs = 3;
    // Without a fragment program, the pixel program registers keep their earlier values.
    if (fragment != nullptr) {
        regs.ps_program.address = Place(*fragment, FragmentAt);
        regs.ps_program.settings.num_vgprs = 3;
        regs.ps_program.settings.num_user_regs = 1;
    }
    // Perspective centre barycentrics and the fragment position in x and y.
    regs.ps_input_ena.raw = 0;
    regs.ps_input_ena.persp_center_ena = 1;
    regs.ps_input_ena.pos_x_float_ena = 1;
    regs.ps_input_ena.pos_y_float_ena = 1;
    regs.ps_input_addr = regs.ps_input_ena;
    regs.num_interp = 1;
    regs.ps_inputs[0].raw = 0;
    regs.primitive_type = AmdGpu::PrimitiveType::TriangleList;
    regs.color_control.mode = AmdGpu::ColorControl::OperationMode::Normal;
    regs.color_control.rop3 = AmdGpu::ColorControl::LogicOp::Copy;
}

void PipelineCacheTest::BindColorTarget(u32 slot, u32 num_fragments_log2) {
    AmdGpu::Regs& regs = Regs();
    auto& cb = regs.color_buffers[slot];
    // Slots lie 0x100 units of 256 bytes apart, which is 64 KiB: slot 1 starts at DataAt +
    // 0x10000.
    cb.base_address = static_cast<u32>((DataAt >> 8) + slot * 0x100);
    cb.info.raw = 0;
    cb.info.format = AmdGpu::DataFormat::Format32_32_32_32;
    cb.info.number_type = static_cast<u32>(AmdGpu::NumberFormat::Float);
    cb.attrib.raw = 0;
    cb.attrib.num_fragments_log2 = num_fragments_log2;
    // Each slot owns four bits, so slot 1 adds 0xF0 and targets bound earlier stay enabled.
    regs.color_target_mask.raw |= 0xFU << (slot * 4);
    regs.color_shader_mask.raw |= 0xFU << (slot * 4);
    regs.color_export_format.raw |= static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32)
                                    << (slot * 4);
}

void PipelineCacheTest::SetUpDispatch(const GuestProgram& compute,
                                      std::span<const u32> user_data) {
    AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
    cs.address = Place(compute, ComputeAt);
    cs.settings.raw = 0;
    cs.settings.num_vgprs = 2;
    cs.settings.num_user_regs = 16;
    cs.settings.tgid_enable = 1;
    cs.num_thread_x.full = 64;
    cs.num_thread_y.full = 1;
    cs.num_thread_z.full = 1;
    // A shorter span leaves the remaining user data registers unchanged, though 16 are still
    // declared. The span must not exceed the register array.
    std::copy(user_data.begin(), user_data.end(), cs.user_data.begin());
}

} // namespace Vulkan::Testing
