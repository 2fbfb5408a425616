// One run of the game's rendering over a user tree that other runs share: the guest range is
// reserved, the corpus programs are placed, the pipeline cache starts as the presenter starts it,
// and PM4 frames of draws and dispatches go through a running command processor to the test
// rasterizer until no draw or dispatch is skipped. Every read-back image and buffer of the last
// frame is written to the results file (VARDENNE_ROUNDTRIP_RESULTS). Shaders and pipelines
// compile in the background, as the presenter's default has it, unless VARDENNE_ROUNDTRIP_SYNC=1
// compiles them on the command processor's thread. With VARDENNE_ROUNDTRIP_READ_FIRST=1 the first
// frame waits until a background warm-up has read every stored key, so that the frames find
// every readable stage restored.
//
// VARDENNE_ROUNDTRIP_MODE=damage runs no frame: it damages five stored stages of the tree, each of
// another program (one metadata blob cut short, one SPIR-V blob with broken instruction lengths,
// one walker starting with 0xCC, one SPIR-V blob cut on an instruction boundary in its middle, one
// with two OpNop put in after its header) and one byte of a stored graphics key (a blend factor
// no guest has) whose stages other keys share, and writes the number of blobs a background
// warm-up rejects on the first line of the results file, then the damaged program hashes, one per
// line.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache_rasterizer.h"
#include "common/path_util.h"
#include "gcn_runner.h"
#include "pipeline_cache_fixture.h"
#include "shim/ps4_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/vk_cache_records.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup.h"
#include "video_core/renderer_vulkan/vk_pipeline_warmup_background.h"
#include "video_core/renderer_vulkan/vk_serialization.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan::Testing {
namespace {

namespace fs = std::filesystem;
using Storage::BlobType;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A raw buffer V# over `address` with the given stride.
std::array<u32, 4> Sharp(VAddr address, u32 stride, u32 records) {
    const u32 dst_sel = 4U | (5U << 3) | (6U << 6) | (7U << 9);
    return {static_cast<u32>(address), static_cast<u32>((address >> 32) & 0xFF) | (stride << 16),
            records, dst_sel | (7U << 12) | (4U << 15)};
}

class RoundTrip : public PipelineCacheTest {
protected:
    static constexpr VAddr FetchAt = GuestBase + 0x4000;
    static constexpr VAddr TableAt = GuestBase + 0x5000;
    static constexpr VAddr VerticesAt = GuestBase + 0x6000;
    static constexpr VAddr InputAt = GuestBase + 0x8000;
    static constexpr VAddr OutputAt = GuestBase + 0xA000;
    static constexpr VAddr SumSharpsAt = GuestBase + 0xC000;
    static constexpr VAddr SumBuffersAt = GuestBase + 0x20000;
    static constexpr VAddr DcbAt = GuestBase + 0x60000;
    static constexpr u64 DcbBytes = GuestSize - 0x60000;
    static constexpr VAddr SumProgramAt = GuestBase + 0x50000;
    static constexpr VAddr FetchVertexAt = GuestBase + 0x58000;
    static constexpr u32 SumBuffers = 31;
    static constexpr u32 Invocations = 256;

    void SetUp() override {
        PipelineCacheTest::SetUp();
        cache.reset();
        Ps4Settings::Get().async_shaders.store(Env("VARDENNE_ROUNDTRIP_SYNC") != "1");
        cache = std::make_unique<PipelineCache>(*instance, ProcessScheduler(*instance),
                                                liverpool.get(), 16);
        shadow = std::make_unique<AmdGpu::Regs>();
        std::memset(static_cast<void*>(shadow.get()), 0, sizeof(AmdGpu::Regs));
    }

    void TearDown() override {
        // On the processor's thread, which reads the rasterizer at every round of its loop.
        liverpool->SendCommand<true>([this] { liverpool->BindRasterizer(nullptr); });
        rasterizer.reset();
        warmup.reset();
        PipelineCacheTest::TearDown();
        Storage::DataBase::Instance().Close();
    }

