// The boot-file reader against hand-made files: every validation message, the accepted edge
// values, and the field layout of each format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "boot_builder.h"
#include "runtime/boot_file.h"

namespace runtime::test {
namespace {

// Handed to the reader in place of the host's page size, so alignment, protection and addend
// checks judge the same numbers on each machine.
constexpr uint64_t kPageSize = 4096;

// The process id keeps test processes that run side by side from overwriting each other's files.
// Within one process the same name gives the same path again, so a file must be finished with
// before the next is written.
std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "_" + name)).string();
}

// Reads a file through every step; "" when it is accepted, else the failure message.
std::string load(const std::string& path, BootFile* out = nullptr) {
    BootFile boot;
    BootReader reader;
    // A null pointer means success. The steps must run in this order, since each goes on reading
    // where the one before stopped, and the first failure skips the rest.
    const char* error = reader.open(path.c_str());
    if (!error) error = reader.read_header(boot);
    if (!error) error = reader.read_metadata(boot, kPageSize);
    std::vector<uint8_t> image;
    if (!error) {
        // The buffer is made only after header and metadata were accepted, so a file that claims
        // an oversized image is refused before its size is used here.
        image.resize(boot.image_size);
        error = reader.read_image(boot, image.data());
    }
    // The result is handed over after a failure as well and may then be filled only in part, so
    // callers check the returned text before they look at it.
    if (out) *out = std::move(boot);
    // The message is copied into the returned string while the reader still exists.
    return error ? error : "";
}

// The file is removed before returning, whatever the verdict, and the next call reuses its path.
// The result therefore has to be held in a variable until the removal is done.
std::string load_bytes(const std::vector<uint8_t>& bytes, BootFile* out = nullptr) {
    const std::string path = temp_path("loader.bin");
    TestBoot::write_bytes(path, bytes);
    std::string result = load(path, out);
    std::remove(path.c_str());
    return result;
}

// A valid format-5 program with one function import, one data import and one native binding.
GuestProgram valid_program() {
    // The malformed cases change this program by position: relocs[0] is the function import,
    // relocs[1] the data import with addend 8, and bindings[0] the native binding. Reordering the
    // calls below would make those cases break something else.
    GuestProgram p(5, 1);
    p.import("Q3VBxCXhUHs#libc");
    p.import("djxxOmW6-aw#libkernel", kRelocData, 8);
    // Adding the name directly creates import 2 without a relocation, so only the binding refers
    // to it. It also makes 3 the first index past the import table.
    p.boot.imports.push_back("AAAAAAAAAAA#libc");
    p.boot.bindings = {{2, GuestProgram::kModuleInit, kRelocFunction}};
    p.code().mov_eax_ret(0);
    return p;
}

