// Long random sequences of maps, unmaps, reservations and protection changes over a small window,
// checked after every step against a page-by-page model: the mapping table, the host regions,
// the host protections, clamp and the bytes behind every page.

#include <cinttypes>
#include <cstdio>
#include <random>

#include "tests/test_util.h"

namespace random_sequence_test {
namespace {

using namespace guest_memory;

constexpr uint64_t W = 0x5000000000ull;  // the window
constexpr int kPages = 48;

// For a page of kind 0 or a reserved page, prot and tag stay 0 and check does not compare them.
struct PageModel {
    int kind = 0;  // 0 nothing, else the mapping kind
    int32_t prot = 0;
    uint64_t tag = 0;  // expected first 8 bytes
};

struct HostMap {
    uint64_t lo, hi;
    char perms[4];
};

std::vector<HostMap> read_host_maps() {
    std::vector<HostMap> maps;
    FILE* f = std::fopen("/proc/self/maps", "r");
    char line[512];
    while (f && std::fgets(line, sizeof line, f)) {
        // The %3c conversion stores exactly three characters and no terminator, so perms has to be
        // read by length, as host_perms does.
        HostMap m{};
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %3c", &m.lo, &m.hi, m.perms) == 3) maps.push_back(m);
    }
    if (f) std::fclose(f);
    return maps;
}

// An address outside the host maps gives "", which differs from the "---" of a page that is held
// but inaccessible. If the maps file could not be opened the list is empty, and the comparisons in
// check fail instead of passing silently.
std::string host_perms(const std::vector<HostMap>& maps, uint64_t address) {
    for (const HostMap& m : maps)
        if (m.lo <= address && address < m.hi) return std::string(m.perms, 3);
    return "";
}

const char* expected_perms(int32_t prot) {
    // The mask indexes the table with bit 0 for read, bit 1 for write and bit 2 for execute, so it
    // must stay below 8. A mask of 5 picks "r-x".
    unsigned mask = memory_host_mask(static_cast<uint32_t>(prot));
    static const char* names[] = {"---", "r--", "-w-", "rw-", "--x", "r-x", "-wx", "rwx"};
    return names[mask];
}

class RandomSequence : public MemoryTest {
protected:
    std::vector<PageModel> pages = std::vector<PageModel>(kPages);
    uint64_t direct_base = 0;  // window page i maps physical page direct_base + i * page
    uint64_t next_tag = 0x1000;
    // The last tag written to each physical page. It outlives the mapping: unmapping or replacing
    // a direct page leaves its entry alone, and the next direct map of that page must show the
    // same bytes again.
    std::vector<uint64_t> direct_tags = std::vector<uint64_t>(kPages, 0);

    static uint64_t page_address(int i) { return W + static_cast<uint64_t>(i) * kPage; }

    // Reads through the backing and not the guest address, so pages whose protection denies CPU
    // reads can be compared too.
    uint64_t read_tag(int i) {
        uint64_t v = 0;
        runtime_memory_read_backing(page_address(i), &v, sizeof v);
        return v;
    }

    void write_tag(int i, uint64_t tag) { ASSERT_EQ(runtime_memory_write_backing(page_address(i), &tag, sizeof tag), 1); }

    // Freshly mapped pages: direct pages show their physical page's bytes, flexible pages zeros;
    // each then gets a new tag.
    void after_map(int first, int count, int kind, int32_t prot) {
        for (int i = first; i < first + count; ++i) {
            // If page 3 was mapped direct and got tag 0x1000, a flexible map over it must read 0,
            // and a later direct map must read 0x1000 again.
            uint64_t want = kind == kVmaDirect ? direct_tags[i] : 0;
            // A failed ASSERT leaves only this function, not the test; the HasFailure test in the
            // main loop ends the run.
            ASSERT_EQ(read_tag(i), want) << "page " << i << " right after its map";
            pages[i] = {kind, prot, next_tag};
            write_tag(i, next_tag);
            if (kind == kVmaDirect) direct_tags[i] = next_tag;
            ++next_tag;
        }
    }

