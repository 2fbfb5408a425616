// The rewrite on code the host runs: each rewritten site (jump to a stub, jump over relocated
// bytes, breakpoint) gives what the original instruction gives on this processor, and leaves
// every vector register, MXCSR, the x87 state and a set direction flag as they were. Also the
// rewrite's refusals and fall-backs, the table loader's messages and the processor check.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "fault/fault.h"
#include "isa/isa.h"
#include "runtime/call_points.h"

// One object carries the registers into isa_test_run and the results back out, so a caller that
// needs the start values keeps its own copy. The 32-byte alignment together with ymm at offset 160
// (5 x 32) puts each saved vector on a 32-byte boundary.
struct alignas(32) IsaTestState {
    uint64_t regs[16];
    uint64_t flags;
    uint32_t mxcsr;
    uint16_t fcw;
    uint16_t pad;
    double x87;
    // Fills bytes 152 to 159, between the end of x87 and the ymm array at 160.
    uint64_t pad2[1];
    uint8_t ymm[16][32];
};
// A field that is moved or resized stops the build here instead of silently shifting what is
// loaded and stored at these offsets.
static_assert(offsetof(IsaTestState, flags) == 128 && offsetof(IsaTestState, mxcsr) == 136 &&
              offsetof(IsaTestState, fcw) == 140 && offsetof(IsaTestState, x87) == 144 &&
              offsetof(IsaTestState, ymm) == 160);

// The code must end in a ret. The indexes of regs follow the processor's register encoding: 0 is
// rax, 1 rcx, 2 rdx, 3 rbx and 4 rsp.
extern "C" void isa_test_run(const void* code, IsaTestState* state);

