/*
 * Edits the loaded guest image in place, in two independent ways: by applying a patch file and by
 * rewriting the displacement of thread-control-block loads. The extern "C" entry points supply
 * `runtime::image` to functions that take an explicit image address. `check_patch_file` opens the
 * file only to see that it can be opened; `apply_patches` opens it again and hands the stream to
 * `ApplyFile`, whose message, if there is one, ends the run.
 */
#include "patch/patch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/boot_file.h"
#include "runtime/exit.h"
#include "runtime/runtime_state.h"
#include "thread/thread.h"
#include "user_files.h"

namespace {

using runtime::Segment;

// The last four bytes are the instruction's 32-bit displacement. They are part of the pattern, so
// a gs load with a displacement other than zero does not match.
constexpr uint8_t kTcbLoad[9] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};  // mov rax, gs:[0]

}  // namespace

namespace patch {

// The patch file opened without waiting, and only as a regular file (a named pipe there would hold
// the start for good), or the end of the run with the line that names what stands there.
UserFiles::File Open(const char* path) {
    UserFiles::File opened;
    if (const std::error_code error = UserFiles::OpenNamedRegular(path, &opened)) {
        const std::string line = "invalid patch file " + std::string(path) + ": " + UserFiles::NamedProblem(path, error);
        fail(line.c_str());
    }
    return opened;
}

void Apply(const char* path, uint8_t* image, const void* segments, uint64_t segment_count, const void* relocs,
           uint64_t reloc_count) {
    FILE* file = UserFiles::Stream(Open(path), "rb");
    Applied applied;
    const char* error = ApplyFile(file, image, segments, segment_count, relocs, reloc_count, &applied);
    // The stream is closed before the error is looked at, because `fail` ends the run. A null
    // stream still goes through `ApplyFile`, which answers it with "invalid patch file".
    if (file != nullptr) fclose(file);
    if (error != nullptr) fail(error);
    printf("Patches: %llu writes, %llu bytes applied, %llu pointers rebased\n",
           static_cast<unsigned long long>(applied.writes), static_cast<unsigned long long>(applied.bytes),
           static_cast<unsigned long long>(applied.rebased));
}

uint64_t RedirectTcbLoads(uint8_t* image, const void* segment_table, uint64_t segment_count, uint32_t slot_offset) {
    const auto* segments = static_cast<const Segment*>(segment_table);
    uint64_t redirected = 0;
    for (uint64_t i = 0; i < segment_count; ++i) {
        const Segment& s = segments[i];
        if (!(s.flags & runtime::kSegExecute) || s.size < sizeof(kTcbLoad)) continue;
        uint8_t* code = image + s.address;
        // The bound keeps the nine-byte comparison inside the segment, so a load that runs over
        // the segment's end is left as it is.
        for (uint64_t at = 0; at + sizeof(kTcbLoad) <= s.size;) {
            if (memcmp(code + at, kTcbLoad, sizeof(kTcbLoad)) == 0) {
                // Five bytes of prefixes, opcode and addressing form come before the displacement:
                // a load at 0x10 has its displacement at 0x15 to 0x18.
                memcpy(code + at + 5, &slot_offset, sizeof(slot_offset));
                ++redirected;
                at += sizeof(kTcbLoad);
            } else {
                ++at;
            }
        }
    }
    return redirected;
}

}  // namespace patch

extern "C" void check_patch_file(const char* path) { (void)patch::Open(path); }

extern "C" void apply_patches(const char* path, const runtime::Segment* segments, uint64_t segment_count,
                              const runtime::Reloc* relocs, uint64_t reloc_count) {
    patch::Apply(path, runtime::image, segments, segment_count, relocs, reloc_count);
}

extern "C" uint64_t patch_tcb_loads(const runtime::Segment* segments, uint64_t segment_count) {
    return patch::RedirectTcbLoads(runtime::image, segments, segment_count, runtime_thread_tcb_offset());
}
