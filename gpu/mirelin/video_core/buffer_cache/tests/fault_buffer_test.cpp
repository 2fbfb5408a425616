// The GPU fault buffer on real guest memory and the software device: a compute shader looks
// guest addresses up in the device-address page table as shaders with raw addresses do, marks
// the blocks without an entry in the fault buffer, and the fault passes make those blocks
// resident. Validation and synchronisation validation are on.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_cache_fixture.h"
#include "fault_lookup.h"
#include "guest_descriptor.h"
#include "shader_recompiler/resource.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace VideoCore {
namespace fault_buffer_test {
namespace {

using Test::kGuestBase;

// The result the tests expect for an address whose block has no page-table entry; the fault tests
// tell a miss from real guest bytes by it.
constexpr u32 kNotResident = 0xDEADDEADu;
constexpr std::string_view kFaultLine = "Accessed non-GPU cached memory at ";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, std::string_view what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Builds the lookup pipeline once per test. A test records lookups, lets a fault pass gather the
// marked blocks, and checks residency, the pass's area counters and ticks, and the log. Block
// numbers given to the helpers count from kGuestBase.
class FaultBuffer : public Test::BufferCacheTest {
protected:
    void SetUp() override {
        BufferCacheTest::SetUp();
        shift = cache->GetSparsePageShift();
        // Block(), the lookup shader and the fault manager must agree on the block size, or the
        // marked bits would stand for other addresses than the tests check.
        ASSERT_EQ(cache->GetFaultManager().BlockSize(), u64{1} << shift);
        const vk::Device device = instance->GetDevice();
        std::array<vk::DescriptorSetLayoutBinding, 4> bindings{};
        for (u32 i = 0; i < bindings.size(); ++i) {
            bindings[i] = {.binding = i,
                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                           .descriptorCount = 1,
                           .stageFlags = vk::ShaderStageFlagBits::eCompute};
        }
        // With push descriptors the buffers are written straight into the command buffer, so
        // lookups with different buffers need neither a descriptor pool nor sets that outlive the
        // recording.
        set_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique(
            {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
             .bindingCount = static_cast<u32>(bindings.size()),
             .pBindings = bindings.data()}));
        layout = Vulkan::Check(
            device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &*set_layout}));
        // Needed only while the pipeline is created, so the local handle may destroy it when SetUp
        // ends.
        auto module = Vulkan::Check(device.createShaderModuleUnique(
            {.codeSize = sizeof(fault_lookup), .pCode = fault_lookup}));
        // Specialization constant 0 receives the cache's page shift, which keeps the shader's
        // block size equal to the cache's without a second definition.
        const vk::SpecializationMapEntry entry{.constantID = 0, .offset = 0, .size = 4};
        const vk::SpecializationInfo spec{
            .mapEntryCount = 1, .pMapEntries = &entry, .dataSize = 4, .pData = &shift};
        auto [result, created] = device.createComputePipelineUnique(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                           .module = *module,
                           .pName = "main",
                           .pSpecializationInfo = &spec},
                 .layout = *layout});
        ASSERT_EQ(result, vk::Result::eSuccess);
        pipeline = std::move(created);
    }
    // The GPU has to be idle before the lookup buffers and the pipeline go. They are released
    // before the base fixture is torn down, since its SetUp ran first and they were created from
    // its instance.
    void TearDown() override {
        scheduler->Finish();
        lookups.clear();
        pipeline.reset();
        layout.reset();
        set_layout.reset();
        BufferCacheTest::TearDown();
    }

    // Address of the n-th block from kGuestBase: with 16 KiB blocks (shift 14), Block(5) is
    // kGuestBase + 0x14000.
    VAddr Block(u64 n) const {
        return kGuestBase + (n << shift);
    }
    // Absolute block number, counted from address 0 and not from kGuestBase. The resident ranges
    // and the "Making range" log lines use this numbering.
    u64 BlockNumber(u64 n) const {
        return Block(n) >> shift;
    }
    bool Resident(u64 n) const {
        return cache->ResidentRanges().Contains(BlockNumber(n));
    }

    // One recorded run of the lookup shader; Results() once the GPU has run it.
    struct Lookup {
        // The lookup owns both buffers because the recorded commands refer to them until the GPU
        // has run.
        std::unique_ptr<Buffer> input;
        std::unique_ptr<Buffer> output;
        u32 count;
        std::vector<u32> Results() const {
            // Host-cached memory may not be coherent, so the CPU's cached view is dropped before
            // the GPU's words are copied out.
            output->Invalidate(0, count * 4u);
            std::vector<u32> words(count);
            std::memcpy(words.data(), output->MappedData().data(), count * 4u);
            return words;
        }
    };
    // Records one dispatch without submitting it. The input holds the count in its first word and
    // the 64-bit addresses from byte 8, which keeps them aligned; three addresses take 8 + 3 * 8 =
    // 32 bytes. The output has one word per address, in the same order.
    const Lookup& RecordLookup(const std::vector<VAddr>& addresses) {
        const u32 count = static_cast<u32>(addresses.size());
        Lookup lookup{
            std::make_unique<Buffer>(*instance, 0, 8 + 8 * u64{count}, MemoryType::HostCached,
                                     "lookup addresses"),
            std::make_unique<Buffer>(*instance, 0, 4 * u64{count}, MemoryType::HostCached,
                                     "lookup results"),
            count};
        u8* in = lookup.input->MappedData().data();
        std::memcpy(in, &count, 4);
        std::memcpy(in + 8, addresses.data(), 8 * u64{count});
        // Makes the CPU's writes visible to the device even where the memory is not coherent; it
        // has to come before the submission.
        lookup.input->Flush(0, lookup.input->SizeBytes());
        // The position in this array is the binding number: page table, fault buffer, addresses,
        // results.
        const std::array infos{
            vk::DescriptorBufferInfo{cache->GetBdaPageTableBuffer()->Handle(), 0, VK_WHOLE_SIZE},
            vk::DescriptorBufferInfo{cache->GetFaultBuffer()->Handle(), 0, VK_WHOLE_SIZE},
            vk::DescriptorBufferInfo{lookup.input->Handle(), 0, VK_WHOLE_SIZE},
            vk::DescriptorBufferInfo{lookup.output->Handle(), 0, VK_WHOLE_SIZE},
        };
        // Page-table entries and uploads recorded earlier must be visible to the shader. The
        // barrier after the dispatch does the same for its fault bits, which the next fault pass
        // reads, and for its results.
        FullBarrier();
        // The lambda refers to locals of this function, so it must have run by the time the
        // function returns.
        scheduler->Record([&](vk::CommandBuffer cmdbuf) {
            std::array<vk::WriteDescriptorSet, 4> writes{};
            for (u32 i = 0; i < writes.size(); ++i) {
                writes[i] = {.dstBinding = i,
                             .descriptorCount = 1,
                             .descriptorType = vk::DescriptorType::eStorageBuffer,
                             .pBufferInfo = &infos[i]};
            }
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
            // Rounds up to whole groups of 64: 3 addresses need one group, 2000 need 32.
            cmdbuf.dispatch((count + 63) / 64, 1, 1);
        });
        FullBarrier();
        // A deque leaves references to its elements valid when it grows at the end, so a Lookup
        // returned earlier can still be read after further calls, until TearDown clears them.
        lookups.push_back(std::move(lookup));
        return lookups.back();
    }

    // The rasterizer's end of a submission, and the GPU running it.
    void EndOfSubmission() {
        // Records the pass over the fault buffer; Finish then runs it and the pending operations
        // collect its result. The collected blocks become resident only at the next
        // ProcessFaultBuffer or ObtainFaultedRanges.
        cache->ProcessFaultBuffer();
        scheduler->Finish();
        scheduler->PopPendingOperations();
    }

    u32 shift = 0;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    std::deque<Lookup> lookups;
};

