// The barrier tracker on the register-and-query mix of a draw-heavy frame: page-widened reads
// of vertex and constant data, disjoint writes of render targets and storage, and the bounding
// ranges of multi-region copies, with a flush (Clear) every few hundred operations. The same
// operations run against a plain model, an ordered map of merged intervals per buffer and kind.
// Prints nanoseconds per operation for both and their ratio.
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

namespace {

using Vulkan::Access;
using Vulkan::AddressRange;

struct Op {
    AddressRange range;
    Access kind;
    bool insert;
    bool flush;
};

std::vector<Op> MakeFrame(std::size_t count) {
    std::mt19937_64 rng{42};
    // Buffer objects live on the heap, 0x100 bytes apart.
    std::vector<u64> buffers;
    for (u64 i = 0; i < 48; ++i) {
        buffers.push_back(0x5566000000 + i * 0x100);
    }
    std::vector<Op> ops;
    ops.reserve(count);
    u64 write_cursor = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const u64 buffer = buffers[rng() % buffers.size()];
        const u32 kind = static_cast<u32>(rng() % 10);
        Op op{};
        if (kind < 5) {
            // Reads of a few hot pages, widened to whole pages as the copy layer does.
            const u64 page = rng() % 64;
            op.range = {buffer, page * 4096, page * 4096 + 4095};
            op.kind = Access::Read;
        } else if (kind < 8) {
            // Disjoint writes.
            op.range = {buffer, write_cursor, write_cursor + 255};
            write_cursor += 512;
            op.kind = Access::Write;
        } else {
            // The bounding range of a multi-region copy.
            const u64 start = (rng() % 1024) * 256;
            op.range = {buffer, start, start + (rng() % 64 + 1) * 4096 - 1};
            op.kind = rng() % 2 ? Access::Read : Access::Write;
        }
        op.insert = rng() % 3 != 0;
        op.flush = i % 400 == 399;
        ops.push_back(op);
    }
    return ops;
}

class Model {
public:
    void Insert(const AddressRange& r, Access kind) {
        auto& map = maps[{r.resource, kind == Access::Write}];
        u64 start = r.range_start, end = r.range_end;
        auto it = map.upper_bound(end);
        while (it != map.begin()) {
            auto prev = std::prev(it);
            if (prev->second < start) {
                break;
            }
            start = std::min(start, prev->first);
            end = std::max(end, prev->second);
            it = map.erase(prev);
        }
        map[start] = end;
    }
    bool Find(const AddressRange& r, Access kind) const {
        const auto found = maps.find({r.resource, kind == Access::Write});
        if (found == maps.end()) {
            return false;
        }
        auto it = found->second.upper_bound(r.range_end);
        return it != found->second.begin() && std::prev(it)->second >= r.range_start;
    }
    void Clear() {
        maps.clear();
    }

private:
    std::map<std::pair<u64, bool>, std::map<u64, u64>> maps;
};

template <typename Insert, typename Find, typename Clear>
double Run(const std::vector<Op>& ops, int rounds, Insert&& insert, Find&& find, Clear&& clear,
           u64& hits) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (const Op& op : ops) {
            if (op.insert) {
                insert(op.range, op.kind);
            } else {
                hits += find(op.range, op.kind) ? 1 : 0;
            }
            if (op.flush) {
                clear();
            }
        }
        clear();
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
    return ns.count() / (static_cast<double>(ops.size()) * rounds);
}

} // namespace

int main() {
    const std::vector<Op> ops = MakeFrame(200'000);
    constexpr int rounds = 10;
    Vulkan::BarrierTracker tracker;
    Model model;
    u64 tracker_hits = 0;
    u64 model_hits = 0;
    const double tracker_ns = Run(
        ops, rounds, [&](const AddressRange& r, Access k) { tracker.InsertRange(r, k); },
        [&](const AddressRange& r, Access k) { return tracker.FindRange(r, k); },
        [&] { tracker.Clear(); }, tracker_hits);
    const double model_ns = Run(
        ops, rounds, [&](const AddressRange& r, Access k) { model.Insert(r, k); },
        [&](const AddressRange& r, Access k) { return model.Find(r, k); }, [&] { model.Clear(); },
        model_hits);
    std::printf("barrier tracker: %.1f ns/op\n", tracker_ns);
    std::printf("ordered-map model: %.1f ns/op\n", model_ns);
    std::printf("ratio (model / tracker): %.2f\n", model_ns / tracker_ns);
    if (tracker_hits != model_hits) {
        std::printf("MISMATCH: tracker found %llu hazards, the model %llu\n",
                    static_cast<unsigned long long>(tracker_hits),
                    static_cast<unsigned long long>(model_hits));
        return 1;
    }
    return 0;
}
