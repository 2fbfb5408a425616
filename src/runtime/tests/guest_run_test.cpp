// Small guest programs through the real runtime: entering guest code, binding to handlers,
// linked-module code and traps, the trap report, the missing-import listing, strict imports,
// module start-up and the start-up failures around them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "boot_builder.h"
#include "run_runtime.h"

namespace runtime::test {
namespace guest_run_test {
namespace {

// Import names used below.
constexpr const char* kDirectMemorySize = "pO96TwzOm5E#libkernel";  // a guest memory handler
constexpr const char* kUnknown = "AAAAAAAAAAA#libSceFake";
constexpr const char* kMemcpy = "Q3VBxCXhUHs#libc";
constexpr const char* kProgname = "djxxOmW6-aw#libkernel";

std::string write_boot(const TestBoot& boot, const std::string& name) {
    const std::string path = scratch_dir() + "/" + name + ".boot";
    boot.write(path);
    return path;
}

RunResult run(const GuestProgram& p, std::vector<std::string> options = {"--cpu-only"},
              const std::vector<std::string>& env = {}) {
    static int n = 0;
    std::vector<std::string> args = {write_boot(p.boot, "guest" + std::to_string(n++))};
    args.insert(args.end(), options.begin(), options.end());
    return run_runtime(args, env);
}

// Entry code that calls the function import in `slot` with first argument `arg`.
void call_import(GuestProgram& p, uint64_t slot, uint32_t arg, uint64_t at = 0) {
    Code c = p.code(at);
    c.align_stack();
    c.mov_edi(arg);
    c.call_slot(slot);
    c.mov_edi_eax();
    c.exit_with_edi();
}

TEST(GuestRun, ProgramRunsOnTheMainThreadAndExitsWithItsOwnCode) {
    for (int format = 1; format <= 5; ++format) {
        GuestProgram p(format, format == 1 ? 0 : 1);
        Code c = p.code();
        c.mov_edi(42);
        c.exit_with_edi();
        RunResult r = run(p);
        EXPECT_EQ(r.exit_code, 42) << "format " << format << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Mapped 8192 bytes, 2 segments; applied 0 relocations\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "Entering original x86-64 code at guest offset 0x0\n")) << r.out;
    }
}

TEST(GuestRun, HandledImportsAreCalledAndDataImportsRead) {
    // sceKernelGetDirectMemorySize returns 0x13C000000 (5056 MiB); bits 26 and up are 0x4F.
    GuestProgram p;
    const uint64_t slot = p.import(kDirectMemorySize);
    Code c = p.code();
    c.align_stack();
    c.call_slot(slot);
    c.shr_rax(26);
    c.mov_edi_eax();
    c.exit_with_edi();
    RunResult r = run(p);
    EXPECT_EQ(r.exit_code, 0x4F) << r.out << r.err;

    // __progname points to "eboot.bin": the guest exits with its first character.
    GuestProgram q;
    const uint64_t data_slot = q.import(kProgname, kRelocData);
    Code d = q.code();
    d.load_rax_slot(data_slot);
    d.load_rax_rax();
    d.movzx_edi_byte_rax();
    d.exit_with_edi();
    r = run(q);
    EXPECT_EQ(r.exit_code, 'e') << r.out << r.err;
}

TEST(GuestRun, ImageRelocationsPointIntoTheImage) {
    GuestProgram p;
    p.boot.image[0x1400] = 77;
    p.boot.relocs.push_back({GuestProgram::kSlots, kRelocImage, 0x1400, 0});
    Code c = p.code();
    c.load_rax_slot(GuestProgram::kSlots);
    c.movzx_edi_byte_rax();
    c.exit_with_edi();
    EXPECT_EQ(run(p).exit_code, 77);
}

TEST(GuestRun, FirstCallOfAnUnboundImportStopsWithItsReport) {
    GuestProgram p;
    p.import(kProgname, kRelocData);
    const uint64_t slot = p.import(kUnknown);  // import index 1
    call_import(p, slot, 0x1234);
    // The call instruction ends 4 + 5 + 6 bytes into the entry code.
    RunResult r = run(p);
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_TRUE(contains(r.out,
                         "STOP: first unsupported PS4 import: AAAAAAAAAAA#libSceFake (index 1)\n"
                         "API: name not resolved; see analysis.json import_name_hints\n"
                         "Caller return offset: 0xf; first argument: 0x1234\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Original guest entry instructions executed; game initialization is incomplete.\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Caller in linked module")) << r.out;

    // A known name gets its API name; a caller inside linked module 0 is named.
    GuestProgram q;
    const uint64_t memcpy_slot = q.import(kMemcpy);
    const uint64_t caller = GuestProgram::kModuleBase + 0x10;
    call_import(q, memcpy_slot, 7, caller);
    q.boot.entry = caller;
    r = run(q, {"--cpu-only", "--strict-imports"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "STOP: first unsupported PS4 import: Q3VBxCXhUHs#libc (index 0)\nAPI: memcpy\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Caller return offset: 0x81f; first argument: 0x7\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Caller in linked module 0 (libc.prx): +0x1f\n")) << r.out;
}

TEST(GuestRun, TheImageLiesInTheLowHostRange) {
    // The guest passes its own address (lea rdi, [rip]) to an unbound import.
    GuestProgram p;
    const uint64_t slot = p.import(kUnknown);
    Code c = p.code();
    c.align_stack();
    c.bytes({0x48, 0x8D, 0x3D, 0, 0, 0, 0});
    c.call_slot(slot);
    RunResult r = run(p);
    ASSERT_EQ(r.exit_code, 20) << r.out << r.err;
    const size_t at = r.out.find("first argument: 0x");
    ASSERT_NE(at, std::string::npos) << r.out;
    const uint64_t image = std::stoull(r.out.substr(at + 18), nullptr, 16) - 11;
    EXPECT_GE(image, 0x800000000ull) << r.out;
    EXPECT_LT(image, 0x1000000000ull) << r.out;
    EXPECT_EQ(image % 4096, 0u) << r.out;
}

TEST(GuestRun, StrictImportsAndFormatOneTrapEveryImport) {
    GuestProgram strict;
    call_import(strict, strict.import(kDirectMemorySize), 1);
    RunResult r = run(strict, {"--cpu-only", "--strict-imports"});
    EXPECT_EQ(r.exit_code, 20) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "STOP: first unsupported PS4 import: pO96TwzOm5E#libkernel (index 0)\n")) << r.out;

    GuestProgram caps0(5, 0);
    call_import(caps0, caps0.import(kDirectMemorySize), 1);
    EXPECT_EQ(run(caps0).exit_code, 20);

    GuestProgram format1(1, 0);
    call_import(format1, format1.import(kDirectMemorySize), 1);
    EXPECT_EQ(run(format1).exit_code, 20);
}