// Takes its own copy, so the caller's bytes stay whole. A size above the current one would append
// zero bytes instead of cutting, so it has to be a smaller one.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// Builds nearly the same program in each format and checks which fields come through: capabilities
// from format 2, modules and procparam from format 3, the main TLS block from format 4. Fields a
// format does not have must read as zero.
TEST(BootLoader, AcceptsAValidProgramOfEveryFormat) {
    for (int format = 1; format <= 5; ++format) {
        GuestProgram p(format, format == 1 ? 0 : 1);
        p.boot.entry = 0x10;
        p.import("Q3VBxCXhUHs#libc");
        p.import("f7uOxY9mM1U#libkernel", kRelocData, 16);
        // The third relocation, after the two made by import(). It carries an image offset in its
        // value where the others carry an import index, which is why relocs[2].value is compared
        // with 0x20 below.
        p.boot.relocs.push_back({GuestProgram::kSlots + 0x100, kRelocImage, 0x20, 0});
        // These values satisfy the reader's rules together: 8 bytes of image fit in a 32-byte
        // block, 16 is a power of two, and 0x1100 lies in the data segment.
        if (format >= 4) p.boot.tls_address = 0x1100, p.boot.tls_filesz = 8, p.boot.tls_memsz = 32, p.boot.tls_align = 16;
        BootFile boot;
        // An assertion, since the field checks below mean nothing for a refused file and would
        // index into empty tables.
        ASSERT_EQ(load_bytes(p.boot.bytes(), &boot), "") << "format " << format;
        EXPECT_EQ(boot.format, format);
        EXPECT_EQ(boot.capabilities, format == 1 ? 0u : 1u);
        EXPECT_EQ(boot.entry, 0x10u);
        ASSERT_EQ(boot.segments.size(), 2u);
        EXPECT_EQ(boot.segments[1].address, 0x1000u);
        EXPECT_EQ(boot.segments[1].flags, kSegRead | kSegWrite);
        ASSERT_EQ(boot.names.size(), 2u);
        EXPECT_STREQ(boot.names[1].data(), "f7uOxY9mM1U#libkernel");
        ASSERT_EQ(boot.relocs.size(), 3u);
        EXPECT_EQ(boot.relocs[1].kind, kRelocData);
        EXPECT_EQ(boot.relocs[1].addend, 16u);
        EXPECT_EQ(boot.relocs[2].value, 0x20u);
        EXPECT_EQ(boot.module_count, format >= 3 ? 1u : 0u);
        if (format >= 3) {
            EXPECT_EQ(boot.modules[0].init, GuestProgram::kModuleInit);
            // The program sets no TLS id itself. The field is 0 in format 5 but 2 in formats 3 and
            // 4, so code that uses a module's id cannot expect the same value in each format.
            EXPECT_EQ(boot.modules[0].tls_module, format == 5 ? 0u : 2u);
            EXPECT_EQ(boot.procparam, GuestProgram::kProcParam);
        }
        EXPECT_EQ(boot.tls_memsz, format >= 4 ? 32u : 0u);
        EXPECT_EQ(boot.tls_align, format >= 4 ? 16u : 0u);
    }
}

TEST(BootLoader, FormatOneHasNoCapabilitiesField) {
    // The segment table starts right at offset 48: a format-1 reader that skipped a capabilities
    // word would take the segment's address for it.
    GuestProgram p(1, 0);
    const auto bytes = p.boot.bytes();
    uint64_t first_field_after_header = 0;
    // Copying the bytes avoids an unaligned access through a cast pointer. The comparison takes
    // the file's byte order to be the host's.
    std::memcpy(&first_field_after_header, bytes.data() + 48, 8);
    ASSERT_EQ(first_field_after_header, 0u);  // segment 0 address
    std::memcpy(&first_field_after_header, bytes.data() + 56, 8);
    ASSERT_EQ(first_field_after_header, GuestProgram::kPage);  // segment 0 size
    // The layout checks alone are not enough: segment 0's address is 0 and would pass as a
    // capabilities word of 0, so a misreading would show only in the fields after it. Loading the
    // whole file covers those.
    EXPECT_EQ(load_bytes(bytes), "");
}

// The binding arrays are indexed by import number and not by position in the binding table: the
// only binding of the file is found at index 2. Import 0 has a relocation but no binding, so it
// must not count as bound.
TEST(BootLoader, NativeBindingsAreRecordedPerImport) {
    BootFile boot;
    ASSERT_EQ(load_bytes(valid_program().boot.bytes(), &boot), "");
    EXPECT_FALSE(boot.bound(0));
    EXPECT_TRUE(boot.bound(2));
    EXPECT_EQ(boot.binding_offset[2], GuestProgram::kModuleInit);
    EXPECT_EQ(boot.binding_kind[2], kRelocFunction);
}

struct Case {
    const char* name;
    // Compared as a whole with the result, so a change of wording in the reader has to be repeated
    // here.
    const char* message;
    // Receives a fresh valid program that it may change freely, and returns the complete bytes of
    // the file to load.
    std::function<std::vector<uint8_t>(GuestProgram&)> make;
};

// The change is made to the builder's fields before the file is written. Setting a count such as
// segment_count or import_count alters only the number in the file, while the tables keep their
// real entries. That is how a file can claim 100000 imports and hold three names.
std::vector<uint8_t> with(GuestProgram& p, const std::function<void(TestBoot&)>& change) {
    change(p.boot);
    return p.boot.bytes();
}