    // The register images of the frame's draws: the fullscreen program under four target
    // formats, then the fetching vertex program over a triangle of guest vertices.
    void MakeDrawImages() {
        const GuestProgram vs = GuestProgram::Load("fullscreen_vs");
        const GuestProgram fs = GuestProgram::Load("interp_fs");
        SetUpDraw(vs, &fs);
        BindColorTarget(0);
        const struct {
            AmdGpu::DataFormat format;
            AmdGpu::NumberFormat number;
        } formats[] = {
            {AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float},
            {AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm},
            {AmdGpu::DataFormat::Format32_32, AmdGpu::NumberFormat::Float},
            {AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float},
        };
        for (const auto& format : formats) {
            auto image = std::make_unique<AmdGpu::Regs>(Regs());
            image->color_buffers[0].info.format = format.format;
            image->color_buffers[0].info.number_type = static_cast<u32>(format.number);
            draws.push_back({std::move(image), 3});
        }

        const GuestProgram fetch_vs = GuestProgram::Load("fetch_vs");
        auto image = std::make_unique<AmdGpu::Regs>(Regs());
        image->vs_program.address = Place(fetch_vs, FetchVertexAt);
        image->vs_program.settings.num_user_regs = 4;
        image->vs_program.user_data[0] = static_cast<u32>(FetchAt);
        image->vs_program.user_data[1] = static_cast<u32>(FetchAt >> 32);
        image->vs_program.user_data[2] = static_cast<u32>(TableAt);
        image->vs_program.user_data[3] = static_cast<u32>(TableAt >> 32);
        const std::vector<u8> fetch =
            ReadFile(std::string{PIPELINE_PROGRAMS_DIR} + "/fetch_xyzw.bin");
        ASSERT_FALSE(fetch.empty());
        std::memcpy(reinterpret_cast<void*>(FetchAt), fetch.data(), fetch.size());
        using Vec4 = std::array<float, 4>;
        const std::array<Vec4, 3> triangle{{{-0.75f, -0.75f, 0.5f, 1.0f},
                                            {0.75f, -0.5f, 0.5f, 1.0f},
                                            {0.0f, 0.75f, 0.5f, 1.0f}}};
        const auto sharp = GcnRun::TypedBuffer(VerticesAt, sizeof(Vec4), 3,
                                               AmdGpu::DataFormat::Format32_32_32_32,
                                               AmdGpu::NumberFormat::Float);
        std::memcpy(reinterpret_cast<void*>(TableAt), sharp.data(), sizeof(sharp));
        std::memcpy(reinterpret_cast<void*>(VerticesAt), triangle.data(), sizeof(triangle));
        draws.push_back({std::move(image), 3});
    }

    // The dispatches: a sum of 30 buffers into a 31st whose V#s sit in a guest table, and the
    // corpus's exact arithmetic over 64 pairs.
    void MakeDispatches() {
        const GuestProgram sum = GuestProgram::Load(fmt::format("many_buffers_{}", SumBuffers));
        const std::array<u32, 2> table{static_cast<u32>(SumSharpsAt),
                                       static_cast<u32>(SumSharpsAt >> 32)};
        SetUpDispatch(sum, table);
        AmdGpu::ComputeProgram& cs = liverpool->GetCsRegs();
        cs.address = Place(sum, SumProgramAt);
        cs.settings.num_vgprs = 8;
        cs.dim_x = Invocations / 64;
        cs.dim_y = 1;
        cs.dim_z = 1;
        for (u32 n = 0; n < SumBuffers; ++n) {
            const VAddr at = SumBuffersAt + n * 0x1000;
            const auto buffer = GcnRun::RawBuffer(at, Invocations * 4);
            std::memcpy(reinterpret_cast<void*>(SumSharpsAt + n * 16), buffer.data(),
                        sizeof(buffer));
            std::vector<u32> words(Invocations, 0);
            if (n + 1 < SumBuffers) {
                for (u32 i = 0; i < Invocations; ++i) {
                    words[i] = (n + 1) * 0x10001u * (i + 3);
                }
            }
            std::memcpy(reinterpret_cast<void*>(at), words.data(), words.size() * 4);
        }
        dispatches.push_back(cs);

        // Placed where the sum's program was set up first.
        auto* input = reinterpret_cast<float*>(InputAt);
        for (u32 i = 0; i < 128; ++i) {
            input[i] = static_cast<float>(i % 7) - 2.5f;
        }
        std::array<u32, 16> ud{};
        const auto in = Sharp(InputAt, 0, 4096);
        const auto out = Sharp(OutputAt, 0, 4096);
        std::copy(in.begin(), in.end(), ud.begin());
        std::copy(out.begin(), out.end(), ud.begin() + 4);
        ud[8] = 64;
        SetUpDispatch(GuestProgram::Load("exact_math"), ud);
        dispatches.push_back(liverpool->GetCsRegs());
    }