TEST(GuestRun, TrapsAreSharedPerImportAndDataTrapsCarryTheAddend) {
    // Two slots of one unbound function import hold the same stub.
    GuestProgram p;
    const uint64_t a = p.import(kUnknown), b = p.import(kUnknown);
    ASSERT_EQ(p.boot.imports.size(), 1u);
    Code c = p.code();
    c.load_rax_slot(a);
    c.sub_rax_slot(b);
    c.add_eax(50);
    c.mov_edi_eax();
    c.exit_with_edi();
    EXPECT_EQ(run(p).exit_code, 50);

    // An unbound data import points into its own inaccessible page, plus the addend.
    GuestProgram q;
    const uint64_t slot = q.import("BBBBBBBBBBB#libkernel", kRelocData, 0x2A);
    Code d = q.code();
    d.load_rax_slot(slot);
    d.mov_edi_eax();
    d.bytes({0x81, 0xE7, 0xFF, 0x0F, 0x00, 0x00});  // and edi, 0xfff
    d.exit_with_edi();
    EXPECT_EQ(run(q).exit_code, 0x2A);
}

TEST(GuestRun, ReadingAnUnboundDataImportIsAFatalFault) {
    GuestProgram p;
    const uint64_t slot = p.import("BBBBBBBBBBB#libkernel", kRelocData, 0x18);
    Code c = p.code();
    c.load_rax_slot(slot);
    c.load_rax_rax();
    c.exit_with_edi();
    RunResult r = run(p);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(r.signal, 0);
}

TEST(GuestRun, SegmentsGetTheirProtections) {
    // A store into the data page works; into the code page, or a read of image bytes that no
    // segment covers, is a fatal fault.
    auto store_then_exit = [](GuestProgram& p, uint64_t target) {
        Code c = p.code();
        c.bytes({0x88, 0x05}), c.rel32_to(target);  // mov [rip + target], al
        c.mov_edi(5);
        c.exit_with_edi();
    };
    GuestProgram data;
    store_then_exit(data, 0x1800);
    EXPECT_EQ(run(data).exit_code, 5);

    GuestProgram code;
    store_then_exit(code, 0x200);
    EXPECT_EQ(run(code).exit_code, 3);

    GuestProgram uncovered;
    uncovered.boot.image.resize(0x3000);
    Code c = uncovered.code();
    c.load_rax_slot(0x2000);
    c.mov_edi(5);
    c.exit_with_edi();
    EXPECT_EQ(run(uncovered).exit_code, 3);
}

TEST(GuestRun, LinkedModuleCodeIsTheFallbackOutsideStrictMode) {
    // Import 0 is provided by a function inside module 0 that returns 33.
    const uint64_t native_function = GuestProgram::kModuleBase + 0x40;
    auto program = [&](int format, uint64_t binding_kind) {
        GuestProgram p(format, 1);
        p.code(native_function).mov_eax_ret(33);
        call_import(p, p.import("ZZZZZZZZZZZ#libc"), 0);
        p.boot.bindings = {{0, native_function, binding_kind}};
        return p;
    };
    for (int format = 3; format <= 5; ++format) {
        RunResult r = run(program(format, kRelocFunction));
        EXPECT_EQ(r.exit_code, 33) << "format " << format << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Starting linked module 0 at image offset 0x800; native bindings=1\n"
                                    "Module 0 initializer returned 0\n"))
            << r.out;
    }
    RunResult strict = run(program(5, kRelocFunction), {"--cpu-only", "--strict-imports"});
    EXPECT_EQ(strict.exit_code, 20);
    EXPECT_FALSE(contains(strict.out, "Starting linked module")) << strict.out;

    // The binding is for data, the relocation for a function.
    GuestProgram mismatch = program(5, kRelocData);
    RunResult r = run(mismatch);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: native export kind/range mismatch\n");
}