// The expected messages also fix the order of the checks. A file that claims 65 segments but holds
// two must fail on the limit and not as truncated, so the counts have to be judged before the
// tables are read.
TEST(BootLoader, RejectsEachMalformedFileWithItsMessage) {
    // The 48 bytes that format 1 has in front of its segment table, plus the capabilities word. A
    // cut at 20 therefore ends inside the common header and a cut at 50 inside that word.
    const uint64_t header_size = 56;
    // Format 5 with one module and one binding: header, format block (procparam, main TLS,
    // module count, one module, binding count), one binding.
    const uint64_t kSegmentTable = header_size + 48 + 56 + 8 + 24;
    // Many values sit just past a bound. A slot at 0x1FFC needs eight bytes and ends at 0x2004,
    // past the segment end 0x2000. A TLS image at 0x1F00 of 0x200 bytes ends at 0x2100, past the
    // image. Module TLS at 0xFF0 of 0x20 bytes ends at 0x1010 and crosses from one segment into
    // the next. When the reader gains a rule, add its case here with a change that breaks no
    // earlier rule, or the earlier message will be reported.
    const std::vector<Case> cases = {
        {"short signature", "bad boot file signature", [](GuestProgram& p) { return cut(p.boot.bytes(), 5); }},
        {"unknown format", "bad boot file signature", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.format = 6; }); }},
        {"format zero", "bad boot file signature", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.format = 0; }); }},
        {"header cut", "truncated boot file", [](GuestProgram& p) { return cut(p.boot.bytes(), 20); }},
        {"capabilities cut", "truncated boot file", [](GuestProgram& p) { return cut(p.boot.bytes(), 50); }},
        {"module record cut", "truncated boot file", [=](GuestProgram& p) { return cut(p.boot.bytes(), header_size + 6 * 8 + 20); }},
        {"capabilities 2", "unknown runtime capabilities", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.capabilities = 2; }); }},
        {"empty image", "boot file limits exceeded", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.image_size = 0; }); }},
        {"image one byte over 512 MiB", "boot file limits exceeded", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.image_size = 0x20000001; }); }},
        {"entry at image end", "boot file limits exceeded", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.entry = b.image.size(); }); }},
        {"no segment", "boot file limits exceeded", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segment_count = 0; }); }},
        {"65 segments", "boot file limits exceeded", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segment_count = 65; }); }},
        {"too many relocations", "boot file limits exceeded", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.reloc_count = 1000001; }); }},
        {"too many imports", "boot file limits exceeded", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.import_count = 100001; }); }},
        {"module count 0", "invalid module count", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.module_count = 0; }); }},
        {"module count 17", "invalid module count", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.module_count = 17; }); }},
        {"TLS alignment 3", "invalid eboot TLS metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.tls_align = 3; }); }},
        {"TLS alignment 8192", "invalid eboot TLS metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.tls_align = 8192; }); }},
        {"TLS filesz above memsz", "invalid eboot TLS metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.tls_filesz = 16, b.tls_memsz = 8; }); }},
        {"TLS block above 1 MiB", "invalid eboot TLS metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.tls_memsz = 0x100001; }); }},
        {"TLS image past the image", "invalid eboot TLS metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.tls_address = 0x1F00, b.tls_filesz = 0x200, b.tls_memsz = 0x200; }); }},
        {"module base past the image", "invalid linked module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].base = 0x2000; }); }},
        {"module of size 0", "invalid linked module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].size = 0; }); }},
        {"module init outside it", "invalid linked module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].init = 0x900; }); }},
        {"module TLS id 1", "invalid linked module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].tls_module = 1; }); }},
        {"module TLS id 8", "invalid linked module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].tls_module = 8; }); }},
        {"module TLS filesz above memsz", "invalid linked module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].tls_module = 2, b.modules[0].tls_filesz = 9, b.modules[0].tls_memsz = 8; }); }},
        {"more bindings than imports", "invalid binding count", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.binding_count = 4; }); }},
        {"binding outside every module", "invalid native binding", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.bindings[0].offset = 0x10; }); }},
        {"binding index past the imports", "invalid native binding", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.bindings[0].index = 3; }); }},
        {"binding kind 3", "invalid native binding", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.bindings[0].kind = 3; }); }},
        {"two bindings for one import", "invalid native binding", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.bindings.push_back({2, 0x810, 1}); }); }},
        {"segment not page aligned", "bad segment", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segments[1].address = 0x1010, b.segments[1].size = 0x10; }); }},
        {"segment past the image", "bad segment", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segments[1].size = 0x1001; }); }},
        {"segment flags 8", "bad segment", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segments[1].flags = 8; }); }},
        {"segments cut", "truncated boot file", [=](GuestProgram& p) { return cut(p.boot.bytes(), kSegmentTable + 30); }},
        {"100000 imports, three names", "truncated import names", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.import_count = kMaxImports; }); }},
        {"import names cut", "truncated import names", [](GuestProgram& p) { auto bytes = p.boot.bytes(); return cut(bytes, bytes.size() - p.boot.image.size() - p.boot.relocs.size() * 32 - 100); }},
        {"unterminated import name", "unterminated import name", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.imports[1] = std::string(128, 'x'); }); }},
        {"relocation straddling a segment end", "bad relocation", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.relocs[0].target = 0x1FFC; }); }},
        {"relocation outside every segment", "bad relocation", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segments[1].size = 0; }); }},
        {"relocation kind 3", "bad relocation", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.relocs[0].kind = 3; }); }},
        {"import index past the imports", "bad relocation", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.relocs[0].value = 3; }); }},
        {"function relocation with addend", "bad relocation", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.relocs[0].addend = 1; }); }},
        {"image relocation with addend", "bad relocation", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.relocs.push_back({0x1100, 0, 0, 1}); }); }},
        {"data addend of a page", "bad relocation", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.relocs[1].addend = kPageSize; }); }},
        {"relocations cut", "truncated boot file", [](GuestProgram& p) { auto bytes = p.boot.bytes(); return cut(bytes, bytes.size() - p.boot.image.size() - 40); }},
        {"TLS image in a segment without access", "invalid eboot TLS metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.tls_address = 0x1100, b.tls_filesz = 8, b.tls_memsz = 8, b.segments[1].flags = 0; }); }},
        {"TLS image in no segment", "invalid eboot TLS metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.image.resize(0x3000); b.tls_address = 0x2100, b.tls_filesz = 8, b.tls_memsz = 8; }); }},
        {"module TLS in a segment without access", "unmapped module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].tls_module = 2, b.modules[0].tls_address = 0x1100, b.modules[0].tls_memsz = 0x20; b.segments.push_back({0x1000, 0x200, 0}); }); }},
        {"module init in no segment", "unmapped module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segments[0].size = 0; }); }},
        {"module TLS outside one segment", "unmapped module metadata", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].tls_module = 2, b.modules[0].tls_address = 0xFF0, b.modules[0].tls_memsz = 0x20; }); }},
        {"procparam across a segment end", "unmapped procparam", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.procparam = 0x1FE0; }); }},
        {"native export in no segment", "unmapped native export", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.image.resize(0x3000); b.modules[0].size = 0x2800; b.bindings[0].offset = 0x2010; }); }},
        {"function binding in a readable data segment", "native function is not executable", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.modules[0].size = 0x1000; b.bindings[0].offset = 0x1008; }); }},
        {"function binding a later data segment protects", "native function is not executable", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segments.push_back({0, 0x1000, kSegRead | kSegWrite}); }); }},
        {"function binding in a later segment's last page", "native function is not executable", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.segments.push_back({0, 0x10, kSegRead}); }); }},
        {"byte after the image", "incorrect memory image size", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.trailing = {0}; }); }},
        {"image one byte short", "incorrect memory image size", [](GuestProgram& p) { return with(p, [](TestBoot& b) { b.image_size = b.image.size() + 1; b.segments[1].size = 0x1000; }); }},
    };
    for (const Case& c : cases) {
        GuestProgram p = valid_program();
        // Loading the unchanged program first shows that a failure below comes from the case's
        // change and not from the base program.
        ASSERT_EQ(load_bytes(p.boot.bytes()), "") << "the unchanged program must load";
        // A second program, because make changes the one it is given.
        GuestProgram q = valid_program();
        EXPECT_EQ(load_bytes(c.make(q)), c.message) << c.name;
    }
    // These three failures are found before any header field is read. The folder and the empty
    // file each have a message of their own, whereas a file of five bytes is already judged by its
    // signature.
    EXPECT_EQ(load(temp_path("does-not-exist.bin")), "no such file");
    EXPECT_EQ(load(std::filesystem::temp_directory_path().string()), "it is a folder, not a file");
    EXPECT_EQ(load_bytes({}), "the file is empty");
}