    std::vector<u32> Frame() {
        std::vector<u32> dcb;
        for (const auto& [image, vertices] : draws) {
            AppendRegisterWrites(dcb, *shadow, *image);
            AppendDraw(dcb, vertices);
        }
        for (const AmdGpu::ComputeProgram& cs : dispatches) {
            AppendDispatch(dcb, cs);
        }
        return dcb;
    }

    void Submit(const std::vector<u32>& dcb) {
        ASSERT_LE(dcb.size() * 4, DcbBytes);
        std::memcpy(reinterpret_cast<void*>(DcbAt), dcb.data(), dcb.size() * 4);
        liverpool->SubmitGfx({reinterpret_cast<const u32*>(DcbAt), dcb.size()}, {});
        while (!liverpool->IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    }

    // On the processor's thread: whether a background warm-up runs and has not finished.
    bool WarmUpRunning() {
        bool running = false;
        liverpool->SendCommand<true>([this, &running] {
            const PipelineCache::BackgroundWarmup* state = cache->Background();
            running = state != nullptr && !state->finished;
        });
        return running;
    }

    struct DrawImage {
        std::unique_ptr<AmdGpu::Regs> regs;
        u32 vertices;
    };
    std::vector<DrawImage> draws;
    std::vector<AmdGpu::ComputeProgram> dispatches;
    std::unique_ptr<AmdGpu::Regs> shadow;
    std::unique_ptr<CacheRasterizer> rasterizer;
    std::unique_ptr<PipelineWarmup> warmup;
};

// The stored stages of the tree by program hash: (hash, metadata path) of every metadata blob.
struct StoredStage {
    u64 pgm_hash;
    u64 perm_idx;
    fs::path meta;
    std::vector<u8> walker; // the walker's code bytes, empty without a walker
};

std::vector<StoredStage> StoredStages(const fs::path& folder) {
    std::vector<StoredStage> stages;
    const std::string meta_ext = fmt::format(".{}", Storage::GetBlobFileExtension(BlobType::ShaderMeta));
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == meta_ext) {
            paths.push_back(entry.path());
        }
    }
    std::ranges::sort(paths);
    for (const fs::path& path : paths) {
        static constexpr std::array<u32, Shader::NumShaderUserData> no_user_data{};
        Shader::Info base{Shader::HwStage{}, Shader::SwStage{}, Shader::ShaderParams{no_user_data, {}, 0}};
        Shader::Info effective = base;
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        Shader::StageSpecialization spec;
        u64 perm_idx = 0;
        u64 module_hash = 0;
        Serialization::Archive archive{ReadFile(path)};
        if (!LoadShaderMeta(archive, base, effective, fetch, spec, perm_idx, module_hash)) {
            ADD_FAILURE() << "unreadable metadata " << path;
            continue;
        }
        StoredStage stage{base.pgm_hash, perm_idx, path, {}};
        const auto& srt = base.srt_info;
        if (srt.walker_func != nullptr && srt.walker_func_size != 0) {
            const auto* code = reinterpret_cast<const u8*>(srt.walker_func);
            stage.walker.assign(code, code + srt.walker_func_size);
        }
        stages.push_back(std::move(stage));
    }
    return stages;
}

