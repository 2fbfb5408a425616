// The shader records: stored and GPU-visible layouts, the information record's bookkeeping
// (user-data mask, flat buffer, snapshots, binding counters, push block), runtime information
// and profile equality, and the validating read of stored records.
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {
namespace records_test {
namespace {

using IR::ScalarReg;

// Register i holds first + i, so a value tells both its stage and its register: 107 is register 7
// of a stage that starts at 100.
std::array<u32, 16> SequentialUserData(u32 first) {
    std::array<u32, 16> ud{};
    for (u32 i = 0; i < ud.size(); ++i) {
        ud[i] = first + i;
    }
    return ud;
}

// The members' order matters, because info is constructed from ud and code. Info keeps a view of
// ud, so a copied Stage would still read the registers of the one it was copied from.
struct Stage {
    std::array<u32, 16> ud;
    std::array<u32, 4> code{};
    Info info;

    explicit Stage(u32 first = 100, HwStage hw = HwStage::Vertex, SwStage sw = SwStage::Vertex)
        : ud{SequentialUserData(first)}, info{hw, sw, ShaderParams{ud, code, 0x1234}} {}
};

// The object's bytes as they lie in memory, padding included. Used for structures whose memory
// layout is itself what is being tested.
template <typename T>
std::vector<u8> Bytes(const T& value) {
    std::vector<u8> bytes(sizeof(T));
    std::memcpy(bytes.data(), static_cast<const void*>(&value), sizeof(T));
    return bytes;
}

// A record in the layout the pipeline cache stores.
std::vector<u8> Stored(const InfoPersistent& p) {
    // Filled with a nonzero pattern first, so a byte that Store failed to write would show up as
    // 0xAB instead of passing for zero.
    std::vector<u8> bytes(StoredInfoLayout::size, 0xAB);
    p.Store(std::span<u8, StoredInfoLayout::size>{bytes.data(), bytes.size()});
    return bytes;
}

// Copies, so the offset need not be aligned. The caller keeps offset + sizeof(T) within the bytes.
template <typename T>
T ReadAt(const std::vector<u8>& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The stored layout of the information record, read back at the byte offsets the pipeline
// cache's file uses.
TEST(ShaderRecordLayout, StoredInformationRecordBytes) {
    // The fields get distinct values, so one written at another's offset is noticed. Several of
    // them, such as the binding count or the dword -7, would be refused on reading; Store writes
    // what it is given, and this test does not read the record back through FromStored.
    InfoPersistent p{};
    BufferResource buffer{};
    buffer.readconst_size_bytes = 0xB0B0B0B0;
    p.buffers.push_back(buffer);
    p.buffers.push_back(buffer);
    ImageResource image{};
    image.declared_binding_count = 0x1D1D1D1D;
    image.mip_fallback_mode = MipStorageFallbackMode::ConstantIndex;
    p.images.push_back(image);
    SamplerResource sampler{};
    sampler.post_op_tsharp_dw3_off = 0x5A5A;
    for (int i = 0; i < 3; ++i) {
        p.samplers.push_back(sampler);
    }
    p.ud_mask.mask = 0xA001;
    p.fetch_shader_sgpr_base = 0x11111111;
    p.shared_memory_scratch_size = 0x22222222;
    p.pgm_hash = 0x3333333344444444;
    p.tess_consts_dword_offset = -7;
    p.tess_consts_ptr_base = ScalarReg::S42;
    p.hw_stage = HwStage::Compute;
    p.sw_stage = SwStage::Geometry;
    p.mrt_mask = 0x81;
    p.has_fetch_shader = true;
    p.uses_dma = true;

    const std::vector<u8> bytes = Stored(p);
    // The last flag is at 13163, and the size is rounded up to a multiple of 8, which gives 13168.
    ASSERT_EQ(bytes.size(), 13168U);
    // Buffer slots start at 0 and take 44 bytes; the size member is at 40 within its slot, so the
    // second one is at 84.
    EXPECT_EQ(ReadAt<u32>(bytes, 44 + 40), 0xB0B0B0B0U) << "second buffer record";
    // The count follows the full capacity of slots, not the used ones: 40 * 44 = 1760.
    EXPECT_EQ(ReadAt<u64>(bytes, 1760), 2U);
    // Images start after the eight-byte count, at 1768. A slot takes 84 bytes, and 64 of them put
    // the image count at 1768 + 5376 = 7144.
    EXPECT_EQ(ReadAt<u32>(bytes, 1768 + 76), 0x1D1D1D1DU);
    EXPECT_EQ(ReadAt<u16>(bytes, 1768 + 80), 2U);
    EXPECT_EQ(ReadAt<u64>(bytes, 7144), 1U);
    // Sampler slots take 36 bytes, so the third starts at 7152 + 72. Sixteen of them end at 7728,
    // where their count is.
    EXPECT_EQ(ReadAt<u16>(bytes, 7152 + 2 * 36 + 30), 0x5A5AU) << "third sampler record";
    EXPECT_EQ(ReadAt<u64>(bytes, 7728), 3U);
    // The fmask slots start at 7736 and are as large as images: 7736 + 64 * 84 = 13112. The list
    // was left empty, so the count is 0.
    EXPECT_EQ(ReadAt<u64>(bytes, 13112), 0U);
    EXPECT_EQ(ReadAt<u32>(bytes, 13120), 0xA001U);
    EXPECT_EQ(ReadAt<u32>(bytes, 13124), 0x11111111U);
    EXPECT_EQ(ReadAt<u32>(bytes, 13128), 0x22222222U);
    // The scratch size ends at 13132; four bytes of padding bring the 64-bit hash to a multiple of
    // 8.
    EXPECT_EQ(ReadAt<u64>(bytes, 13136), 0x3333333344444444ULL);
    EXPECT_EQ(ReadAt<s32>(bytes, 13144), -7);
    EXPECT_EQ(ReadAt<u32>(bytes, 13148), 42U);
    // The stages are stored as four-byte numbers, Compute as hardware stage 6 and Geometry as
    // software stage 4. Renumbering either enumeration would change the meaning of stored files.
    EXPECT_EQ(ReadAt<u32>(bytes, 13152), 6U);
    EXPECT_EQ(ReadAt<u32>(bytes, 13156), 4U);
    EXPECT_EQ(ReadAt<u8>(bytes, 13160), 0x81U);
    EXPECT_EQ(ReadAt<u8>(bytes, 13161), 1U);
    // Left unset above, so the zero between two set flags shows that the three flags are not mixed
    // up.
    EXPECT_EQ(ReadAt<u8>(bytes, 13162), 0U);
    EXPECT_EQ(ReadAt<u8>(bytes, 13163), 1U);
}

TEST(ShaderRecordLayout, PushBlockBytes) {
    PushData push{};
    push.xoffset = 1.5f;
    push.yscale = -2.0f;
    push.ud_regs[15] = 0xCAFEF00D;
    // The last slot with the largest value a byte can hold, then the first slot: both ends of the
    // offset array.
    push.AddOffset(39, 255);
    push.AddOffset(0, 7);
    push.motion_param = 0x01020304;
    push.scene_size = (720U << 16) | 1280U;
    const std::vector<u8> bytes = Bytes(push);
    // Four floats take 16 bytes, sixteen registers 64, forty offsets 40, and two dwords 8: 128 in
    // all.
    ASSERT_EQ(bytes.size(), 128U);
    EXPECT_EQ(ReadAt<f32>(bytes, 0), 1.5f);
    EXPECT_EQ(ReadAt<f32>(bytes, 12), -2.0f);
    EXPECT_EQ(ReadAt<u32>(bytes, 16 + 15 * 4), 0xCAFEF00DU);
    EXPECT_EQ(bytes[80], 7U);
    // The offsets start at 80, one byte each, so slot 39 is at 119, directly before the motion
    // parameter at 120.
    EXPECT_EQ(bytes[119], 255U);
    EXPECT_EQ(ReadAt<u32>(bytes, 120), 0x01020304U);
    // The low half of the dword comes first in memory, so 1280 is at 124 and 720 at 126.
    EXPECT_EQ(ReadAt<u16>(bytes, 124), 1280U);
    EXPECT_EQ(ReadAt<u16>(bytes, 126), 720U);
}

TEST(ShaderRecordDeathTest, PushBlockOffsetsAreBounded) {
    PushData push{};
    // 40 is the first slot past the array, and 256 the first value that does not fit in a byte.
    // Both must stop the program rather than write elsewhere or wrap to 0.
    EXPECT_EXIT(push.AddOffset(40, 0), testing::ExitedWithCode(23), "Assertion Failed!");
    EXPECT_EXIT(push.AddOffset(0, 256), testing::ExitedWithCode(23), "Assertion Failed!");
}

TEST(ShaderRecordDeathTest, ResourceListPastCapacityIsFatal) {
    SamplerResourceList list{};
    for (int i = 0; i < 16; ++i) {
        list.push_back(SamplerResource{});
    }
    EXPECT_EQ(list.size(), 16U);
    // The push runs in a child process, so this process still has a list of exactly sixteen to
    // copy below.
    EXPECT_EXIT(list.push_back(SamplerResource{}), testing::ExitedWithCode(23),
                "Assertion Failed!");
    // A copy has the same limit as its source, however much room it was given when it was made.
    SamplerResourceList copy{list};
    EXPECT_EXIT(copy.push_back(SamplerResource{}), testing::ExitedWithCode(23),
                "Assertion Failed!");
    // Growing by resize is bounded too, with 17 as the first size past the capacity.
    EXPECT_EXIT(SamplerResourceList{}.resize(17), testing::ExitedWithCode(23), "Assertion Failed!");
}

// Translation holds entries while it adds more; a permutation's record and a template are copies
// that change apart from the record they were made from.
TEST(ResourceList, EntriesStayPutAndCopiesAreListsOfTheirOwn) {
    // The size member serves as a label here, to tell which entry ended up where.
    const auto buffer = [](u32 size) {
        BufferResource b{};
        b.readconst_size_bytes = size;
        return b;
    };
    const auto sizes = [](const BufferResourceList& list) {
        std::vector<u32> out;
        for (const BufferResource& b : list) {
            out.push_back(b.readconst_size_bytes);
        }
        return out;
    };
    BufferResourceList built;
    // Keeps the address of entry 0, as translation does with the references push_back returns.
    // Filling the list to its capacity must not move that entry.
    const BufferResource* first = &built.push_back(buffer(1));
    for (u32 i = 2; i <= BufferResourceList::capacity; ++i) {
        built.push_back(buffer(i));
        ASSERT_EQ(&built[0], first) << "entry 0 moved when entry " << i << " came";
    }

    BufferResourceList three;
    for (u32 i = 1; i <= 3; ++i) {
        three.push_back(buffer(i));
    }
    BufferResourceList copy{three};
    copy.push_back(buffer(4)); // past the copy's room
    // Changes an entry that came from the source; the source must still read 1 there.
    copy[0].readconst_size_bytes = 10;
    EXPECT_EQ(sizes(three), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(sizes(copy), (std::vector<u32>{10, 2, 3, 4}));

    copy = three; // over a longer list
    EXPECT_EQ(sizes(copy), (std::vector<u32>{1, 2, 3}));
    copy = BufferResourceList{};
    EXPECT_TRUE(copy.empty());
    // Self-assignment must keep the entries, which an assignment that clears its target before
    // copying would lose.
    const BufferResourceList& same = three;
    three = same;
    EXPECT_EQ(sizes(three), (std::vector<u32>{1, 2, 3}));

    BufferResourceList moved{std::move(three)};
    EXPECT_EQ(sizes(moved), (std::vector<u32>{1, 2, 3}));
    EXPECT_TRUE(three.empty()); // NOLINT(bugprone-use-after-move): a moved-from list is empty
    // A moved-from list must accept entries again, starting from an empty one.
    three.push_back(buffer(7));
    EXPECT_EQ(sizes(three), (std::vector<u32>{7}));
}

// A stored record read over a record that has entries of its own: the stored lists replace them,
// empty and full ones alike.
TEST(StoredRecord, ReadOverARecordReplacesItsLists) {
    InfoPersistent full{};
    // A list filled to its capacity is the upper edge for the stored count, and its last entry
    // lies in the last slot.
    full.images.resize(ImageResourceList::capacity);
    full.images.back().declared_binding_count = 9;
    full.buffers.push_back(BufferResource{});
    InfoPersistent empty{};
    InfoPersistent into{};
    // Entries in lists that the stored record leaves empty: a read that skipped lists with a count
    // of 0 would leave these behind.
    into.samplers.push_back(SamplerResource{});
    into.fmasks.push_back(FMaskResource{});

    std::vector<u8> bytes(StoredInfoLayout::size);
    full.Store(std::span<u8, StoredInfoLayout::size>{bytes.data(), bytes.size()});
    InfoPersistent::CopyStored(bytes, into);
    EXPECT_EQ(into.images.size(), ImageResourceList::capacity);
    EXPECT_EQ(into.images.back().declared_binding_count, 9u);
    EXPECT_EQ(into.buffers.size(), 1u);
    EXPECT_TRUE(into.samplers.empty());
    EXPECT_TRUE(into.fmasks.empty());

    // Written over the bytes of the full record, so Store must also reset the old counts. The
    // record read into still has 64 images at this point, which must go.
    empty.Store(std::span<u8, StoredInfoLayout::size>{bytes.data(), bytes.size()});
    InfoPersistent::CopyStored(bytes, into);
    EXPECT_TRUE(into.images.empty());
    EXPECT_TRUE(into.buffers.empty());
}

TEST(UserDataMask, CountsAndIndexesSetRegisters) {
    // Registers 0, 5 and 7 are set. Index counts the set registers below the one asked for, so S7,
    // with S0 and S5 below it, gets 2.
    UserDataMask mask{0b1010'0001};
    EXPECT_EQ(mask.NumRegs(), 3U);
    EXPECT_EQ(mask.Index(ScalarReg::S0), 0U);
    EXPECT_EQ(mask.Index(ScalarReg::S5), 1U);
    EXPECT_EQ(mask.Index(ScalarReg::S7), 2U);
    // Adding a higher register leaves the indexes of the lower ones as they were; S15 comes after
    // three others and gets 3.
    mask.Set(ScalarReg::S15);
    EXPECT_EQ(mask.NumRegs(), 4U);
    EXPECT_EQ(mask.Index(ScalarReg::S15), 3U);
}

TEST(InformationRecord, NewRecordRefreshesToTheUserData) {
    Stage stage;
    const Info& info = stage.info;
    // A new record says "no tessellation constants" with -1 and "no pointer register" with Max.
    // The stored-record check accepts both values for this reason.
    EXPECT_EQ(info.tess_consts_dword_offset, -1);
    EXPECT_EQ(info.tess_consts_ptr_base, ScalarReg::Max);
    // Without a walker the flat buffer is just the sixteen user-data registers.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16U);
    EXPECT_EQ(info.srt_info.walker_func, nullptr);
    EXPECT_EQ(info.pgm_hash, 0x1234U);
    EXPECT_EQ(info.pgm_base, reinterpret_cast<VAddr>(stage.code.data()));
    // Construction does not fill the flat buffer; RefreshFlatBuf has to run before it can be read.
    EXPECT_TRUE(info.flattened_ud_buf.empty());

    stage.info.RefreshFlatBuf();
    EXPECT_EQ(stage.info.flattened_ud_buf, std::vector<u32>(stage.ud.begin(), stage.ud.end()));
}

// A walker as the generated ones are called: it fills the dwords past the user data.
void TestWalker(const u32* user_data, u32* flat) {
    // Depends on the user data, so the test can tell that the walker was given the right
    // registers: register 3 holds 103, giving 206.
    flat[16] = user_data[3] * 2;
    flat[17] = 0xABCD;
}

TEST(InformationRecord, RefreshRunsTheWalkerAfterCopyingTheUserData) {
    Stage stage;
    stage.info.srt_info.walker_func = TestWalker;
    // The walker has no idea of the buffer's size, so this must cover its highest write, dword 17.
    // The buffer is sized from this member.
    stage.info.srt_info.flattened_bufsize_dw = 18;
    stage.info.RefreshFlatBuf();
    ASSERT_EQ(stage.info.flattened_ud_buf.size(), 18U);
    EXPECT_EQ(stage.info.flattened_ud_buf[15], 115U);
    EXPECT_EQ(stage.info.flattened_ud_buf[16], 206U);
    EXPECT_EQ(stage.info.flattened_ud_buf[17], 0xABCDU);

    // Copies share the user data and own their flat buffer.
    Info copy = stage.info;
    // Overwriting the copy's dword must not reach the original, while the comparison of the
    // pointers shows that the registers are shared.
    copy.flattened_ud_buf[16] = 0;
    EXPECT_EQ(copy.user_data.data(), stage.info.user_data.data());
    EXPECT_EQ(stage.info.flattened_ud_buf[16], 206U);
}

TEST(InformationRecord, SnapshotsOverrideOnlyTheirRecordOnTheirThread) {
    Stage a{100};
    Stage b{200};
    // Both flat buffers are filled before the threads start. From then on the records are only
    // read, so the threads need no lock.
    a.info.RefreshFlatBuf();
    b.info.RefreshFlatBuf();
    const std::array<u32, 16> recorded = SequentialUserData(900);
    // Four dwords longer than a's own flat buffer, so the size alone shows which of the two is
    // returned.
    const std::array<u32, 20> recorded_flat = [] {
        std::array<u32, 20> flat{};
        flat[19] = 0x77;
        return flat;
    }();

    std::thread replay([&] {
        // The snapshot names a's record by address and supplies its registers, flat buffer and
        // program base, the last being 0x5000.
        ASSERT_TRUE(Info::InstallUdSnapshot(
            {&a.info, recorded.data(), 16, recorded_flat.data(), 20, 0x5000}));
        // 900 + 3 from the recorded registers; a's own register 3 holds 103.
        EXPECT_EQ(a.info.UserData()[3], 903U);
        EXPECT_EQ(a.info.FlatUserData().size(), 20U);
        EXPECT_EQ(a.info.FlatUserData()[19], 0x77U);
        EXPECT_EQ(a.info.ProgramBase(), 0x5000U);
        EXPECT_EQ(b.info.UserData()[3], 203U) << "no snapshot for b: its own members";
        EXPECT_EQ(b.info.ProgramBase(), b.info.pgm_base);
        // Clearing makes the record answer from its own members again, which the next check reads
        // as 103.
        Info::ClearUdSnapshots();
        EXPECT_EQ(a.info.UserData()[3], 103U);
    });
    std::thread other([&] {
        // Another thread never sees the replaying thread's snapshot.
        for (int i = 0; i < 1000; ++i) {
            // Repeated so that some reads are likely to fall while the other thread has its
            // snapshot installed.
            ASSERT_EQ(a.info.UserData()[3], 103U);
            ASSERT_EQ(a.info.FlatUserData().size(), 16U);
        }
    });
    replay.join();
    other.join();
}

TEST(InformationRecord, AThreadHoldsAtMostSixSnapshots) {
    // Runs on a thread of its own, which begins with no snapshots, so the count does not depend on
    // what other tests did.
    std::thread([] {
        // The elements are constructed in place from temporaries, so the info in each one views
        // the registers beside it and not those of a copy.
        std::array<Stage, 7> stages{Stage{0}, Stage{1}, Stage{2}, Stage{3},
                                    Stage{4}, Stage{5}, Stage{6}};
        const std::array<u32, 16> recorded{};
        for (u32 i = 0; i < 6; ++i) {
            EXPECT_TRUE(Info::InstallUdSnapshot(
                {&stages[i].info, recorded.data(), 16, nullptr, 0, 0}));
        }
        EXPECT_FALSE(Info::InstallUdSnapshot(
            {&stages[6].info, recorded.data(), 16, nullptr, 0, 0}));
        EXPECT_EQ(Info::num_ud_snapshots, 6U);
        // The sixth stage's own register 1 holds 6; the 0 comes from the recorded registers.
        EXPECT_EQ(stages[5].info.UserData()[1], 0U);
        // The refused snapshot leaves nothing behind: 6 + 1 from the stage's own registers.
        EXPECT_EQ(stages[6].info.UserData()[1], 7U) << "the seventh record reads its own";
        Info::ClearUdSnapshots();
    }).join();
}

TEST(InformationRecord, AddBindingsAdvancesPastTheStage) {
    Stage stage;
    Info& info = stage.info;
    info.buffers.push_back({});
    info.buffers.push_back({});
    info.samplers.push_back({});
    ImageResource declared{};
    declared.declared_binding_count = 3;
    info.images.push_back(declared);
    info.fmasks.push_back({}); // adds nothing
    info.ud_mask.mask = 0b1111'0000;

    // The first counter grows by two buffers, one sampler and three image bindings, from 10 to 16.
    // The second counts buffers, from 20 to 22, and the third the four user-data registers, from 1
    // to 5.
    Backend::Bindings bindings{10, 20, 1};
    info.AddBindings(bindings);
    EXPECT_EQ(bindings, (Backend::Bindings{16, 22, 5}));

    // Without a declared count the descriptor decides: one binding per mip level for a
    // dynamically indexed storage image, otherwise one.
    ImageResource dynamic{};
    dynamic.mip_fallback_mode = MipStorageFallbackMode::DynamicIndex;
    AmdGpu::Image sharp{};
    sharp.type = AmdGpu::ImageType::Color2D;
    // Levels 2 to 6 inclusive make five, so last minus base alone would be one short.
    sharp.base_level = 2;
    sharp.last_level = 6;
    std::array<u32, 8> dwords;
    std::memcpy(dwords.data(), &sharp, 32);
    dynamic.sharp_fetch.immediates = dwords;
    Stage other;
    other.info.images.push_back(dynamic);
    // The same descriptor without dynamic indexing takes one binding, even when the image is
    // written. Together with the five above this gives 6.
    ImageResource plain = dynamic;
    plain.mip_fallback_mode = MipStorageFallbackMode::None;
    plain.is_written = true;
    other.info.images.push_back(plain);
    Backend::Bindings second{};
    other.info.AddBindings(second);
    EXPECT_EQ(second, (Backend::Bindings{6, 0, 0}));
}

TEST(InformationRecord, PushUdPacksStagesOneAfterAnother) {
    Stage vertex{100};
    vertex.info.ud_mask.mask = 0b1000'0101; // registers 0, 2, 7
    Stage fragment{200};
    fragment.info.ud_mask.mask = 0b0110; // registers 1, 2

    PushData push{};
    Backend::Bindings bindings{};
    // Writes the registers in the mask from slot bindings.user_data onward and then moves that
    // counter, so the stages must be pushed in the order in which they share the block.
    vertex.info.PushUd(bindings, push);
    EXPECT_EQ(bindings.user_data, 3U);
    fragment.info.PushUd(bindings, push);
    EXPECT_EQ(bindings.user_data, 5U);
    // Just the registers named by the masks are packed, without gaps: three from the vertex stage,
    // then two from the fragment stage.
    EXPECT_EQ((std::vector<u32>(push.ud_regs.begin(), push.ud_regs.begin() + 5)),
              (std::vector<u32>{100, 102, 107, 201, 202}));
    // The back end finds register r of a stage at its first slot plus Index(r).
    EXPECT_EQ(push.ud_regs[3 + fragment.info.ud_mask.Index(ScalarReg::S2)], 202U);
}

TEST(InformationRecordDeathTest, PushUdPastSixteenSlotsIsFatal) {
    Stage stage;
    stage.info.ud_mask.mask = 0b11;
    PushData push{};
    // One slot is left, and the mask needs two, so the second register would go to slot 16, past
    // the block.
    Backend::Bindings bindings{0, 0, 15};
    EXPECT_EXIT(stage.info.PushUd(bindings, push), testing::ExitedWithCode(23),
                "Assertion Failed!");
}

TEST(RuntimeInformation, ComparesOnlyTheActiveStages) {
    RuntimeInfo a{SwStage::Compute, HwStage::Compute};
    a.hw.cs.workgroup_size = {64, 1, 1};
    RuntimeInfo b = a;
    // The software stage is Compute, so the vertex member must not take part in the comparison.
    // The same goes for members that belong to the active stage but are left out of its equality.
    b.sw.vs.step_rate_0 = 9; // inactive software member
    b.hw.cs.shared_memory_size = 4096; // not compared
    EXPECT_EQ(a, b);
    // The earlier changes are still in place, so this is the one that has to make the records
    // differ.
    b.hw.cs.tgid_enable[2] = true;
    EXPECT_NE(a, b);

    RuntimeInfo fs_a{SwStage::Fragment, HwStage::Fragment};
    // Only inputs below num_inputs count. With 1, the difference at index 1 is leftover data and
    // must not create another permutation.
    fs_a.hw.fs.num_inputs = 1;
    fs_a.hw.fs.inputs[0].param_index = 3;
    RuntimeInfo fs_b = fs_a;
    fs_b.hw.fs.inputs[1].param_index = 9; // beyond num_inputs
    fs_b.hw.fs.en_flags.raw |= 0x10000; // beyond the 16 flag bits
    EXPECT_EQ(fs_a, fs_b);
    // The color buffers have no count to limit them, so a difference in the last one matters.
    fs_b.hw.fs.color_buffers[7].blend_self_scale = 1;
    EXPECT_NE(fs_a, fs_b);

    RuntimeInfo gs_a{SwStage::Geometry, HwStage::Geometry};
    RuntimeInfo gs_b = gs_a;
    gs_b.hw.gs.in_vertex_data_size = 12;
    // The vertex data size and the scenario are not part of the equality, whereas the copy
    // shader's hash set below is.
    gs_b.hw.gs.mode = AmdGpu::GsScenario::ScenarioG;
    EXPECT_EQ(gs_a, gs_b);
    gs_b.hw.gs.vs_copy_hash = 1;
    EXPECT_NE(gs_a, gs_b);

    // The properties are shared by the stages and are compared whichever stage is active; here the
    // copy differs from a in nothing else.
    RuntimeInfo props = a;
    props.props.num_allocated_vgprs = 32;
    EXPECT_NE(a, props);
}

TEST(RuntimeInformation, TessellationStagesTakeTheGuestConstants) {
    // The remaining members are zero. The four values differ from each other, so a value that
    // lands in the wrong member shows up.
    const TessellationDataConstantBuffer constants{.ls_stride = 48,
                                                   .hs_cp_stride = 32,
                                                   .num_patches = 4,
                                                   .hs_output_base = 256};
    RuntimeInfo tcs{SwStage::TessellationControl, HwStage::Hull};
    tcs.InitFromTessConstants(constants);
    EXPECT_EQ(tcs.sw.tcs.hs_output_cp_stride, 32U);
    EXPECT_EQ(tcs.sw.tcs.ls_stride, 48U);
    EXPECT_EQ(tcs.sw.tcs.hs_output_base, 256U);
    // The input stride 48 and the output stride 32 differ, so the stage can't hand its control
    // points through unchanged.
    EXPECT_FALSE(tcs.sw.tcs.IsPassthrough());

    // The evaluation stage has its own member in the software part, so the same call must choose
    // its target by the software stage.
    RuntimeInfo tes{SwStage::TessellationEval, HwStage::Vertex};
    tes.InitFromTessConstants(constants);
    EXPECT_EQ(tes.sw.tes.hs_output_cp_stride, 32U);

    SwTessControlRuntimeInfo pass{};
    // A passthrough needs equal strides and as many threads as input control points, 3 and 3 here.
    // The thread count also gives the number of output control points.
    pass.ls_stride = pass.hs_output_cp_stride = 16;
    pass.num_input_control_points = 3;
    pass.num_threads = 3;
    EXPECT_TRUE(pass.IsPassthrough());
    EXPECT_EQ(pass.NumOutputControlPoints(), 3U);
    // One thread more than there are input points is enough to end the passthrough, with the
    // strides still equal.
    pass.num_threads = 4;
    EXPECT_FALSE(pass.IsPassthrough());
    EXPECT_EQ(pass.NumOutputControlPoints(), 4U);
}

// Goes through the whole structure, so a member left out of the equality, or a padding byte, would
// fail here.
TEST(HostProfile, AnyChangedByteMakesItDifferent) {
    Profile current{};
    current.supported_spirv = 0x10600;
    current.subgroup_size = 8;
    current.support_float16 = true;
    const std::vector<u8> bytes = Bytes(current);
    for (std::size_t i = 0; i < sizeof(Profile); ++i) {
        std::vector<u8> changed = bytes;
        // Flipping the lowest bit turns a flag from 0 to 1 or back, so the changed profile is
        // still accepted and the difference must be found by the comparison.
        changed[i] ^= 1;
        const std::optional<Profile> stored = Profile::FromStored(changed);
        ASSERT_TRUE(stored.has_value()) << "byte " << i;
        EXPECT_NE(*stored, current) << "byte " << i;
    }
    // Comparing the optional with the value also fails if the profile was refused.
    EXPECT_EQ(Profile::FromStored(bytes), current);
}

TEST(HostProfile, StoredFlagsMustBeZeroOrOne) {
    Profile current{};
    // The flags run from byte 24 to byte 63; both ends and two positions between them are tried
    // with 2, the smallest invalid value.
    for (std::size_t i : {24U, 45U, 62U, 63U}) {
        std::vector<u8> bytes = Bytes(current);
        bytes[i] = 2;
        EXPECT_FALSE(Profile::FromStored(bytes).has_value()) << "byte " << i;
    }
    // One byte short of the 64 a profile takes.
    EXPECT_FALSE(Profile::FromStored(std::vector<u8>(63)).has_value());
}

// A record as a translation leaves it, with one of each resource kind.
InfoPersistent SoundStoredRecord() {
    // The highest flat position used here is 25, so 26 is the smallest flat size the record passes
    // with. The tests below rely on that number: a change to the positions here needs a change
    // there.
    InfoPersistent p{};
    BufferResource buffer{};
    // Dwords 0 and 1 are loaded from the flat buffer; the other two have clear bits, so their
    // locations are not checked.
    buffer.sharp_fetch.load_mask = 0b0011;
    buffer.sharp_fetch.offsets = {16, 17, UnknownSharpLocation, UnknownSharpLocation};
    buffer.used_types = IR::Type::U32 | IR::Type::F32;
    buffer.buffer_type = BufferType::ReadConst;
    p.buffers.push_back(buffer);
    ImageResource image{};
    image.sharp_fetch.load_mask = 0xFF;
    image.sharp_fetch.offsets = {18, 19, 20, 21, 22, 23, 24, 25};
    // The guard's count is a fetch of a single dword, so 1 is the largest mask it may have.
    image.uniform_guard.count.load_mask = 1;
    image.uniform_guard.count.offsets[0] = 3;
    image.uniform_guard.enabled = true;
    // The most bindings an image may declare, which shows that the limit itself is accepted.
    image.declared_binding_count = 16;
    p.images.push_back(image);
    SamplerResource sampler{};
    sampler.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
    // Dword 3 of the image above: its locations start at 18, and 18 + 3 = 21.
    sampler.post_op_tsharp_dw3_off = 21;
    p.samplers.push_back(sampler);
    // An fmask entry wraps an image, so the checks made for images apply to it as well.
    p.fmasks.push_back({image});
    p.ud_mask.mask = 0xFFFF;
    p.tess_consts_dword_offset = 4;
    p.tess_consts_ptr_base = ScalarReg::S2;
    p.hw_stage = HwStage::Compute;
    p.sw_stage = SwStage::Compute;
    p.has_fetch_shader = true;
    return p;
}

TEST(StoredRecord, SoundRecordIsReadBack) {
    const InfoPersistent p = SoundStoredRecord();
    const std::optional<InfoPersistent> read = InfoPersistent::FromStored(Stored(p), 26);
    ASSERT_TRUE(read.has_value());
    // Compares the stored forms, which covers the stored fields at once. This works because Store
    // zeroes the padding, so equal records give equal bytes.
    EXPECT_EQ(Stored(*read), Stored(p));
    EXPECT_EQ(read->images.size(), 1u);
    EXPECT_EQ(read->images[0].declared_binding_count, 16u);
}

TEST(StoredRecord, EachBrokenFieldIsRefused) {
    using P = StoredInfoLayout;
    // Offsets of the first slot of each list. The buffer cases below add no base, because the
    // buffer slots start at offset 0.
    constexpr std::size_t image0 = P::images;
    constexpr std::size_t sampler0 = P::samplers;
    constexpr std::size_t fmask0 = P::fmasks;
    // A case overwrites the bytes at one offset of a sound record, so it can hold values that the
    // typed members could not legally have.
    struct Case {
        const char* what;
        std::size_t offset;
        std::vector<u8> value;
    };
    // Lowest byte first, as the record is stored.
    const auto u32le = [](u32 v) {
        return std::vector<u8>{static_cast<u8>(v), static_cast<u8>(v >> 8),
                               static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
    };
    // Many values are the first one past a limit, which also pins the limit. A count with a bit in
    // its high dword keeps a valid low dword, so a 32-bit read would miss it. For the image, + 14
    // is the seventh u16 after the first, and the bytes {0, 1} read as 256.
    const Case cases[] = {
        {"41 buffers", P::buffers_count, {41}},
        {"65 images", P::images_count, {65}},
        {"17 samplers", P::samplers_count, {17}},
        {"65 fmasks", P::fmasks_count, {65}},
        {"count in the high dword", P::buffers_count + 4, {1}},
        {"buffer dword past the flat size", offsetof(BufferResource, sharp_fetch.offsets), {26, 0}},
        {"buffer load mask past dword 3", offsetof(BufferResource, sharp_fetch.load_mask), {0x13}},
        {"buffer type 8", offsetof(BufferResource, buffer_type), {8}},
        {"buffer written flag 2", offsetof(BufferResource, is_written), {2}},
        {"buffer formatted flag 0xFF", offsetof(BufferResource, is_formatted), {0xFF}},
        {"buffer post-op 8", offsetof(BufferResource, post_op), {8}},
        {"buffer type set past its bits", offsetof(BufferResource, used_types), u32le(1U << 27)},
        {"image dword 7 past the flat size", image0 + offsetof(ImageResource, sharp_fetch.offsets) + 14, {0, 1}},
        {"image guard count past the flat size", image0 + offsetof(ImageResource, uniform_guard) + 4, {200, 0}},
        {"image guard load mask bit 1", image0 + offsetof(ImageResource, uniform_guard) + 6, {2}},
        {"image guard flag 3", image0 + offsetof(ImageResource, uniform_guard.enabled), {3}},
        {"image depth flag 2", image0 + offsetof(ImageResource, is_depth), {2}},
        {"image needs-native flag 2", image0 + offsetof(ImageResource, needs_native), {2}},
        {"image mip index 16", image0 + offsetof(ImageResource, constant_mip_index), {16}},
        {"image 17 bindings", image0 + offsetof(ImageResource, declared_binding_count), u32le(17)},
        {"image mip mode 3", image0 + offsetof(ImageResource, mip_fallback_mode), {3, 0}},
        {"image post-op 9", image0 + offsetof(ImageResource, post_op), {9}},
        {"sampler load mask bit 4", sampler0 + offsetof(SamplerResource, sharp_fetch.load_mask), {0x10}},
        {"sampler post-op 8", sampler0 + offsetof(SamplerResource, post_op), {8}},
        {"sampler image dword past the flat size", sampler0 + offsetof(SamplerResource, post_op_tsharp_dw3_off), {26, 0}},
        {"sampler depth flag 2", sampler0 + offsetof(SamplerResource, is_depth), {2}},
        {"fmask source post-op 8", fmask0 + offsetof(ImageResource, post_op), {8}},
        {"user-data register 16", P::ud_mask, u32le(0x1FFFF)},
        {"fetch shader register 104", P::fetch_shader_sgpr_base, u32le(104)},
        {"tessellation dword -2", P::tess_consts_dword_offset, u32le(0xFFFFFFFE)},
        {"tessellation register 105", P::tess_consts_ptr_base, u32le(105)},
        {"hardware stage 7", P::hw_stage, u32le(7)},
        {"software stage 6", P::sw_stage, u32le(6)},
        {"fetch shader flag 2", P::has_fetch_shader, {2}},
        {"xor flag 2", P::has_bitwise_xor, {2}},
        {"direct memory flag 2", P::uses_dma, {2}},
    };
    const std::vector<u8> sound = Stored(SoundStoredRecord());
    // The unchanged record has to pass; otherwise the refusals below would prove nothing about the
    // changed bytes.
    ASSERT_TRUE(InfoPersistent::FromStored(sound, 26).has_value());
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one field is broken at a time.
        std::vector<u8> bytes = sound;
        std::copy(c.value.begin(), c.value.end(), bytes.begin() + c.offset);
        EXPECT_FALSE(InfoPersistent::FromStored(bytes, 26).has_value()) << c.what;
    }
    // The flat buffer has to hold at least the sixteen user-data registers.
    EXPECT_FALSE(InfoPersistent::FromStored(sound, 15).has_value()) << "flat size below 16";
    // Refused by its length, before a field is read.
    EXPECT_FALSE(InfoPersistent::FromStored(std::span(sound).first(100), 26).has_value());

    // Unused slots are not looked at, and an unknown position is allowed.
    std::vector<u8> unused = sound;
    // The record has one buffer, so this is the second slot, past the count; its type 99 must not
    // matter.
    unused[P::buffers + sizeof(BufferResource) + offsetof(BufferResource, buffer_type)] = 99;
    // The two bytes form 0xFFFF, the unknown marker, in dword 0, which the load mask does load. It
    // passes although it lies far beyond 26.
    unused[offsetof(BufferResource, sharp_fetch.offsets)] = 0xFF;
    unused[offsetof(BufferResource, sharp_fetch.offsets) + 1] = 0xFF;
    EXPECT_TRUE(InfoPersistent::FromStored(unused, 26).has_value());
}

} // namespace
} // namespace records_test
} // namespace Shader