// Covers the form of open() that takes a stream instead of a path; the remaining steps are the
// same as in load().
TEST(BootLoader, ReadsAStreamInMemoryAsAFile) {
    GuestProgram p = valid_program();
    std::vector<uint8_t> bytes = p.boot.bytes();
    BootReader reader;
    BootFile boot;
    // The stream reads straight from this buffer, so bytes must neither be resized nor go away
    // while the reader is in use. Declared before the reader, it is destroyed after it.
    ASSERT_EQ(reader.open(fmemopen(bytes.data(), bytes.size(), "rb")), nullptr);
    ASSERT_EQ(reader.read_header(boot), nullptr);
    ASSERT_EQ(reader.read_metadata(boot, kPageSize), nullptr);
    // Once the metadata is read, exactly the image must remain. The same count decides between a
    // good file and one with an incorrect image size, and it has to work for a stream that has no
    // file on disk.
    EXPECT_EQ(reader.bytes_left(), boot.image_size);
    std::vector<uint8_t> image(boot.image_size);
    ASSERT_EQ(reader.read_image(boot, image.data()), nullptr);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), p.boot.image.begin()));
    EXPECT_EQ(boot.names.size(), 3u);
    EXPECT_TRUE(boot.bound(2));
}

// The counterpart of the rejected cases: values exactly on a limit must pass, where 17 modules,
// alignment 8192 and an image one byte over 512 MiB are refused.
TEST(BootLoader, AcceptsTheLimitValues) {
    // Sixteen modules.
    GuestProgram p = valid_program();
    // Starts at 1 because the valid program already has a module, so fifteen copies make sixteen.
    // They all share one base and initialiser, which the reader accepts.
    for (int i = 1; i < 16; ++i) p.boot.modules.push_back(p.boot.modules[0]);
    EXPECT_EQ(load_bytes(p.boot.bytes()), "");

    // TLS alignment 0 and 4096.
    for (uint64_t align : {0u, 4096u}) {
        GuestProgram q = valid_program();
        // Zero is accepted although it is no power of two, while 3 is refused, so code that uses
        // the alignment has to cope with zero.
        q.boot.tls_align = align;
        EXPECT_EQ(load_bytes(q.boot.bytes()), "") << "align " << align;
    }

    // A 512 MiB image passes the limits; this file then ends 8 bytes into its segment table.
    GuestProgram big = valid_program();
    // Only the size field changes. The builder's own image stays small, so no 512 MiB file is
    // written.
    big.boot.image_size = kMaxImageSize;
    auto bytes = big.boot.bytes();
    // The first five numbers add up to 192, where the segment table starts, and the last 8 end the
    // file at byte 200. Running out of data there, instead of exceeding a limit, shows that the
    // size was let through.
    bytes.resize(56 + 48 + 56 + 8 + 24 + 8);
    EXPECT_EQ(load_bytes(bytes), "truncated boot file");
}

