/*
 * Decodes hand-written GPU command words and compares the results with literals: packet headers,
 * the walk from packet to packet, opcode and event names, and typed views of packet bodies. The
 * first test ties the type-3 header constructor to fixed words; later tests use that constructor
 * for their own input and read it through AsPacket, so a vector must stay alive while its packet
 * pointer is used. Recoverable errors are checked through captured stderr, fatal ones through
 * child processes that exit.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {
namespace pm4_test {
namespace {

using Op = PM4ItOpcode;

// A type-3 word holds the type in bits 30-31, the count in bits 16-29, the opcode in bits 8-15,
// the shader type in bit 1 and the predicate in bit 0. The count is the body size minus one, so
// 0xC0057603 has count 5 and six body dwords.
TEST(PM4Header, Type3Words) {
    struct Case {
        PM4Type3Header header;
        u32 raw;
    };
    const Case cases[] = {
        {PM4Type3Header{Op::Nop, 0}, 0xC0001000},
        {PM4Type3Header{Op::SetContextReg, 1}, 0xC0016900},
        {PM4Type3Header{Op::SetShReg, 5, PM4ShaderType::ShaderCompute, PM4Predicate::PredEnable},
         0xC0057603},
        {PM4Type3Header{Op::DrawIndexIndirectCountMulti, 0x3FFF}, 0xFFFF9D00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.header.raw, c.raw) << std::hex << c.raw;
    }

    PM4Header nop{PM4NopTwoDwords};
    EXPECT_EQ(nop.type.Value(), 3u);
    EXPECT_EQ(nop.type3.opcode.Value(), Op::Nop);
    EXPECT_EQ(nop.type3.count.Value(), 0u);
    EXPECT_EQ(nop.type3.NumWords(), 1u); // header plus one payload dword

    PM4Header compute{0xC0057603};
    EXPECT_EQ(compute.type3.shader_type.Value(), PM4ShaderType::ShaderCompute);
    EXPECT_EQ(compute.type3.predicate.Value(), PM4Predicate::PredEnable);
    EXPECT_EQ(compute.type3.NumWords(), 6u);

    // The body size is masked to 14 bits.
    EXPECT_EQ(PM4Header{0xFFFF9D00}.type3.NumWords(), 0u);

    // A type-0 word has no opcode: the low 16 bits give the first register and the count sits
    // above them, so 0x00052C08 means base 0x2C08 and 5 + 1 body dwords.
    PM4Header type0{(5u << 16) | 0x2C08};
    EXPECT_EQ(type0.type.Value(), 0u);
    EXPECT_EQ(type0.type0.base.Value(), 0x2C08u);
    EXPECT_EQ(type0.type0.NumWords(), 6u);
}

TEST(PM4Walk, NextPacketStepsAndStopsAtTheEnd) {
    const std::array<u32, 6> words{1, 2, 3, 4, 5, 6};
    const std::span<const u32> all{words};
    EXPECT_EQ(NextPacket(all, 2).data(), words.data() + 2);
    EXPECT_EQ(NextPacket(all, 2).size(), 4u);
    EXPECT_TRUE(NextPacket(all, 6).empty()); // consumed exactly: the walk ends quietly

    // A step past the end returns an empty span just like a normal finish, so the logged error is
    // the only difference. The capture must begin before the call, and GetCapturedStderr ends it.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(NextPacket(all.subspan(3), 5).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
    EXPECT_NE(log.find("[Lib.GnmDriver]"), std::string::npos) << log;
    EXPECT_NE(log.find(": packet length exceeds remaining submission size. Packet dword "
                       "count=5, remaining submission dwords=3"),
              std::string::npos)
        << log;
}

TEST(PM4Walk, TypeTwoFillersAndATruncatedPacket) {
    // NOP with count 0, two type-2 fillers, SET_CONTEXT_REG with two values, then a packet
    // whose body runs past the end of the buffer.
    const std::vector<u32> buffer{
        PM4NopTwoDwords, 0xDEAD,
        0x80000000,      0x80000000,
        0xC0026900,      0x10, 1, 2,
        0xC0044600,      0,
    };
    std::vector<u32> offsets;
    std::span<const u32> rest{buffer};
    testing::internal::CaptureStderr();
    // The NOP takes 2 dwords, the fillers 1 each, and SET_CONTEXT_REG with count 2 takes 1 + 3 =
    // 4, which leads to offset 8. The last packet has count 4 and wants 1 + 5 = 6 dwords where 2
    // remain, so NextPacket logs and returns an empty span, ending the loop.
    while (!rest.empty()) {
        offsets.push_back(static_cast<u32>(rest.data() - buffer.data()));
        const PM4Header header{rest[0]};
        // A type-2 word is a single dword without a count. Read as type 3, 0x80000000 would give a
        // step of 2 and the walk would miss the filler at offset 3.
        const std::size_t step = header.type.Value() == 2 ? 1 : header.type3.NumWords() + 1;
        rest = NextPacket(rest, step);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(offsets, (std::vector<u32>{0, 2, 3, 4, 8}));
    EXPECT_NE(log.find("Packet dword count=6, remaining submission dwords=2"), std::string::npos)
        << log;
}

TEST(PM4Opcodes, RingsAcceptTheirOpcodes) {
    // The whole opcode table: value, the rings that accept it (D graphics, A compute,
    // C constant) and its name.
    struct Row {
        u32 value;
        const char* rings;
        const char* name;
    };
    // A newly accepted or named opcode needs a row here, because the loop below expects a value
    // without one to be nameless and refused. Three dashes mean named but accepted by no ring.
    const Row table[] = {
        {0x10, "DAC", "Nop"}, {0x11, "D--", "SetBase"}, {0x12, "D--", "ClearState"},
        {0x13, "D--", "IndexBufferSize"}, {0x15, "DA-", "DispatchDirect"}, {0x16, "DA-", "DispatchIndirect"},
        {0x1D, "---", "AtomicGds"}, {0x1E, "---", "Atomic"}, {0x1F, "---", "OcclusionQuery"},
        {0x20, "D--", "SetPredication"}, {0x21, "---", "RegRmw"}, {0x22, "D--", "CondExec"},
        {0x23, "---", "PredExec"}, {0x24, "D--", "DrawIndirect"}, {0x25, "D--", "DrawIndexIndirect"},
        {0x26, "D--", "IndexBase"}, {0x27, "D--", "DrawIndex2"}, {0x28, "D--", "ContextControl"},
        {0x2A, "D--", "IndexType"}, {0x2C, "D--", "DrawIndirectMulti"}, {0x2D, "D--", "DrawIndexAuto"},
        {0x2F, "D--", "NumInstances"}, {0x30, "---", "DrawIndexMultiAuto"}, {0x33, "--C", "IndirectBufferConst"},
        {0x34, "D--", "StrmoutBufferUpdate"}, {0x35, "D--", "DrawIndexOffset2"}, {0x37, "DA-", "WriteData"},
        {0x38, "D--", "DrawIndexIndirectMulti"}, {0x39, "DA-", "MemSemaphore"}, {0x3C, "DA-", "WaitRegMem"},
        {0x3F, "DA-", "IndirectBuffer"}, {0x40, "D--", "CopyData"}, {0x41, "---", "CommandProcessorDma"},
        {0x42, "D--", "PfpSyncMe"}, {0x43, "---", "SurfaceSync"}, {0x45, "---", "CondWrite"},
        {0x46, "DA-", "EventWrite"}, {0x47, "D--", "EventWriteEop"}, {0x48, "D--", "EventWriteEos"},
        {0x49, "-A-", "ReleaseMem"}, {0x4A, "---", "PreambleCntl"}, {0x50, "DA-", "DmaData"},
        {0x51, "---", "ContextRegRmw"}, {0x58, "DA-", "AcquireMem"}, {0x59, "DA-", "Rewind"},
        {0x5F, "---", "LoadShReg"}, {0x60, "---", "LoadConfigReg"}, {0x61, "---", "LoadContextReg"},
        {0x68, "D--", "SetConfigReg"}, {0x69, "D--", "SetContextReg"}, {0x73, "---", "SetContextRegIndirect"},
        {0x76, "DA-", "SetShReg"}, {0x77, "---", "SetShRegOffset"}, {0x78, "-A-", "SetQueueReg"},
        {0x79, "D--", "SetUconfigReg"}, {0x80, "---", "LoadConstRam"}, {0x81, "--C", "WriteConstRam"},
        {0x83, "--C", "DumpConstRam"}, {0x84, "--C", "IncrementCeCounter"}, {0x85, "D--", "IncrementDeCounter"},
        {0x86, "D--", "WaitOnCeCounter"}, {0x88, "--C", "WaitOnDeCounterDiff"}, {0x8E, "D--", "GetLodStats"},
        {0x9C, "D--", "DrawIndirectCountMulti"}, {0x9D, "D--", "DrawIndexIndirectCountMulti"},
    };
    const auto accepted = [](u32 value) {
        const auto op = static_cast<Op>(value);
        return std::string{IsOpcodeAccepted(PM4Ring::Graphics, op) ? "D" : "-"} +
               (IsOpcodeAccepted(PM4Ring::Compute, op) ? "A" : "-") +
               (IsOpcodeAccepted(PM4Ring::Constant, op) ? "C" : "-");
    };
    // Runs over the full 8-bit opcode range instead of the rows, so an opcode accepted or named by
    // mistake in a gap of the table fails too.
    for (u32 value = 0; value < 0x100; ++value) {
        const Row* row = std::find_if(std::begin(table), std::end(table), [value](const Row& r) { return r.value == value; });
        if (row == std::end(table)) {
            EXPECT_EQ(accepted(value), "---") << std::hex << value << ": not in the table";
            EXPECT_EQ(NameOf(static_cast<Op>(value)), "") << std::hex << value;
            continue;
        }
        EXPECT_EQ(accepted(value), row->rings) << std::hex << value << " " << row->name;
        EXPECT_EQ(NameOf(static_cast<Op>(value)), row->name) << std::hex << value;
    }
    // Wider than an opcode byte. A lookup that kept only the low byte would find 0x34 and answer
    // "D--", so the full value must be checked.
    EXPECT_EQ(accepted(0x1234), "---");
    EXPECT_EQ(NameOf(Op::CondIndirectBuffer), "IndirectBuffer");
    EXPECT_EQ(NameOf(Op::DrawIndexOffset2), "DrawIndexOffset2");
    EXPECT_EQ(NameOf(static_cast<Op>(0x14)), "");
    EXPECT_EQ(NameOf(EventType::SoVgtStreamoutFlush), "SoVgtStreamoutFlush");
    EXPECT_EQ(NameOf(EventType::BottomOfPipeTs), "BottomOfPipeTs");
    EXPECT_EQ(NameOf(static_cast<EventType>(9)), "");
    EXPECT_EQ(NameOf(EventIndex::CsVsPsPartialFlush), "CsVsPsPartialFlush");
}

TEST(PM4Packets, NopPayloadAndMarkers) {
    const std::vector<u32> empty{PM4NopTwoDwords, 0x68750001};
    // Count 0 means a one-dword body, which is not taken as a typed payload even though it holds
    // the same 0x68750001 as the marker below.
    EXPECT_FALSE(AsPacket<PM4CmdNop>(empty.data())->HasPayloadType());

    // A debug label of count 5: ten bytes from offset 8.
    const char text[] = "frame_pass";
    std::vector<u32> marker{PM4Type3Header{Op::Nop, 5}.raw, 0x68750001, 0, 0, 0, 0};
    // Byte 8 is just behind the header and the marker type; the terminating null of the text is
    // not copied.
    std::memcpy(&marker[2], text, 10);
    const auto* nop = AsPacket<PM4CmdNop>(marker.data());
    ASSERT_TRUE(nop->HasPayloadType());
    EXPECT_EQ(nop->GetPayloadType(), PM4CmdNop::PayloadType::DebugMarkerPush);
    EXPECT_EQ(nop->MarkerText(), "frame_pass");
}

TEST(PM4Packets, WriteDataCarriesCountMinusTwoDwords) {
    // Count 3 means four body dwords: control, address low, address high and one value. That
    // leaves 3 - 2 = 1 data dword, and Size reports it as 4 bytes.
    const std::vector<u32> one{PM4Type3Header{Op::WriteData, 3}.raw, 5u << 8, 0x1000, 0x12, 0xAB};
    const auto* packet = AsPacket<PM4CmdWriteData>(one.data());
    EXPECT_EQ(packet->NumDataDwords(), 1u);
    EXPECT_EQ(packet->Size(), 4u);
    EXPECT_EQ(packet->Data()[0], 0xABu);
    EXPECT_EQ(packet->dst_sel.Value(), 5u);
    EXPECT_EQ(packet->Address(), 0x12'0000'1000ull);

    // Too short to carry its address: no data rather than a wrapped count.
    const std::vector<u32> short_packet{PM4Type3Header{Op::WriteData, 1}.raw, 0, 0};
    // Count 1 covers two body dwords. In unsigned 32-bit arithmetic 1 - 2 is 0xFFFFFFFF, so the
    // count has to be checked before the subtraction.
    EXPECT_EQ(AsPacket<PM4CmdWriteData>(short_packet.data())->Size(), 0u);
}

// Several inputs set bits next to the field under test, so an accessor with too wide a mask fails
// as well as one with a wrong shift. Index 0 is the header dword.
TEST(PM4Packets, FieldsAndAddressesReadFromGuestWords) {
    const u32 h = 0xC0000000; // header word; not inspected by these accessors

    const std::vector<u32> set_base{h, 1, 0x89ABCDEF, 0xFFFF0012};
    // Only the low 16 bits of the last dword join the address: 0xFFFF0012 contributes 0x12. Base
    // index 1 is accepted here, while 2 asserts in the death test.
    EXPECT_EQ(AsPacket<PM4CmdSetBase>(set_base.data())->Address(), 0x12'89AB'CDEFull);

    // The 0xAB in the high address dword must be masked off. The last dword packs the size from
    // bit 0, chain at bit 20 and vmid from bit 24.
    const std::vector<u32> ib{h, 0x1000, 0xAB0034, (7u << 24) | (1u << 20) | 0x40};
    const auto* indirect = AsPacket<PM4CmdIndirectBuffer>(ib.data());
    EXPECT_EQ(indirect->Address(), 0x34'0000'1000ull);
    EXPECT_EQ(indirect->ib_size.Value(), 0x40u);
    EXPECT_EQ(indirect->chain.Value(), 1u);
    EXPECT_EQ(indirect->vmid.Value(), 7u);

    const std::vector<u32> mec{h, 0x2000, 0xFFFF0001, 1};
    EXPECT_EQ(AsPacket<PM4CmdDispatchIndirectMec>(mec.data())->Address(), 0x1'0000'2000ull);

    // Address may be called because the event index is ZpassDone; index 4 asserts in the death
    // test. The index starts at bit 8, and inv_l2 is bit 20.
    const std::vector<u32> event{h, 40u | (1u << 8) | (1u << 20), 0x3000, 0x5};
    const auto* ev = AsPacket<PM4CmdEventWrite>(event.data());
    EXPECT_EQ(ev->event_type.Value(), EventType::BottomOfPipeTs);
    EXPECT_EQ(ev->event_index.Value(), EventIndex::ZpassDone);
    EXPECT_EQ(ev->inv_l2.Value(), 1u);
    EXPECT_EQ(ev->Address(), 0x5'0000'3000ull);

    // The fourth dword is shared by the high address bits and, from bit 29, the command, which
    // Address has to mask off.
    const std::vector<u32> eos{h, 47u | (6u << 8), 0x4000, 0x7u | (2u << 29), 0xCAFE};
    const auto* e = AsPacket<PM4CmdEventWriteEos>(eos.data());
    EXPECT_EQ(e->command.Value(), PM4CmdEventWriteEos::Command::SignalFence);
    EXPECT_EQ(e->Address(), 0x7'0000'4000ull);
    EXPECT_EQ(e->DataDWord(), 0xCAFEu);

    // Dword 3 packs 16 high address bits, int_sel from bit 24 and data_sel from bit 29. DataQWord
    // places the later data dword in the upper half.
    const std::vector<u32> eop{h, 40u | (5u << 8), 0x12345678, 0xABCDu | (2u << 24) | (2u << 29),
                               0x11111111, 0x22222222};
    const auto* p = AsPacket<PM4CmdEventWriteEop>(eop.data());
    EXPECT_EQ(p->Address(), 0xABCD'1234'5678ull);
    EXPECT_EQ(p->int_sel.Value(), InterruptSelect::IrqWhenWriteConfirm);
    EXPECT_EQ(p->data_sel.Value(), DataSelect::Data64);
    EXPECT_EQ(p->DataDWord(), 0x11111111u);
    EXPECT_EQ(p->DataQWord(), 0x22222222'11111111ull);

    // The selects have their own dword ahead of the address here, unlike in the end-of-pipe packet
    // above. The dword 0x00400010 splits into gds_index 0x10 in the low half and num_dw 0x40 in
    // the high half.
    const std::vector<u32> release{h, 40u | (5u << 8) | (1u << 17), (3u << 24) | (1u << 29),
                                   0x5000, 0x9, 0x00400010, 0x77};
    const auto* r = AsPacket<PM4CmdReleaseMem>(release.data());
    EXPECT_EQ(r->tc_action_ena.Value(), 1u);
    EXPECT_EQ(r->int_sel.Value(), InterruptSelect::IrqUndocumented);
    EXPECT_EQ(r->data_sel.Value(), DataSelect::Data32Low);
    EXPECT_EQ(r->Address(), 0x9'0000'5000ull);
    EXPECT_EQ(r->gds_index, 0x10u);
    EXPECT_EQ(r->num_dw, 0x40u);

    // The two low bits of the address dword hold swap, so 0x6003 gives swap 3 and address 0x6000.
    const std::vector<u32> wait{h, 3u | (1u << 4), 0x6003, 0x1, 0x80, 0xFF, 10};
    const auto* w = AsPacket<PM4CmdWaitRegMem>(wait.data());
    EXPECT_EQ(w->mem_space.Value(), PM4CmdWaitRegMem::MemSpace::Memory);
    EXPECT_EQ(w->Address(), 0x1'0000'6000ull);
    EXPECT_EQ(w->swap.Value(), 3u);

    // The three low bits are cleared, giving 8-byte alignment: 0x700F becomes 0x7008.
    const std::vector<u32> sem{h, 0x700F, 0x12u | (1u << 20) | (7u << 29)};
    const auto* s = AsPacket<PM4CmdMemSemaphore>(sem.data());
    EXPECT_EQ(s->Address(), 0x12'0000'7008ull);
    EXPECT_EQ(s->signal_type.Value(), PM4CmdMemSemaphore::SignalType::Write);
    EXPECT_EQ(s->sem_sel.Value(), PM4CmdMemSemaphore::Select::WaitSemaphore);

    // The address drops its two low bits, and exec_count ignores bits 14 and up, so 0xFFFFC010
    // reads as 0x10.
    const std::vector<u32> cond{h, 0x8003, 0x3, 0xFFFFC010};
    const auto* c = AsPacket<PM4CmdCondExec>(cond.data());
    EXPECT_EQ(c->Address(), 0x3'0000'8000ull);
    EXPECT_EQ(c->exec_count.Value(), 0x10u);

    // With Data as the source, the dword after the control word is the value itself, not the low
    // half of an address. Bit 30 of the last dword is raw_wait and must stay out of num_bytes.
    const std::vector<u32> dma{h, (2u << 29) | (3u << 20) | 1u, 0xF00D, 0, 0x9000, 0x4,
                               0x100u | (1u << 30)};
    const auto* d = AsPacket<PM4DmaData>(dma.data());
    EXPECT_EQ(d->src_sel.Value(), DmaDataSrc::Data);
    EXPECT_EQ(d->dst_sel.Value(), DmaDataDst::MemoryUsingL2);
    EXPECT_EQ(d->data, 0xF00Du);
    EXPECT_EQ(d->DstAddress(), 0x4'0000'9000ull);
    EXPECT_EQ(d->num_bytes.Value(), 0x100u);
    EXPECT_EQ(d->raw_wait.Value(), 1u);

    const std::vector<u32> copy{h, 9u | (5u << 8) | (2u << 30), 0, 0, 0xA000, 0x1};
    const auto* cp = AsPacket<PM4CmdCopyData>(copy.data());
    EXPECT_EQ(cp->src_sel.Value(), CopyDataSrc::GpuClock);
    EXPECT_EQ(cp->dst_sel.Value(), CopyDataDst::MemoryAsync);
    EXPECT_EQ(cp->engine_sel.Value(), CopyDataEngine::Ce);
    EXPECT_EQ(cp->DstAddress(), 0x1'0000'A000ull);

    const std::vector<u32> so{h, 1u | (2u << 1) | (3u << 8), 0xB002, 0x2, 0xC000, 0x3};
    const auto* u = AsPacket<PM4CmdStrmoutBufferUpdate>(so.data());
    EXPECT_EQ(u->source_select.Value(), PM4CmdStrmoutBufferUpdate::SourceSelect::SrcAddress);
    EXPECT_EQ(u->buffer_select.Value(), 3u);
    EXPECT_EQ(u->DstAddress(), 0x2'0000'B000ull);
    EXPECT_EQ(u->SrcAddress(), 0x3'0000'C000ull);

    const std::vector<u32> dump{h, 0x40, 0x8010, 0xD000, 0x6};
    const auto* dc = AsPacket<PM4DumpConstRam>(dump.data());
    EXPECT_EQ(dc->num_dw.Value(), 0x10u);
    EXPECT_EQ(dc->Size(), 0x40u);
    EXPECT_EQ(dc->Address(), 0x6'0000'D000ull);

    // The fifth dword holds the draw index location in its low bits and flags at the top; bit 30
    // must set only the indirect count flag.
    const std::vector<u32> count_multi{h, 0x100, 0x5, 0x6, 0x7u | (1u << 30), 8, 0xE000, 0x2,
                                       16, 2};
    const auto* cm = AsPacket<PM4CmdDrawIndirectCountMulti>(count_multi.data());
    EXPECT_EQ(cm->draw_index_loc.Value(), 7u);
    EXPECT_EQ(cm->count_indirect_enable.Value(), 1u);
    EXPECT_EQ(cm->draw_index_enable.Value(), 0u);
    EXPECT_EQ(cm->count_addr.Value(), 0x2'0000'E000ull);
    EXPECT_EQ(cm->stride, 16u);

    const std::vector<u32> set_data{h, 0x1234u | (3u << 28), 9};
    const auto* sd = AsPacket<PM4CmdSetData>(set_data.data());
    EXPECT_EQ(sd->reg_offset.Value(), 0x1234u);
    EXPECT_EQ(sd->index.Value(), 3u);
    EXPECT_EQ(sd->Data()[0], 9u);
}

TEST(PM4Packets, WaitRegMemCompares) {
    using F = PM4CmdWaitRegMem::Function;
    struct Case {
        F function;
        u32 value;
        bool result;
    };
    // ref 0x10 and mask 0xFF: the value's high bits are ignored, the comparison is unsigned.
    const Case cases[] = {
        {F::Always, 0, true},
        {F::LessThan, 0xFFFFFF0F, true},      {F::LessThan, 0x10, false},
        {F::LessThanEqual, 0x10, true},       {F::LessThanEqual, 0x11, false},
        {F::Equal, 0xAB10, true},             {F::Equal, 0x11, false},
        {F::NotEqual, 0x11, true},            {F::NotEqual, 0x110, false},
        {F::GreaterThanEqual, 0x10, true},    {F::GreaterThanEqual, 0x0F, false},
        {F::GreaterThan, 0xFF, true},         {F::GreaterThan, 0x10, false},
    };
    for (const Case& c : cases) {
        // TestValue needs the function at index 1, the reference at 4 and the mask at 5. LessThan
        // with 0xFFFFFF0F masks to 0x0F, below 0x10, and holds; NotEqual with 0x110 masks to 0x10
        // and does not.
        const std::vector<u32> words{0, static_cast<u32>(c.function), 0, 0, 0x10, 0xFF, 0};
        EXPECT_EQ(AsPacket<PM4CmdWaitRegMem>(words.data())->TestValue(c.value), c.result)
            << static_cast<u32>(c.function) << " " << std::hex << c.value;
    }
}

using PM4Death = testing::Test;

TEST(PM4Death, InvariantFailures) {
    // Function 7 is none of the seven comparisons tested above. EXPECT_EXIT runs the call in a
    // child process and checks both the exit code and the message, so the process exit does not
    // end the test run.
    const std::vector<u32> reserved{0, 7, 0, 0, 0, 0, 0};
    EXPECT_EXIT((void)AsPacket<PM4CmdWaitRegMem>(reserved.data())->TestValue(0),
                testing::ExitedWithCode(23), "Unreachable code!");

    const std::vector<u32> gds_base{0, 2, 0, 0};
    EXPECT_EXIT((void)AsPacket<PM4CmdSetBase>(gds_base.data())->Address(),
                testing::ExitedWithCode(23), "Assertion Failed!");

    // Event type 4 with index 4 has no address to return, so a caller must look at the index
    // before asking for one.
    const std::vector<u32> no_address{0, 4u | (4u << 8), 0, 0};
    EXPECT_EXIT((void)AsPacket<PM4CmdEventWrite>(no_address.data())->Address(),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
} // namespace pm4_test
} // namespace AmdGpu