namespace rewrite_test {
namespace {

// Bit 10 lies outside the arithmetic flags (0x8D5), so the direction flag gets a check of its own.
constexpr uint64_t kDf = 1 << 10;

// Code pieces: the instruction under test, then what follows it, then ret.
struct Piece {
    // Must equal site.offset: the test copies the bytes to this place in the page and the rewrite
    // looks for the site there. The pieces start 0x40 apart and the longest is 8 bytes, so none
    // overlaps the next.
    uint64_t offset;
    std::vector<uint8_t> bytes;  // instruction + following bytes + ret
    IsaSite site;
};

// Builds a record as the table would hold it, with the length taken from the instruction bytes.
// What is not passed stays zero, and a memory operand's base has to be set by the caller
// afterwards.
IsaSite SiteOf(uint64_t offset, const std::vector<uint8_t>& insn, int kind, int width, int mode, uint8_t dst,
               uint8_t src1, uint8_t src2, uint8_t relocated_length = 0, const uint8_t* relocated = nullptr) {
    IsaSite s{};
    s.offset = offset;
    s.length = static_cast<uint8_t>(insn.size());
    s.kind = static_cast<uint8_t>(kind);
    s.width = static_cast<uint8_t>(width);
    s.mode = static_cast<uint8_t>(mode);
    s.dst = dst, s.src1 = src1, s.src2 = src2;
    // Zero would mean rax, so an absent base or index needs the explicit marker.
    s.base = s.index = kIsaRegNone;
    // The rewrite compares these bytes with the image and skips the site when they differ.
    std::memcpy(s.original, insn.data(), insn.size());
    s.relocated_length = relocated_length;
    if (relocated != nullptr) std::memcpy(s.relocated, relocated, relocated_length);
    return s;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Five bytes, exactly the size of a jump with a 32-bit displacement, so this form can be replaced
// in place.
const std::vector<uint8_t> kLzcnt64 = {0xF3, 0x48, 0x0F, 0xBD, 0xC1};  // lzcnt rax, rcx
// At four bytes this is too short for the jump. It needs either the following instruction moved to
// the stub as well (4 + 3 = 7 bytes) or a one-byte breakpoint.
const std::vector<uint8_t> kLzcnt32 = {0xF3, 0x0F, 0xBD, 0xC1};        // lzcnt eax, ecx
// Has no address relative to its own position, so it does the same work when run from a stub.
const std::vector<uint8_t> kAddEax1 = {0x83, 0xC0, 0x01};              // add eax, 1
const std::vector<uint8_t> kAndn = {0xC4, 0xE2, 0xF0, 0xF2, 0xC2};     // andn rax, rcx, rdx
const std::vector<uint8_t> kMovbeLoad = {0x48, 0x0F, 0x38, 0xF0, 0x03};  // movbe rax, [rbx]
const std::vector<uint8_t> kRet = {0xC3};

// Three jump sites, one relocated and one breakpoint, in ascending offset order. The table
// receives them in this order, so a piece's position is also its site index, and the report counts
// in the test depend on this mix.
std::vector<Piece> Pieces() {
    std::vector<Piece> pieces;
    pieces.push_back({0x00, Cat(kLzcnt64, kRet), SiteOf(0x00, kLzcnt64, 3, 64, kIsaModeJump, 0, 1, kIsaRegNone)});
    pieces.push_back({0x40, Cat(Cat(kLzcnt32, kAddEax1), kRet),
                      SiteOf(0x40, kLzcnt32, 3, 32, kIsaModeRelocated, 0, 1, kIsaRegNone, 3, kAddEax1.data())});
    pieces.push_back({0x80, Cat(kLzcnt32, kRet), SiteOf(0x80, kLzcnt32, 3, 32, kIsaModeBreakpoint, 0, 1, kIsaRegNone)});
    pieces.push_back({0xC0, Cat(kAndn, kRet), SiteOf(0xC0, kAndn, 5, 64, kIsaModeJump, 0, 1, 2)});
    IsaSite movbe = SiteOf(0x100, kMovbeLoad, 1, 64, kIsaModeJump, 0, kIsaRegNone, kIsaRegNone);
    // Register 3 is rbx, where StartState puts its third argument, the address of the operand to
    // load.
    movbe.base = 3;
    pieces.push_back({0x100, Cat(kMovbeLoad, kRet), movbe});
    return pieces;
}

// An executable area: one page of image, then the stub area.
struct Area {
    uint8_t* base = nullptr;
    size_t size = 0;
    Area() {
        // Stubs take 256 bytes per site, so the five sites of the largest test use 1280 bytes of
        // the two pages behind the image. One contiguous mapping also keeps them within reach of a
        // 32-bit jump.
        size = 3 * 4096;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        // Fills the area with int3, so a jump that lands outside the copied pieces traps at once
        // instead of running on.
        if (base != nullptr) std::memset(base, 0xCC, size);
    }
    ~Area() {
        if (base != nullptr) munmap(base, size);
    }
};

// Register r starts with the byte r + 3 repeated eight times (rax 0x0303..., r15 0x1212...), so a
// clobbered or swapped register shows up by its value. The three arguments then replace rcx, rdx
// and rbx.
IsaTestState StartState(uint64_t rcx, uint64_t rdx, uint64_t rbx) {
    IsaTestState s{};
    for (int r = 0; r < 16; ++r) s.regs[r] = 0x0101010101010101ull * static_cast<uint64_t>(r + 3);
    s.regs[1] = rcx, s.regs[2] = rdx, s.regs[3] = rbx;
    // The sum is 0xED7. Starting with the flags set reveals an emulation that clears one it should
    // leave alone.
    s.flags = 0x202 | kDf | 0x8D5;  // direction flag and every arithmetic flag set
    // Differs from the power-on value 0x1F80, so a reset to defaults would be noticed as well as a
    // stray change.
    s.mxcsr = 0x9FC0;               // flush-to-zero, denormals-are-zero, all exceptions masked
    s.fcw = 0x027F;                 // double precision
    // Exactly representable as a double, so the later comparison can be for equality.
    s.x87 = 1234.5;
    for (int r = 0; r < 16; ++r) {
        // The bytes count upwards through both 16-byte halves, so losing or zeroing the upper half
        // of a ymm register is visible. Values wrap at 256, which makes ymm8 start like ymm0.
        for (int b = 0; b < 32; ++b) s.ymm[r][b] = static_cast<uint8_t>(r * 32 + b + 1);
    }
    return s;
}

class IsaRewrite : public testing::Test {
protected:
    // Runs once before the first test of the suite. Breakpoint sites raise a trap when executed,
    // and without an installed handler that would end the process.
    static void SetUpTestSuite() { runtime_fault_install(); }
};

// The same bytes go into two areas and only one is rewritten. Running both from equal states makes
// the processor's own result the expected value, while the untouched start state is the reference
// for everything that must be preserved.
TEST_F(IsaRewrite, RewrittenSitesGiveTheHostsResultsAndLeaveEveryOtherRegister) {
    Area native, rewritten;
    ASSERT_NE(native.base, nullptr);
    ASSERT_NE(rewritten.base, nullptr);
    IsaTable table;
    for (const Piece& p : Pieces()) {
        std::memcpy(native.base + p.offset, p.bytes.data(), p.bytes.size());
        std::memcpy(rewritten.base + p.offset, p.bytes.data(), p.bytes.size());
        table.sites.push_back(p.site);
    }
    // One counter per site, index for index with table.sites.
    table.hits.assign(table.sites.size(), 0);
    table.image_size = 4096;
    IsaReport report{};
    testing::internal::CaptureStdout();
    // The full mask selects every instruction set, and the stub area begins right behind the
    // one-page image.
    isa_rewrite_apply(&report, &table, rewritten.base, rewritten.base + 4096, 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(report.rewritten, 5u);
    EXPECT_EQ(report.jmp, 3u);
    EXPECT_EQ(report.relocated, 1u);
    EXPECT_EQ(report.int3, 1u);
    EXPECT_EQ(report.skipped, 0u);
    // 0xE9 is the opcode of the jump with a 32-bit displacement; the breakpoint site below gets
    // the single byte 0xCC instead.
    EXPECT_EQ(rewritten.base[0x00], 0xE9);
    EXPECT_EQ(rewritten.base[0x80], 0xCC);

    // All eight bytes differ, so the swapped load has a distinct result, 0x8877665544332211.
    uint64_t memory_operand = 0x1122334455667788ull;
    // Pairs of rcx and rdx. Zero and all ones are the extremes of a leading-zero count. The last
    // rcx tells the widths apart: its 64-bit count is 8, but its low half is zero, so the 32-bit
    // count is 32.
    const uint64_t sources[][2] = {{0, 0}, {1, 5}, {0x10000, 0xFFFF}, {~uint64_t{0}, 0x8000000000000000ull},
                                   {0x00F0000000000000ull, 0x123456789ABCDEF0ull}};
    for (const Piece& p : Pieces()) {
        for (const auto& src : sources) {
            IsaTestState want = StartState(src[0], src[1], reinterpret_cast<uint64_t>(&memory_operand));
            IsaTestState got = want;
            const IsaTestState start = want;
            isa_test_run(native.base + p.offset, &want);
            isa_test_run(rewritten.base + p.offset, &got);
            const auto where = testing::Message() << isa_kind_name(p.site.kind) << " mode " << int(p.site.mode)
                                                  << " rcx=0x" << std::hex << src[0];
            for (int r = 0; r < 16; ++r) {
                // Register 4 is rsp. The code returns through the stack, so it is not an operand
                // to compare.
                if (r != 4) {
                    EXPECT_EQ(got.regs[r], want.regs[r]) << where << " register " << r;
                }
            }
            // The relocated add defines every arithmetic flag; otherwise the site's defined flags
            // are the host's and the rest stay as they were.
            const uint64_t defined = p.site.mode == kIsaModeRelocated ? 0x8D5 : isa_defined_flags(p.site.kind);
            EXPECT_EQ(got.flags & defined, want.flags & defined) << where;
            EXPECT_EQ(got.flags & kDf, kDf) << where << ": direction flag kept";
            // Compared with the start state, not the native run, because the processor may change
            // flags that the instruction leaves undefined. The mask limits the check to bits 0 to
            // 11.
            EXPECT_EQ(got.flags & ~defined & 0xFFF, start.flags & ~defined & 0xFFF) << where << ": other flags kept";
            EXPECT_EQ(std::memcmp(got.ymm, start.ymm, sizeof(got.ymm)), 0) << where << ": ymm0-15 kept";
            EXPECT_EQ(got.mxcsr, start.mxcsr) << where;
            EXPECT_EQ(got.fcw, start.fcw) << where;
            EXPECT_EQ(got.x87, start.x87) << where << ": x87 stack kept";
        }
    }
    // Every site ran once per source; the report lists them by hits, then offset.
    for (uint64_t hits : table.hits) EXPECT_EQ(hits, std::size(sources));
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    isa_rewrite_report(&table, out);
    // The stream's buffer and size are only valid after a flush or close, so this has to come
    // before they are read.
    fclose(out);
    EXPECT_EQ(std::string(text, size),
              "ISA: most executed sites:\n  0x0 lzcnt 5\n  0x40 lzcnt 5\n  0x80 lzcnt 5\n  0xc0 andn 5\n  0x100 movbe 5\n");
    // The memory stream allocated the buffer with malloc and leaves it to the caller.
    free(text);
    // Any address inside a stub maps to its site: offset 3 x 256 + 9 = 777 lies in slot 3, the
    // andn site. An address in the image itself gives -1.
    EXPECT_EQ(isa_rewrite_site_of_stub(&table, reinterpret_cast<uint64_t>(rewritten.base) + 4096 + 3 * 256 + 9), 3);
    EXPECT_EQ(isa_rewrite_site_of_stub(&table, reinterpret_cast<uint64_t>(rewritten.base) + 100), -1);
}

// Three sites meet three outcomes in one pass: skipped, downgraded to a breakpoint, and ignored
// because of the mask.
TEST_F(IsaRewrite, ChangedBytesSkipASiteAndAChangedFollowerFallsBackToABreakpoint) {
    Area area;
    ASSERT_NE(area.base, nullptr);
    IsaTable table;
    std::memcpy(area.base, Cat(kLzcnt64, kRet).data(), 6);
    table.sites.push_back(SiteOf(0x00, kLzcnt64, 3, 64, kIsaModeJump, 0, 1, kIsaRegNone));
    area.base[0x00] = 0x90;  // patched since the table was made
    const auto moved = Cat(Cat(kLzcnt32, kAddEax1), kRet);
    std::memcpy(area.base + 0x40, moved.data(), moved.size());
    // The record expects add eax, 2 where the image holds add eax, 1. A jump would overwrite that
    // follower and run the wrong copy, whereas a breakpoint only touches the first byte of the
    // lzcnt.
    const uint8_t other[3] = {0x83, 0xC0, 0x02};
    table.sites.push_back(SiteOf(0x40, kLzcnt32, 3, 32, kIsaModeRelocated, 0, 1, kIsaRegNone, 3, other));
    // A site of a set outside the mask is left alone and not counted.
    std::memcpy(area.base + 0x80, Cat(kAndn, kRet).data(), 6);
    table.sites.push_back(SiteOf(0x80, kAndn, 5, 64, kIsaModeJump, 0, 1, 2));
    table.hits.assign(3, 0);
    IsaReport report{};
    testing::internal::CaptureStdout();
    isa_rewrite_apply(&report, &table, area.base, area.base + 4096, kIsaSetLzcnt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ISA: site 0x0 lzcnt skipped: bytes changed\nISA: site 0x40 lzcnt: next instruction changed, int3 fallback\n");
    EXPECT_EQ(report.rewritten, 1u);
    EXPECT_EQ(report.int3, 1u);
    EXPECT_EQ(report.skipped, 1u);
    // The fallback is written back into the table, so the record describes what is really in the
    // image.
    EXPECT_EQ(table.sites[1].mode, kIsaModeBreakpoint);
    EXPECT_EQ(area.base[0x40], 0xCC);
    EXPECT_EQ(area.base[0x80], kAndn[0]) << "BMI1 is not in the mask";

    // The breakpoint runs the emulation and then the unchanged following instruction.
    IsaTestState state = StartState(0x100, 0, 0);
    isa_test_run(area.base + 0x40, &state);
    // rcx is 0x100, whose highest set bit is bit 8, so the 32-bit count is 31 - 8 = 23 and the
    // image's add makes 24. Running the record's add would have given 25.
    EXPECT_EQ(state.regs[0], 23u + 1u);
}

// A needed site that cannot be emulated is counted in unsupported_needed and the image stays byte
// for byte as it was, unlike a changed site, which is merely skipped.
TEST_F(IsaRewrite, SitesThatCannotBeEmulatedStopTheRewrite) {
    const struct {
        const char* what;
        std::vector<uint8_t> insn;
        int kind, mode;
    } cases[] = {
        {"marked not emulable", kLzcnt64, 3, kIsaModeUnsupported},
        {"fs segment", {0x64, 0xF3, 0x48, 0x0F, 0xBD, 0x03}, 3, kIsaModeJump},
        {"gs segment", {0x65, 0xF3, 0x48, 0x0F, 0xBD, 0x03}, 3, kIsaModeJump},
        {"F16C conversion", {0xC4, 0xE2, 0x79, 0x13, 0xC1}, 10, kIsaModeJump},
        {"F16C store", {0xC4, 0xE3, 0x79, 0x1D, 0xC1, 0x00}, 11, kIsaModeJump},
    };
    for (const auto& c : cases) {
        Area area;
        std::memcpy(area.base, c.insn.data(), c.insn.size());
        IsaTable table;
        // Kinds above 9, the F16C ones, carry width 0. The record has no mark for a segment
        // override, which shows only in the prefix byte 0x64 or 0x65 of the instruction.
        table.sites.push_back(SiteOf(0, c.insn, c.kind, c.kind <= 9 ? 64 : 0, c.mode, 0, 1, kIsaRegNone));
        table.hits.assign(1, 0);
        IsaReport report{};
        isa_rewrite_apply(&report, &table, area.base, area.base + 4096, 0xFFFFFFFFu);
        EXPECT_EQ(report.unsupported_needed, 1u) << c.what;
        EXPECT_EQ(report.rewritten, 0u) << c.what;
        EXPECT_EQ(std::memcmp(area.base, c.insn.data(), c.insn.size()), 0) << c.what << ": nothing rewritten";
    }
}

// ---- tables ----

struct TableFile {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    std::string path = (std::filesystem::temp_directory_path() / ("isa_" + std::to_string(getpid()) + ".isa")).string();
    ~TableFile() { std::remove(path.c_str()); }
    void Write(const std::vector<uint8_t>& bytes) const {
        // The temporary stream truncates the old contents and closes at the end of this statement,
        // so the loader sees the complete file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
};

// Lays out a 64-byte header (magic at 0, image size at 8, image digest at 16, site count at 48)
// followed by the raw records. The digest stays zero unless the caller fills it in, and count lets
// the header disagree with the records that follow.
std::vector<uint8_t> TableBytes(const std::vector<IsaSite>& sites, uint64_t image_size = 0x1000,
                                std::optional<uint32_t> count = std::nullopt) {
    std::vector<uint8_t> out(64, 0);
    std::memcpy(out.data(), "G3ISA1\0\0", 8);
    std::memcpy(out.data() + 8, &image_size, 8);
    const uint32_t n = count.value_or(static_cast<uint32_t>(sites.size()));
    std::memcpy(out.data() + 48, &n, 4);
    for (const IsaSite& s : sites) {
        const auto* b = reinterpret_cast<const uint8_t*>(&s);
        out.insert(out.end(), b, b + sizeof(s));
    }
    return out;
}

// Returns what the loader printed to stderr, empty on success. A caller passing loaded takes
// ownership of the table, which is null after a refusal; otherwise it is deleted here.
std::string LoadMessage(const std::vector<uint8_t>& bytes, const TableFile& file, IsaTable** loaded = nullptr) {
    file.Write(bytes);
    testing::internal::CaptureStderr();
    IsaTable* table = isa_table_load(file.path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    if (loaded != nullptr) {
        *loaded = table;
    } else {
        delete table;
    }
    return err;
}

TEST(IsaTableLoad, EachRuleHasItsMessage) {
    const TableFile file;
    // Valid in every field, so each record case below, made by changing this one, fails for the
    // rule it names.
    const IsaSite good = SiteOf(0x10, kLzcnt64, 3, 64, kIsaModeJump, 0, 1, kIsaRegNone);
    auto with = [&](auto change) {
        IsaSite s = good;
        change(s);
        return TableBytes({s});
    };
    // The limits are tested just beyond their edge. For example, offset 0xFFC plus length 5 ends
    // at 0x1001, one byte past the 0x1000-byte image, and a count of 2 needs 64 + 2 x 64 = 192
    // bytes where one record gives 128.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {"short header", std::vector<uint8_t>(10, 0), "ISA: not a G3ISA1 table: " + file.path + "\n"},
        {"other magic", [] { auto b = TableBytes({}); b[5] = '2'; return b; }(), "ISA: not a G3ISA1 table: " + file.path + "\n"},
        {"too many sites", TableBytes({}, 0x1000, kIsaMaxSites + 1), "ISA: table has too many sites\n"},
        {"size and count differ", TableBytes({good}, 0x1000, 2), "ISA: table size does not match its site count\n"},
        {"unsorted", TableBytes({good, good}), "ISA: table records are not sorted\n"},
        {"length 3", with([](IsaSite& s) { s.length = 3; }), "ISA: invalid table record 0\n"},
        {"kind 12", with([](IsaSite& s) { s.kind = 12; }), "ISA: invalid table record 0\n"},
        {"mode 4", with([](IsaSite& s) { s.mode = 4; }), "ISA: invalid table record 0\n"},
        {"register 16", with([](IsaSite& s) { s.src2 = 16; }), "ISA: invalid table record 0\n"},
        {"mem_slot 3", with([](IsaSite& s) { s.mem_slot = 3; }), "ISA: invalid table record 0\n"},
        {"width 8", with([](IsaSite& s) { s.width = 8; }), "ISA: invalid table record 0\n"},
        {"scale 3", with([](IsaSite& s) { s.scale = 3, s.index = 2; }), "ISA: invalid table record 0\n"},
        {"scale 0 with an index", with([](IsaSite& s) { s.scale = 0, s.index = 2; }), "ISA: invalid table record 0\n"},
        {"jump site of 4 bytes", with([](IsaSite& s) { s.length = 4; }), "ISA: invalid table record 0\n"},
        {"relocated site of 5 bytes", with([](IsaSite& s) { s.mode = 1, s.relocated_length = 2; }), "ISA: invalid table record 0\n"},
        {"relocated site moving nothing", with([](IsaSite& s) { s.mode = 1, s.length = 4; }), "ISA: invalid table record 0\n"},
        {"breakpoint site of 5 bytes", with([](IsaSite& s) { s.mode = 2; }), "ISA: invalid table record 0\n"},
        {"past the image", with([](IsaSite& s) { s.offset = 0xFFC; }), "ISA: invalid table record 0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadMessage(c.bytes, file), c.message) << c.what;
    testing::internal::CaptureStderr();
    EXPECT_EQ(isa_table_load((file.path + ".missing").c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ISA: cannot open rewrite table " + file.path + ".missing\n");

    // Accepted: every rule at its edge, and the table matches only its own image.
    IsaSite edge = good;
    // Starts at 0xFFB and ends exactly at 0x1000, the last place where a five-byte site fits.
    edge.offset = 0x1000 - 5;
    IsaTable* table = nullptr;
    std::vector<uint8_t> image(0x1000, 0x5A);
    std::vector<uint8_t> bytes = TableBytes({good, edge});
    // Writes the digest into the header, and must run before LoadMessage stores the bytes in the
    // file.
    isa_sha256(image.data(), image.size(), bytes.data() + 16);
    EXPECT_EQ(LoadMessage(bytes, file, &table), "");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->sites.size(), 2u);
    // Two sites at 256 bytes each.
    EXPECT_EQ(isa_stub_area_size(table), 512u);
    EXPECT_EQ(isa_table_matches(table, image.data(), image.size()), 0);
    // One flipped bit must break the match. Flipping it back below leaves the length as the only
    // difference in the last check.
    image[7] ^= 1;
    EXPECT_NE(isa_table_matches(table, image.data(), image.size()), 0);
    image[7] ^= 1;
    EXPECT_NE(isa_table_matches(table, image.data(), image.size() - 1), 0);
    delete table;
}

// The lengths exercise the padding: 56 bytes leave no room for the end marker and the 8-byte
// length in the first 64-byte block, and a million bytes fill exactly 15625 blocks, so the padding
// needs a block of its own.
TEST(IsaSha256, KnownDigests) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        uint8_t digest[32];
        isa_sha256(c.input.data(), c.input.size(), digest);
        char hex[65];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands in hex[64].
        for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.digest) << c.input.size() << " bytes";
    }
}

}  // namespace
} // namespace rewrite_test
