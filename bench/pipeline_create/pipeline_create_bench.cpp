// Distinct graphics pipelines (one vertex and one pixel program; 4 target formats x 15 blend
// states) built by the pipeline cache: published per second in background mode with a compile
// pool of 1, 2 and all its workers, against the same keys built one after another on one thread
// (the on-the-spot lookup), whose time inside vkCreateGraphicsPipelines alone is reported as the
// plain driver loop. Each setting runs in a child process whose processors give the pool its
// worker count; Mesa's shader disk cache is off, so that no setting inherits another's work.
// Prints the rates and their ratios to the one-thread driver loop. Runs on the first Vulkan
// device (the software one here).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline_cache_fixture.h"
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/vk_pipeline_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using Vulkan::Testing::GuestProgram;

constexpr u32 NumFormats = 4;
constexpr u32 NumBlends = 15;
constexpr u32 NumKeys = NumFormats * NumBlends;

struct Rates {
    double published = 0.0; // pipelines per second through the lookup
    double driver = 0.0;    // pipelines per second of driver time alone (one-thread setting)
    u32 workers = 0;
};

class Bench : public Vulkan::Testing::PipelineCacheTest {
public:
    void TestBody() override {}

    Rates Run(bool background) {
        SetUp();
        const GuestProgram vs = GuestProgram::Load("fullscreen_vs");
        const GuestProgram fs = GuestProgram::Load("interp_fs");
        SetUpDraw(vs, &fs);
        BindColorTarget(0);
        // The stage permutations of every target format, compiled before anything is timed.
        for (u32 f = 0; f < NumFormats; ++f) {
            Select(f);
            cache->RefreshGraphicsKey(Sel());
        }

        Rates rates;
        rates.workers = static_cast<u32>(Vulkan::CompilerWorkerCount());
        Ps4Settings::Get().async_shaders.store(background);
        const u64 driver_before = Vulkan::g_ps4_pipeline_driver_ns.load();
        const auto start = Clock::now();
        std::vector<bool> built(NumKeys, false);
        u32 remaining = NumKeys;
        while (remaining != 0) {
            for (u32 k = 0; k < NumKeys; ++k) {
                if (built[k]) {
                    continue;
                }
                Select(k);
                if (cache->GetGraphicsPipeline({0, 0}, nullptr) != nullptr) {
                    built[k] = true;
                    --remaining;
                }
            }
            if (remaining != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds{500});
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const u64 driver_ns = Vulkan::g_ps4_pipeline_driver_ns.load() - driver_before;
        rates.published = NumKeys / seconds;
        rates.driver = driver_ns != 0 ? NumKeys / (static_cast<double>(driver_ns) / 1e9) : 0.0;
        if (cache->NumNewPipelines() != NumKeys) {
            std::fprintf(stderr, "expected %u pipelines, the cache made %u\n", NumKeys,
                         cache->NumNewPipelines());
        }
        TearDown();
        return rates;
    }

private:
    // Key k: target format k % 4 and blend state k / 4.
    void Select(u32 k) {
        using Factor = AmdGpu::BlendControl::BlendFactor;
        using Func = AmdGpu::BlendControl::BlendFunc;
        static constexpr struct {
            AmdGpu::DataFormat format;
            AmdGpu::NumberFormat number;
        } formats[NumFormats] = {
            {AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float},
            {AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm},
            {AmdGpu::DataFormat::Format32_32, AmdGpu::NumberFormat::Float},
            {AmdGpu::DataFormat::Format32, AmdGpu::NumberFormat::Float},
        };
        static constexpr Factor factors[] = {Factor::One, Factor::SrcAlpha, Factor::SrcColor,
                                             Factor::OneMinusSrcAlpha, Factor::DstColor};
        static constexpr Func funcs[] = {Func::Add, Func::Max, Func::ReverseSubtract};
        auto& cb = Regs().color_buffers[0];
        cb.info.format = formats[k % NumFormats].format;
        cb.info.number_type = static_cast<u32>(formats[k % NumFormats].number);
        const u32 b = k / NumFormats;
        // Enabled; colour: a source factor, One as destination, a function; alpha: One, Zero, Add.
        Regs().blend_control[0].raw = (1U << 30) | static_cast<u32>(factors[b % 5]) |
                                      (static_cast<u32>(funcs[b / 5]) << 5) |
                                      (static_cast<u32>(Factor::One) << 8) |
                                      (static_cast<u32>(Factor::One) << 16) |
                                      (static_cast<u32>(Factor::Zero) << 24) |
                                      (static_cast<u32>(Func::Add) << 21);
    }
};

// Runs one setting in a child limited to `processors` processors (0: all).
bool RunChild(bool background, int processors, Rates& rates) {
    // Nothing buffered may be printed twice.
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (processors != 0) {
            cpu_set_t available;
            sched_getaffinity(0, sizeof(available), &available);
            cpu_set_t set;
            CPU_ZERO(&set);
            int taken = 0;
            for (int cpu = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
                if (CPU_ISSET(cpu, &available)) {
                    CPU_SET(cpu, &set);
                    ++taken;
                }
            }
            sched_setaffinity(0, sizeof(set), &set);
        }
        Bench bench;
        const Rates measured = bench.Run(background);
        const bool written = write(fds[1], &measured, sizeof(measured)) == sizeof(measured);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    const bool read_all = child > 0 && read(fds[0], &rates, sizeof(rates)) == sizeof(rates);
    close(fds[0]);
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main() {
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    cpu_set_t available;
    sched_getaffinity(0, sizeof(available), &available);
    const int processors = CPU_COUNT(&available);

    Rates one_thread;
    if (!RunChild(false, 0, one_thread)) {
        std::fprintf(stderr, "the one-thread run failed\n");
        return 1;
    }
    std::printf("pipeline_create: %u distinct graphics pipelines\n", NumKeys);
    std::printf("  one thread, on the spot:        %8.1f pipelines/s\n", one_thread.published);
    std::printf("  one thread, driver calls only:  %8.1f pipelines/s\n", one_thread.driver);
    // 2 and 4 processors give one and two workers; all of them give W.
    const struct {
        int processors;
        const char* name;
    } settings[] = {{2, "1 worker"}, {4, "2 workers"}, {0, "W workers"}};
    for (const auto& setting : settings) {
        if (setting.processors > processors) {
            std::printf("  %s: skipped (%d processors here)\n", setting.name, processors);
            continue;
        }
        Rates rates;
        if (!RunChild(true, setting.processors, rates)) {
            std::fprintf(stderr, "the %s run failed\n", setting.name);
            return 1;
        }
        std::printf("  background, %u worker(s):       %8.1f pipelines/s  x%.2f of the driver "
                    "loop, x%.2f of on the spot\n",
                    rates.workers, rates.published, rates.published / one_thread.driver,
                    rates.published / one_thread.published);
    }
    return 0;
}