// Faulted ranges are obtained as arena ranges even when small enough for the stream buffer
// (a single block, where blocks are 16 KiB): otherwise they never become resident.
TEST_F(FaultBuffer, SmallRangesCanBeKeptOutOfTheStreamBuffer) {
    const auto streamed = cache->ObtainBuffer(Block(30), 4096, false, false);
    EXPECT_EQ(streamed.first, &cache->GetStreamBuffer());
    EXPECT_FALSE(Resident(30));
    // Same range and size as above; only the last argument differs, and it sends the read to an
    // arena, which makes the block resident.
    const auto resident = cache->ObtainBuffer(Block(30), 4096, false, false, true);
    ASSERT_NE(resident.first, nullptr);
    EXPECT_NE(resident.first, &cache->GetStreamBuffer());
    EXPECT_TRUE(Resident(30));
    const std::vector<u8> bytes = ReadBack(*resident.first, resident.second, 4096);
    EXPECT_EQ(bytes, std::vector<u8>(Guest(30u << shift), Guest(30u << shift) + 4096));
}

TEST_F(FaultBuffer, ResidentBlocksDoNotFault) {
    const std::vector<u8> bytes = Pattern(2u << shift, 1);
    CpuWrite(0, bytes.data(), bytes.size());
    (void)cache->ObtainBuffer(Block(0), 2u << shift, false, false);
    ASSERT_TRUE(Resident(0) && Resident(1));
    const std::vector<VAddr> addresses{Block(0) + 8, Block(1) + 0x1000};
    const Lookup& lookup = RecordLookup(addresses);
    EndOfSubmission();
    EXPECT_EQ(cache->GetFaultManager().AreaCounter(0), 0u);
    // A tick of 0 means that no pass is pending in the area.
    EXPECT_EQ(cache->GetFaultManager().AreaTick(0), 0u) << "collected";
    // A second pass would obtain whatever the first had collected, so block 2 staying non-resident
    // and the empty log below also cover that step.
    cache->ProcessFaultBuffer();
    scheduler->Finish();
    const std::vector<u32> results = lookup.Results();
    for (size_t i = 0; i < addresses.size(); ++i) {
        u32 expected;
        std::memcpy(&expected, bytes.data() + (addresses[i] - kGuestBase), 4);
        EXPECT_EQ(results[i], expected) << i;
    }
    EXPECT_FALSE(Resident(2));
    EXPECT_EQ(Count(watch.Finish(), kFaultLine), 0u);
}