TEST_F(RoundTrip, Run) {
    const fs::path results = Env("VARDENNE_ROUNDTRIP_RESULTS");
    ASSERT_FALSE(results.empty()) << "VARDENNE_ROUNDTRIP_RESULTS is not set";
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / "CUSA00000";

    if (Env("VARDENNE_ROUNDTRIP_MODE") == "damage") {
        const std::vector<StoredStage> stages = StoredStages(folder);
        constexpr std::size_t Damaged = 5;
        ASSERT_GE(stages.size(), Damaged);
        // The walker first (the stage that has one), then two other programs.
        const auto walker = std::ranges::find_if(stages, [](const StoredStage& s) { return !s.walker.empty(); });
        ASSERT_NE(walker, stages.end()) << "no stored stage has a walker";
        std::vector<const StoredStage*> chosen{&*walker};
        for (const StoredStage& stage : stages) {
            if (chosen.size() < Damaged && std::ranges::none_of(chosen, [&](const StoredStage* c) {
                    return c->pgm_hash == stage.pgm_hash;
                })) {
                chosen.push_back(&stage);
            }
        }
        ASSERT_EQ(chosen.size(), Damaged) << "the stream has fewer programs";

        std::vector<u8> meta = ReadFile(walker->meta);
        const auto at = std::search(meta.begin(), meta.end(), walker->walker.begin(), walker->walker.end());
        ASSERT_NE(at, meta.end());
        *at = 0xCC;
        WriteFile(walker->meta, meta);

        const fs::path spirv_path =
            folder / fmt::format("{}.{}", ShaderBinaryName(chosen[1]->pgm_hash, chosen[1]->perm_idx),
                                 Storage::GetBlobFileExtension(BlobType::ShaderBinary));
        std::vector<u8> spirv = ReadFile(spirv_path);
        ASSERT_GT(spirv.size(), 40u);
        // The first instruction after the header claims 0xFFFF words.
        spirv[5 * 4 + 2] = 0xFF;
        spirv[5 * 4 + 3] = 0xFF;
        WriteFile(spirv_path, spirv);

        std::vector<u8> cut = ReadFile(chosen[2]->meta);
        cut.resize(cut.size() / 2);
        WriteFile(chosen[2]->meta, cut);

        const auto spirv_of = [&](const StoredStage& stage) {
            return folder / fmt::format("{}.{}", ShaderBinaryName(stage.pgm_hash, stage.perm_idx),
                                        Storage::GetBlobFileExtension(BlobType::ShaderBinary));
        };
        // Cut after the instruction that passes the middle: every instruction whole.
        std::vector<u8> half = ReadFile(spirv_of(*chosen[3]));
        std::size_t end = 5 * 4;
        while (end < half.size() / 2) {
            u32 word;
            std::memcpy(&word, half.data() + end, 4);
            ASSERT_NE(word >> 16, 0u);
            end += (word >> 16) * 4;
        }
        ASSERT_LT(end, half.size());
        half.resize(end);
        WriteFile(spirv_of(*chosen[3]), half);

        std::vector<u8> padded = ReadFile(spirv_of(*chosen[4]));
        // Two OpNop: the instruction lengths still end at the last word.
        const std::array<u8, 8> stray{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
        padded.insert(padded.begin() + 5 * 4, stray.begin(), stray.end());
        WriteFile(spirv_of(*chosen[4]), padded);

        // A graphics key whose stages other keys also use, so that its pipeline is built live
        // from restored stages: byte 0 of its first blend register becomes factor 11.
        std::vector<std::pair<fs::path, std::array<u64, 6>>> keys;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("g_") && entry.path().extension() == ".key") {
                const std::vector<u8> blob = ReadFile(entry.path());
                ASSERT_GE(blob.size(), 8u + 48u);
                std::array<u64, 6> hashes;
                std::memcpy(hashes.data(), blob.data() + 8, sizeof(hashes));
                keys.emplace_back(entry.path(), hashes);
            }
        }
        std::ranges::sort(keys);
        const auto shared = std::ranges::find_if(keys, [&](const auto& key) {
            return std::ranges::all_of(key.second, [&](u64 hash) {
                return hash == 0 || std::ranges::any_of(keys, [&](const auto& other) {
                           return &other != &key && std::ranges::find(other.second, hash) != other.second.end();
                       });
            });
        });
        ASSERT_NE(shared, keys.end()) << "no stored graphics key shares all its stages";
        std::vector<u8> key = ReadFile(shared->first);
        key[8 + offsetof(GraphicsPipelineKey, blend_controls)] = 11;
        WriteFile(shared->first, key);

        std::ofstream out{results, std::ios::trunc};
        out << Damaged + 1 << "\n";
        for (const StoredStage* stage : chosen) {
            out << fmt::format("{:x}\n", stage->pgm_hash);
        }
        return;
    }

    MakeDrawImages();
    MakeDispatches();
    // The processor starts from an empty register file; the frames set everything.
    std::memset(static_cast<void*>(&Regs()), 0, sizeof(AmdGpu::Regs));

    warmup = std::make_unique<PipelineWarmup>(*cache);
    LoadingScreen screen;
    screen.start_background = [this] { return cache->StartBackgroundWarmUp(); };
    StartPipelineCache(*warmup, false, screen);
    if (const PipelineCache::BackgroundWarmup* state = cache->Background();
        state != nullptr && Env("VARDENNE_ROUNDTRIP_READ_FIRST") == "1") {
        while (state->reading.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    rasterizer = std::make_unique<CacheRasterizer>(*instance, ProcessScheduler(*instance), *cache,
                                                   *liverpool, DrawSetup{});
    liverpool->SendCommand<true>([this] { liverpool->BindRasterizer(rasterizer.get()); });
    // The register writes of a frame are changes from the state before it: the first frame's
    // from the empty register file, every later one's from the state the last draw left. Every
    // frame thus draws with the same registers (a later frame built from the empty file would
    // keep what the last draw set and the first draw does not, such as its user-data count, and
    // would ask for other program permutations than the first).
    const std::vector<u32> first_frame = Frame();
    const std::vector<u32> next_frame = Frame();
    std::vector<std::optional<DrawResult>> last;
    bool settled = false;
    for (u32 round = 0; round < 100000 && !settled; ++round) {
        const u32 skipped_dispatches = rasterizer->SkippedDispatches();
        Submit(round == 0 ? first_frame : next_frame);
        last = rasterizer->TakeDraws();
        const bool all_drawn =
            std::ranges::all_of(last, [](const auto& draw) { return draw.has_value(); }) &&
            rasterizer->SkippedDispatches() == skipped_dispatches;
        settled = all_drawn && !WarmUpRunning();
        if (!settled) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
    }
    ASSERT_TRUE(settled) << "draws still skipped";
    ASSERT_EQ(last.size(), draws.size());

    std::ofstream out{results, std::ios::binary | std::ios::trunc};
    const auto put = [&out](const void* data, std::size_t size) {
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    for (const auto& draw : last) {
        for (const auto& color : draw->colors) {
            put(color.data(), color.size());
        }
    }
    put(reinterpret_cast<const void*>(OutputAt), 64 * 16);
    put(reinterpret_cast<const void*>(SumBuffersAt + (SumBuffers - 1) * 0x1000), Invocations * 4);
}

} // namespace
} // namespace Vulkan::Testing
