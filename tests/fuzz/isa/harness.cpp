// An ISA-rewrite table loaded from memory, matched against an image and applied to it. The input
// is the table (its 64-byte header and the records its count announces), then the image. Unless
// bit 0 of header byte 56 (a byte the format leaves unused) is set, the header's image size and
// digest are made those of the image, so that most inputs reach the rewrite; the low four bits of
// byte 57 choose the instruction sets to rewrite (0: all).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_target.h"
#include "isa/isa.h"
#include "runtime/call_points.h"

// The emulation is built from general registers only, which clang cannot compile with libstdc++;
// the rewrite only takes its address and tells it the image, and no stub runs here. The fault
// handler is not part of the harness either.
extern "C" {
PS4_SYSV_ABI void isa_emulate(const IsaSite*, uint64_t*) {}
const IsaSite* isa_emulating(uint64_t**) { return nullptr; }
void isa_emulate_set_image(uint8_t*) {}
}
void runtime_fault_set_isa_hooks(const FaultIsaHooks*) {}

namespace {

constexpr size_t kHeaderSize = 64;

uint32_t SetOfKind(uint32_t kind) {
    if (kind == 1 || kind == 2) return kIsaSetMovbe;
    if (kind == 3) return kIsaSetLzcnt;
    if (kind >= 4 && kind <= 9) return kIsaSetBmi1;
    return kind == 10 || kind == 11 ? kIsaSetF16c : 0;
}

}  // namespace

FUZZ_HARNESS(isa) {
    std::vector<uint8_t> table(data, data + size);
    std::vector<uint8_t> image;
    bool keep_header = true;
    uint32_t mask = 0xF;
    if (size >= kHeaderSize) {
        uint32_t count;
        std::memcpy(&count, data + 48, sizeof(count));
        const size_t table_size = static_cast<size_t>(std::min<uint64_t>(size, kHeaderSize + 64ull * count));
        table.resize(table_size);
        image.assign(data + table_size, data + size);
        keep_header = (table[56] & 1) != 0;
        if ((table[57] & 0xF) != 0) mask = table[57] & 0xF;
        if (!keep_header) {
            const uint64_t image_size = image.size();
            std::memcpy(table.data() + 8, &image_size, sizeof(image_size));
            isa_sha256(image.data(), image.size(), table.data() + 16);
        }
    }
    std::FILE* file = fuzz::open_bytes(table.data(), table.size());
    if (file == nullptr) return 0;
    const std::unique_ptr<IsaTable> loaded(isa_table_read(file, table.size(), "(fuzz input)"));
    std::fclose(file);
    if (!loaded) return 0;
    if (isa_table_matches(loaded.get(), image.data(), image.size()) != 0) {
        FUZZ_CHECK(keep_header);
        return 0;
    }

    // The image area with the stubs right behind it, as the loader lays them out.
    std::vector<uint8_t> area(image.size() + isa_stub_area_size(loaded.get()));
    std::copy(image.begin(), image.end(), area.begin());
    uint8_t* stubs = area.data() + image.size();
    IsaReport report;
    isa_rewrite_apply(&report, loaded.get(), area.data(), stubs, mask);
    uint32_t selected = 0;
    for (const IsaSite& site : loaded->sites) selected += (SetOfKind(site.kind) & mask) != 0;
    FUZZ_CHECK(report.rewritten == report.jmp + report.relocated + report.int3);
    if (report.unsupported_needed != 0) {
        FUZZ_CHECK(report.rewritten == 0 && std::memcmp(area.data(), image.data(), image.size()) == 0);
        return 0;
    }
    FUZZ_CHECK(report.rewritten + report.skipped == selected);

    // Rewritten breakpoints are found again by the fault path; stubs by their addresses.
    for (size_t i = 0; i < loaded->sites.size(); ++i) {
        const IsaSite& site = loaded->sites[i];
        const uint64_t at = reinterpret_cast<uint64_t>(area.data()) + site.offset;
        uint64_t registers[17] = {}, resume = 0;
        if (site.mode == kIsaModeBreakpoint && (SetOfKind(site.kind) & mask) != 0 && area[site.offset] == 0xCC) {
            FUZZ_CHECK(isa_rewrite_trap(loaded.get(), at, registers, &resume) == 1 && resume == at + site.length);
        }
        FUZZ_CHECK(isa_rewrite_site_of_stub(loaded.get(), reinterpret_cast<uint64_t>(stubs) + 256 * i + 5) ==
                   static_cast<int64_t>(i));
    }
    return 0;
}