TEST_F(FaultBuffer, AdjacentFaultedBlocksBecomeOneResidentRange) {
    const std::vector<u8> bytes = Pattern(2u << shift, 2);
    CpuWrite(5u << shift, bytes.data(), bytes.size());
    // Three addresses but two blocks: both reads of block 6 set the same bit, hence a counter of
    // 2.
    const std::vector<VAddr> addresses{Block(5) + 0x100, Block(6) + 0x2000, Block(6) + 0x2004};
    EXPECT_EQ(RecordLookup(addresses).count, 3u);
    EndOfSubmission();
    EXPECT_EQ(lookups.back().Results(), std::vector<u32>(3, kNotResident));
    EXPECT_EQ(cache->GetFaultManager().AreaCounter(0), 2u) << "one entry per block";
    // The pass's result is collected when the GPU is done, and obtained at the next pass.
    EXPECT_FALSE(Resident(5) || Resident(6));
    cache->ProcessFaultBuffer();
    EXPECT_TRUE(Resident(5) && Resident(6));
    EXPECT_FALSE(Resident(4) || Resident(7));

    RecordLookup(addresses);
    EndOfSubmission();
    const std::vector<u32> results = lookups.back().Results();
    for (size_t i = 0; i < addresses.size(); ++i) {
        u32 expected;
        // The pattern was written from block 5 on, so offsets into it count from there.
        std::memcpy(&expected, bytes.data() + (addresses[i] - Block(5)), 4);
        EXPECT_EQ(results[i], expected) << "read through the new page-table entry " << i;
    }
    EXPECT_EQ(cache->GetFaultManager().AreaCounter(1), 0u) << "no fault the second time";

    const std::string log = watch.Finish();
    EXPECT_EQ(Count(log, kFaultLine), 2u);
    EXPECT_NE(log.find(fmt::format("{}{:#x}", kFaultLine, Block(5))), std::string::npos);
    EXPECT_NE(log.find(fmt::format("{}{:#x}", kFaultLine, Block(6))), std::string::npos);
    // One ObtainBuffer of both blocks makes them resident in one step.
    const u64 b5 = BlockNumber(5);
    // The end is exclusive: blocks b5 and b5 + 1 are logged as start=b5, end=b5+2. A line ending
    // at b5 + 1 would mean that block 5 was made resident on its own.
    EXPECT_EQ(Count(log, fmt::format("Making range start={}, end={} resident", b5, b5 + 2)), 1u);
    EXPECT_EQ(Count(log, fmt::format("Making range start={}, end={} resident", b5, b5 + 1)), 0u);
}