TEST(GuestRun, ModuleInitializerFailureEndsTheRun) {
    GuestProgram p;
    p.code(GuestProgram::kModuleInit).mov_eax_ret(7);
    p.code().ret();
    RunResult r = run(p);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "Module 0 initializer returned 7\n")) << r.out;
    EXPECT_EQ(r.err, "ERROR: module initializer failed\n");
    EXPECT_FALSE(contains(r.out, "Entering original")) << r.out;
}

TEST(GuestRun, CheckImportsListsEachMissingImportOnce) {
    GuestProgram p;
    p.import(kDirectMemorySize);
    p.import(kUnknown);
    p.import(kProgname, kRelocData);
    p.import(kUnknown);
    // A data object the runtime knows by name, imported as a function: nothing ever binds it.
    p.import("ZT4ODD2Ts9o#libSceLibcInternal");
    p.import("CCCCCCCCCCC#libkernel", kRelocData);
    p.code().ret();
    RunResult r = run(p, {"--cpu-only", "--check-imports"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(contains(r.out,
                         "MISSING: AAAAAAAAAAA#libSceFake (name not resolved; see analysis.json import_name_hints)\n"
                         "MISSING: ZT4ODD2Ts9o#libSceLibcInternal (Need_sceLibcInternal)\n"
                         "MISSING: CCCCCCCCCCC#libkernel (name not resolved; see analysis.json import_name_hints)\n"
                         "Imports: 3 missing\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Entering original")) << r.out;

    // Under strict imports the handled ones are missing too; with nothing missing the code is 0.
    r = run(p, {"--cpu-only", "--check-imports", "--strict-imports"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "Imports: 5 missing\n")) << r.out;

    GuestProgram complete;
    complete.import(kDirectMemorySize);
    complete.import(kProgname, kRelocData);
    complete.code().ret();
    r = run(complete, {"--cpu-only", "--check-imports"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Imports: 0 missing\n")) << r.out;
}

TEST(GuestRun, StartUpFailuresAfterLoading) {
    // The entry point returns after calling the exit callback.
    GuestProgram returns;
    Code c = returns.code();
    c.align_stack();
    c.call_rsi();
    c.unalign_stack();
    c.ret();
    RunResult r = run(returns);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "Runtime: process finalizer callback reached\n")) << r.out;
    EXPECT_EQ(r.err, "ERROR: entry unexpectedly returned\n");

    GuestProgram data_entry;
    data_entry.boot.entry = 0x1000;
    r = run(data_entry);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: entry is not executable\n");

    // A later segment over the entry's page leaves it readable only.
    GuestProgram covered_entry;
    covered_entry.code().ret();
    covered_entry.boot.segments.push_back({0, 0x100, kSegRead});
    r = run(covered_entry);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR: entry is not executable\n");

    // A run with a window is a game's: without its game folder it ends before anything is
    // written, in one line, and that comes before what the display lacks.
    r = run(returns, {}, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: no game folder: add --app0 <folder>, the folder that holds the game's sce_sys/param.sfo "
                     "(vardenne-runtime --help lists the options)\n");
    EXPECT_FALSE(contains(r.out, "Entering original x86-64 code")) << r.out;
}

TEST(GuestRun, MalformedFilesEndWithAnErrorLineNeverACrash) {
    // Every prefix of a valid file, and the file with one byte more.
    GuestProgram p;
    p.import(kDirectMemorySize);
    p.import(kProgname, kRelocData, 8);
    p.boot.bindings = {{1, GuestProgram::kModuleBase + 0x10, kRelocData}};
    p.code().ret();
    const std::vector<uint8_t> bytes = p.boot.bytes();
    const size_t metadata_end = bytes.size() - p.boot.image.size();
    std::vector<size_t> lengths;
    for (size_t n = 0; n < metadata_end; n += 7) lengths.push_back(n);
    lengths.push_back(metadata_end + 100);
    lengths.push_back(bytes.size() - 1);
    for (size_t n : lengths) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        const std::string path = scratch_dir() + "/cut.boot";
        TestBoot::write_bytes(path, cut);
        RunResult r = run_runtime({path, "--cpu-only"});
        EXPECT_EQ(r.signal, 0) << n;
        EXPECT_EQ(r.exit_code, 1) << n;
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << n << ": " << r.err;
    }
    auto longer = bytes;
    longer.push_back(0);
    const std::string path = scratch_dir() + "/long.boot";
    TestBoot::write_bytes(path, longer);
    RunResult r = run_runtime({path, "--cpu-only"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ERROR: boot file " + path + ": incorrect memory image size\n");
}

}  // namespace
} // namespace guest_run_test
}  // namespace runtime::test
