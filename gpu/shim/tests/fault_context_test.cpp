// What the GPU half's fault handlers read of a fault record, and decoding at a faulting
// instruction whose bytes run into an unreadable page.
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>

#include <gtest/gtest.h>

#include "fault/fault.h"
#include "shim/fault_context.h"

namespace fault_context_test {
namespace {

TEST(FaultContext, RipAndWriteFromTheRecord) {
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 0x12345678;
    for (const auto access : {FaultAccess::Read, FaultAccess::Write, FaultAccess::Execute}) {
        FaultRecord record{};
        record.kind = FaultRecord::Kind::AccessViolation;
        record.access = access;
        record.host_context = &context;
        EXPECT_EQ(Common::GetRip(&record), reinterpret_cast<void*>(0x12345678));
        EXPECT_EQ(Common::IsWriteError(&record), access == FaultAccess::Write);
    }
}

TEST(FaultContext, DecodingStopsAtTheReadableBytes) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* area = static_cast<u8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    // mov rax, qword ptr [rbx + 8] (48 8B 43 08): its last byte would lie in the unreadable page.
    u8* at = area + page - 3;
    std::memcpy(at, "\x48\x8B\x43", 3);
    Common::DecoderImpl decoder;
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    u8 bytes[Common::DecoderImpl::kMaxInstructionLength];
    EXPECT_EQ(Common::ReadInstructionBytes(reinterpret_cast<u64>(at), bytes), 3u);
    EXPECT_EQ(Common::DecodeInstructionAt(decoder, instruction, operands, reinterpret_cast<u64>(at)),
              ZYDIS_STATUS_NO_MORE_DATA);

    // Wholly readable: decoded, with its length.
    u8* whole = area + page - 8;
    std::memcpy(whole, "\x48\x8B\x43\x08\x90\x90\x90\x90", 8);
    EXPECT_EQ(Common::ReadInstructionBytes(reinterpret_cast<u64>(whole), bytes), 8u);
    ASSERT_TRUE(ZYAN_SUCCESS(
        Common::DecodeInstructionAt(decoder, instruction, operands, reinterpret_cast<u64>(whole))));
    EXPECT_EQ(instruction.length, 4u);
    EXPECT_EQ(instruction.mnemonic, ZYDIS_MNEMONIC_MOV);

    // Nothing readable at all.
    EXPECT_EQ(Common::ReadInstructionBytes(reinterpret_cast<u64>(area + page), bytes), 0u);
    munmap(area, 2 * page);
}

} // namespace
} // namespace fault_context_test