TEST_F(FaultBuffer, APassStoresAtMost1023Faults) {
    // More than one pass can store but less than two can (2 * 1023 = 2046), so the second round
    // has to finish the remaining 977.
    constexpr u64 kBlocks = 2000;
    const u64 first = VideoCore::Test::kMapped >> shift;
    // The blocks start kMapped bytes past kGuestBase and get a guest mapping of their own, since
    // obtaining them reads guest memory.
    VideoCore::Test::MapGuest(Block(first), kBlocks << shift);
    std::vector<VAddr> addresses;
    for (u64 i = 0; i < kBlocks; ++i) {
        addresses.push_back(Block(first + i) + 4 * i);
    }
    RecordLookup(addresses);
    EndOfSubmission();
    FaultManager& faults = cache->GetFaultManager();
    EXPECT_GE(faults.AreaCounter(0), 1024u) << "the counter counts every attempt";
    // Obtains the stored faults and also records another pass, which takes area 1.
    cache->ProcessFaultBuffer();
    u64 resident = 0;
    for (u64 i = 0; i < kBlocks; ++i) {
        resident += Resident(first + i) ? 1 : 0;
    }
    EXPECT_EQ(resident, 1023u);

    // The bits past the limit were cleared unreported: those blocks fault again.
    const Lookup& again = RecordLookup(addresses);
    EndOfSubmission();
    const std::vector<u32> results = again.Results();
    EXPECT_EQ(std::count(results.begin(), results.end(), kNotResident), kBlocks - 1023);
    // Each pass takes the next area even if it finds nothing: the first submission used 0, the
    // ProcessFaultBuffer after it 1, and this submission 2.
    EXPECT_EQ(faults.AreaCounter(2), kBlocks - 1023);
    cache->ProcessFaultBuffer();
    for (u64 i = 0; i < kBlocks; ++i) {
        ASSERT_TRUE(Resident(first + i)) << i;
    }
    scheduler->Finish();
    // 1023 lines from the first round and 977 from the second: no block is reported twice.
    EXPECT_EQ(Count(watch.Finish(), kFaultLine), kBlocks);
}

TEST_F(FaultBuffer, TheNinthPassWaitsForTheFirst) {
    FaultManager& faults = cache->GetFaultManager();
    // One fault, recorded before any pass, so the first pass finds it and the later ones have
    // nothing to report.
    RecordLookup({Block(9)});
    const u64 first_tick = scheduler->CurrentTick();
    // Nothing is submitted in this loop, so every area stays pending under the same tick and the
    // area index wraps back to 0.
    for (u32 pass = 0; pass < FaultManager::MaxPendingFaults; ++pass) {
        cache->ProcessFaultBuffer();
    }
    EXPECT_EQ(faults.AreaTick(0), first_tick);
    EXPECT_EQ(faults.CurrentArea(), 0u);
    EXPECT_FALSE(scheduler->IsFree(first_tick));
    EXPECT_FALSE(Resident(9));

    // Area 0 is still pending, so this call must submit, wait and collect before it can reuse the
    // area; it then obtains block 9.
    cache->ProcessFaultBuffer();
    EXPECT_TRUE(scheduler->IsFree(first_tick)) << "waited for the first pass";
    EXPECT_TRUE(Resident(9)) << "its result applied and obtained";
    EXPECT_GT(faults.AreaTick(0), first_tick) << "area 0 holds the ninth pass";
    // The other passes were recorded in the same tick as the first, so the one wait finished them
    // too.
    for (u32 area = 1; area < FaultManager::MaxPendingFaults; ++area) {
        EXPECT_EQ(faults.AreaTick(area), 0u) << "finished with the first: " << area;
    }
    EXPECT_EQ(faults.CurrentArea(), 1u);
    scheduler->Finish();
    scheduler->PopPendingOperations();
    EXPECT_EQ(faults.AreaTick(0), 0u);
    EXPECT_EQ(Count(watch.Finish(), kFaultLine), 1u);
}