    // Compares the whole window, not just the pages of the last operation, so a change that spills
    // over onto neighbouring pages is caught as well.
    void check(int step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Host regions: a sorted, gap-free cover of the guest range.
        const RecordTable<HostRegion>& regions = memory_state.regions;
        // An empty table would make count - 1 wrap around in the index below, so this has to stop
        // the function first.
        ASSERT_GT(regions.count, 0u);
        ASSERT_EQ(regions.data[0].start, kGuestRangeStart);
        ASSERT_EQ(regions.data[regions.count - 1].end, kGuestRangeEnd);
        for (size_t k = 0; k + 1 < regions.count; ++k) ASSERT_EQ(regions.data[k].end, regions.data[k + 1].start);
        // Mappings: sorted and disjoint.
        for (size_t k = 0; k + 1 < memory_state.vmas.count; ++k)
            ASSERT_LE(memory_state.vmas.data[k].end, memory_state.vmas.data[k + 1].start);

        // Read once per step, after the operation, so that all pages are judged against one
        // snapshot.
        std::vector<HostMap> maps = read_host_maps();
        for (int i = 0; i < kPages; ++i) {
            const PageModel& m = pages[i];
            uint64_t at = page_address(i);
            VirtualQueryInfo info{};
            int32_t q = virtual_query(reinterpret_cast<void*>(at), 0, &info, sizeof info);
            if (m.kind == 0) {
                EXPECT_EQ(q, kErrAccess) << "page " << i;
                // An unmapped page must fall back to the inaccessible host reservation; "" here
                // would mean a hole that an unrelated host mapping could take.
                EXPECT_EQ(host_perms(maps, at), "---") << "page " << i;
                EXPECT_EQ(runtime_memory_clamp(at, 1), 0u) << "page " << i;
                continue;
            }
            ASSERT_EQ(q, kOk) << "page " << i;
            unsigned want_flags = m.kind == kVmaReserved ? 0u : m.kind == kVmaDirect ? 0x12u : 0x11u;
            EXPECT_EQ(info.flags, want_flags) << "page " << i;
            // The gap-free cover asserted above guarantees that this scan stops at the region
            // holding the page, so the index used next is in range.
            size_t region = 0;
            while (region < regions.count && regions.data[region].end <= at) ++region;
            EXPECT_EQ(regions.data[region].mapped, m.kind != kVmaReserved) << "page " << i;
            if (m.kind == kVmaReserved) {
                EXPECT_EQ(host_perms(maps, at), "---") << "page " << i;
                EXPECT_EQ(runtime_memory_clamp(at, 1), 0u) << "page " << i;
                continue;
            }
            EXPECT_EQ(info.protection, m.prot) << "page " << i;
            EXPECT_EQ(host_perms(maps, at), expected_perms(m.prot)) << "page " << i;
            // Uses an address inside the page, not at its start. The clamp must accept it whatever
            // the protection is, including a protection of 0.
            EXPECT_EQ(runtime_memory_clamp(at + 100, 1), 1u) << "page " << i;
            if (m.kind == kVmaDirect) {
                // The reported mapping may begin before this page, so the distance from its start
                // is added. For a mapping starting at window page 4, page 6 expects the offset of
                // page 4 plus two pages.
                EXPECT_EQ(info.offset + (at - info.start), direct_base + static_cast<uint64_t>(i) * kPage) << "page " << i;
            }
            EXPECT_EQ(read_tag(i), m.tag) << "page " << i;
            // Without the CPU read right this access would fault. Where it is allowed, it shows
            // that the guest address and the backing reach the same bytes.
            if (m.prot & kProtCpuRead) {
                EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(at), m.tag) << "page " << i << " through the guest address";
            }
        }
    }
};

TEST_F(RandomSequence, TheModelAgreesPageByPage) {
    // One block backs the whole window, so window page i gets the same physical page at every
    // direct map, which direct_tags relies on.
    direct_base = alloc_direct(kPages * kPage);
    // The fixed seed repeats the same sequence in each run, so a reported step number can be
    // reached again. Each step takes four draws in separate statements; adding or moving one
    // changes all later steps.
    std::mt19937 random(20261214);
    const int32_t prots[] = {0, kProtCpuRead, kRW, kProtCpuRead | kProtCpuExec, 0x07, kProtGpuRead, kProtGpuWrite | kProtCpuRead};
    for (int step = 0; step < 400; ++step) {
        int first = static_cast<int>(random() % kPages);
        // The limit keeps the range inside the window: with first = 45 the count is 1 to 3, so the
        // last page touched is at most 47.
        int count = 1 + static_cast<int>(random() % std::min(8, kPages - first));
        uint64_t at = page_address(first), size = static_cast<uint64_t>(count) * kPage;
        int32_t prot = prots[random() % (sizeof prots / sizeof prots[0])];
        // Taken from the model before the call, because these flags decide which result cases 2, 3
        // and 5 must return.
        bool any_mapped = false, any_used = false, all_mapped = true;
        for (int i = first; i < first + count; ++i) {
            any_mapped |= pages[i].kind == kVmaDirect || pages[i].kind == kVmaFlexible;
            any_used |= pages[i].kind != 0;
            all_mapped &= pages[i].kind == kVmaDirect || pages[i].kind == kVmaFlexible;
        }
        void* address = reinterpret_cast<void*>(at);
        switch (random() % 6) {
        case 0: {  // direct, replacing whatever is there
            int64_t phys = static_cast<int64_t>(direct_base + static_cast<uint64_t>(first) * kPage);
            ASSERT_EQ(direct_map(&address, size, prot, kMapFixed, phys, 0), kOk);
            after_map(first, count, kVmaDirect, prot);
            break;
        }
        case 1:  // flexible, replacing whatever is there
            ASSERT_EQ(map_flexible(&address, size, prot, kMapFixed), kOk);
            after_map(first, count, kVmaFlexible, prot);
            break;
        case 2: {  // flexible over reservations and gaps only
            int32_t r = map_flexible(&address, size, prot, kMapFixed | kMapNoOverwrite);
            // One mapped page in the range refuses the whole call, and the model then stays as it
            // was, so check also proves that nothing was partly mapped.
            ASSERT_EQ(r, any_mapped ? kErrNoMemory : kOk);
            if (r == kOk) after_map(first, count, kVmaFlexible, prot);
            break;
        }
        case 3: {
            int32_t r = reserve_range(&address, size, kMapFixed, 0);
            // Stricter than case 2: an existing reservation in the range is enough to refuse a new
            // one.
            ASSERT_EQ(r, any_used ? kErrNoMemory : kOk);
            if (r == kOk)
                for (int i = first; i < first + count; ++i) pages[i] = {kVmaReserved, 0, 0};
            break;
        }
        case 4:
            // Unmapping must succeed for any mix of direct, flexible, reserved and empty pages,
            // even when the range holds nothing at all.
            ASSERT_EQ(direct_unmap(address, size), kOk);
            for (int i = first; i < first + count; ++i) pages[i] = {};
            break;
        case 5: {
            int32_t r = kernel_mprotect(address, size, prot);
            // A single empty or reserved page fails the whole range, and no page may change its
            // protection then. On success only prot changes; the tags must survive.
            ASSERT_EQ(r, all_mapped ? kOk : kErrInvalid);
            if (r == kOk)
                for (int i = first; i < first + count; ++i) pages[i].prot = prot;
            break;
        }
        }
        check(step);
        // After a mismatch the model and the real state have parted, so further steps would only
        // report follow-on errors.
        if (HasFailure()) return;
    }
}

}  // namespace
} // namespace random_sequence_test