TEST(BootLoader, OverlappingSegmentsAreJudgedByTheProtectionThatApplies) {
    // The last segment over a page sets its protection: an executable segment laid over a data
    // segment makes the binding executable, and a later empty segment changes nothing.
    GuestProgram p = valid_program();
    // Table order decides. Page 0 is covered by the first segment and then by the executable one,
    // which wins. With those two swapped the page would end up writable and not executable, and
    // the file would be refused because of its function binding. The last entry has no access
    // flags, so it would take page 0 away if a size of zero counted as a page.
    p.boot.segments = {{0, 0x2000, kSegRead | kSegWrite}, {0, 0x1000, kSegRead | kSegExecute}, {0, 0, 0}};
    BootFile boot;
    ASSERT_EQ(load_bytes(p.boot.bytes(), &boot), "");
    EXPECT_EQ(protection_at(boot, 0x800, kPageSize), kSegRead | kSegExecute);
    // Only the first segment reaches this page, so its flags stay in force.
    EXPECT_EQ(protection_at(boot, 0x1800, kPageSize), kSegRead | kSegWrite);
    // The first byte past the first segment: no segment covers it, and the answer is no access.
    EXPECT_EQ(protection_at(boot, 0x2000, kPageSize), 0u);
    EXPECT_TRUE(executable_at(boot, 0x800, kPageSize));
    EXPECT_FALSE(executable_at(boot, 0x1800, kPageSize));
}