// The apply step runs with the GPU's due work, here at the end of a later submission, which
// holds the submission lock: there it only collects, and the command processor's thread obtains.
TEST_F(FaultBuffer, TheApplyInsideASubmissionOnlyCollects) {
    FaultManager& faults = cache->GetFaultManager();
    RecordLookup({Block(12) + 4});
    cache->ProcessFaultBuffer();
    const u64 tick = faults.AreaTick(0);
    scheduler->Flush();
    // Waits for the GPU only. The assertion below shows that the apply step is still due, and the
    // next Flush runs it.
    scheduler->Wait(tick);
    ASSERT_NE(faults.AreaTick(0), 0u) << "not applied before a submission runs it";
    scheduler->Flush();
    EXPECT_EQ(faults.AreaTick(0), 0u) << "applied by the submission";
    EXPECT_FALSE(Resident(12));
    // Obtains without recording another pass, unlike ProcessFaultBuffer.
    cache->ObtainFaultedRanges();
    EXPECT_TRUE(Resident(12));
    scheduler->Finish();
}

// A faulted block under an image readback still in flight: obtaining it waits for the readback
// (on the command processor's thread, recording and submitting as needed), and the block then
// holds the image's bytes. Runs with deferred and linear image readbacks on.
TEST_F(FaultBuffer, AnObtainThatWaitsForAnImageReadbackFinishes) {
    const VAddr target = Block(20);
    RecordLookup({target + 0x100});
    // Leaves the fault collected but not obtained, so that the obtain can be made to meet the
    // readback below.
    EndOfSubmission();
    ASSERT_EQ(cache->GetFaultManager().AreaCounter(0), 1u);
    ASSERT_FALSE(Resident(20));

    // A linear render target over the block's first page, cleared by the GPU and queued for
    // readback in the tick being recorded.
    const Testing::Descriptor d{.width = 64, .height = 16, .address = target};
    Shader::ImageResource resource{};
    TextureCache::ImageDesc desc{Testing::MakeImage(d), resource};
    desc.type = TextureCache::BindingType::RenderTarget;
    const ImageId id = texture_cache->FindImage(desc);
    ASSERT_TRUE(id);
    std::ignore = texture_cache->FindRenderTarget(id, desc);
    vk::ClearValue red{};
    red.color.float32[0] = 1.0f;
    red.color.float32[3] = 1.0f;
    runtime->ClearImage(&texture_cache->GetImage(id), {{0, 0}, {1, 1}}, red);
    ASSERT_TRUE(texture_cache->IsDownloadQueued(id));
    texture_cache->ProcessDownloadImages();
    // Taken before the obtain, which may submit and so move the current tick on.
    const u64 readback_tick = scheduler->CurrentTick();

    cache->ObtainFaultedRanges();
    EXPECT_TRUE(scheduler->IsFree(readback_tick)) << "the obtain waited for the readback";
    EXPECT_TRUE(Resident(20));
    const Lookup& lookup = RecordLookup({target + 0x100, target + 0x1100});
    scheduler->Finish();
    const std::vector<u32> results = lookup.Results();
    // Red and alpha are 1.0 and stored as bytes in the order R, G, B, A: FF 00 00 FF, read as a
    // little-endian word.
    EXPECT_EQ(results[0], 0xFF0000FFu) << "the image's bytes reached the block";
    u32 after_image;
    std::memcpy(&after_image, Guest((20u << shift) + 0x1100), 4);
    EXPECT_EQ(results[1], after_image) << "guest bytes past the image";
}

} // namespace
} // namespace fault_buffer_test
} // namespace VideoCore
