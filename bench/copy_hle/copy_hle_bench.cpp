// 10,000 small copies in one dispatch of the copy-list program, carried out on the host
// (recognised hash) against the same program dispatched (another hash), in the same run, through
// the command processor and the rasterizer on the software device. Prints both times (submit to
// idle, best of a few runs) and their ratio; checks that both left the same bytes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "gcn_runner.h"

#include "copy_list_words.h"

namespace Vulkan::Testing {
namespace {

constexpr u32 Copies = 10000;
constexpr u32 Elements = 16; // per copy
constexpr u32 Words = 0x40000;
constexpr VAddr ControlAt = GuestBase + 0x400000;
constexpr VAddr SourceAt = GuestBase + 0x500000;
constexpr VAddr DestinationAt = GuestBase + 0x900000;
constexpr int Runs = 5;

class CopyHleBench : public RasterizerDispatch {
protected:
    // Best time of `Runs` dispatches under `hash`, and the destination afterwards.
    double Time(u64 hash, std::vector<u32>& result) {
        PlaceProgram({std::vector<u32>(std::begin(copy_list_words), std::end(copy_list_words)),
                      hash});
        GcnRun::ComputeProgram program;
        program.num_user_data = 12;
        GcnRun::PutSharp(program.user_data, 0, GcnRun::UintBuffer(ControlAt, 12, Copies));
        GcnRun::PutSharp(program.user_data, 4, GcnRun::UintBuffer(SourceAt, 4, Words));
        GcnRun::PutSharp(program.user_data, 8, GcnRun::UintBuffer(DestinationAt, 4, Words));
        const std::vector<u32> dcb = DispatchCommands(program, {{Copies, 1, 1}});
        double best = 1e30;
        for (int run = 0; run < Runs; ++run) {
            const std::vector<u32> zero(Words, 0);
            WriteBytes(DestinationAt, zero.data(), zero.size() * 4);
            const auto start = std::chrono::steady_clock::now();
            Submit(dcb);
            scheduler->Finish();
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        result = ReadWords(DestinationAt, Words);
        return best;
    }
};

TEST_F(CopyHleBench, TenThousandSmallCopies) {
    std::vector<u32> control;
    for (u32 i = 0; i < Copies; ++i) {
        control.insert(control.end(), {i * Elements, (i * 7 * Elements) % (Words - Elements),
                                       Elements - 1});
    }
    WriteBytes(ControlAt, control.data(), control.size() * 4);
    std::vector<u32> src(Words);
    for (u32 i = 0; i < Words; ++i) {
        src[i] = i * 0x9E3779B9u + 1;
    }
    WriteBytes(SourceAt, src.data(), src.size() * 4);

    std::vector<u32> replaced, dispatched;
    const double hle = Time(0xfefebf9f, replaced);
    const double gpu = Time(0xfefebf01, dispatched);
    std::printf("%u copies of %u bytes: replaced %.3f ms, dispatched %.3f ms, ratio %.2f\n",
                Copies, Elements * 4, hle, gpu, gpu / hle);
    EXPECT_TRUE(replaced == dispatched);
}

} // namespace
} // namespace Vulkan::Testing