TEST(BootLoader, EveryAcceptedFileKeepsTheGuaranteesBindingReliesOn) {
    // Each byte of the metadata flipped in turn: the reader either refuses the file or accepts
    // one whose every slot, name, segment and binding lies where binding will write or read.
    GuestProgram p = valid_program();
    // Gives the main TLS block real content, so that flips in its address and size fields are
    // tested against a non-zero range.
    p.boot.tls_address = 0x1100, p.boot.tls_filesz = 8, p.boot.tls_memsz = 16;
    const std::vector<uint8_t> bytes = p.boot.bytes();
    // The image is the last part of the file, so subtracting its size gives the end of the
    // metadata. Image bytes are not flipped, as they hold the guest's content and no fields of the
    // format.
    const size_t metadata_end = bytes.size() - p.boot.image.size();
    // Counts the files that reach the checks below. If the reader refused each changed file, the
    // loop would pass without having checked anything.
    int accepted = 0;
    for (size_t at = 0; at < metadata_end; ++at) {
        // 0x01 moves a value by one, 0x80 sets or clears the top bit of the byte, and 0xFF inverts
        // the whole byte. In the high byte of an eight-byte field the last two give huge numbers
        // that test the range checks.
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            // Starts from the intact bytes each time, so a file has exactly one damaged byte.
            std::vector<uint8_t> changed = bytes;
            changed[at] ^= flip;
            BootFile boot;
            // A refusal is a good outcome whatever its message, since the same flip can break
            // different rules depending on the field it hits.
            if (!load_bytes(changed, &boot).empty()) continue;
            ++accepted;
            for (const Segment& s : boot.segments) ASSERT_LE(s.address + s.size, boot.image_size) << at;
            for (const Reloc& r : boot.relocs) {
                // Binding writes eight bytes at each slot, so the whole slot and not just its
                // first byte must lie in the image.
                ASSERT_LE(r.target + 8, boot.image_size) << at;
                ASSERT_LE(r.kind, 2u) << at;
                // The value of an image relocation is an offset into the image, so the import
                // count is no bound for it.
                if (r.kind != kRelocImage) {
                    ASSERT_LT(r.value, boot.import_count) << at;
                }
            }
            // Names are fixed arrays that are later read as C strings, so a zero byte must lie
            // within the array.
            for (const ImportName& name : boot.names) ASSERT_NE(std::memchr(name.data(), 0, name.size()), nullptr);
            for (uint64_t i = 0; i < boot.import_count; ++i) {
                // The offset of an import without a binding has no meaning, so it is looked at
                // only when bound() says so.
                if (boot.bound(i)) {
                    ASSERT_LT(boot.binding_offset[i], boot.image_size) << at;
                }
            }
            // The initial TLS content is taken from this range of the image, so its end must not
            // pass the image's.
            ASSERT_LE(boot.tls_address + boot.tls_filesz, boot.image_size) << at;
        }
    }
    // Flips inside import names and relocation addends of data imports are harmless.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace runtime::test
