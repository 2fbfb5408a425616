// Guest-memory writes queued in the draw pipe and not yet performed (fence writes, ring
// bindings): each is performed once the pipe's consumer reaches the producer position at which
// it was queued. Command processor's thread only.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class PendingWrites {
public:
    struct Entry {
        VAddr begin;
        VAddr end; // exclusive
        u64 position;
    };
    // The position of a write noted while its packet is being built: never reached until
    // Settle gives it the position after the packet.
    static constexpr u64 Unposted = ~u64{0};

    // [address, address + size) queued at `position`: joins the first entry it overlaps or
    // touches (which takes the new position), else becomes a new entry.
    void Note(VAddr address, u64 size, u64 position) {
        const VAddr end = address + size;
        const auto touching = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.end >= address && e.begin <= end;
        });
        if (touching != entries.end()) {
            touching->begin = std::min(touching->begin, address);
            touching->end = std::max(touching->end, end);
            touching->position = position;
        } else {
            entries.push_back({address, end, position});
        }
        min = std::min(min, address);
        max = std::max(max, end);
    }

    // Whether a queued write not yet reached (`reached` (position) false) overlaps the range.
    // Most queries end at the bounds; every 64th query that gets past them drops the entries
    // already reached.
    template <typename Reached>
    bool Overlaps(VAddr address, u64 size, Reached&& reached) {
        if (entries.empty() || address >= max || address + size <= min) {
            return false;
        }
        if (++checks % 64 == 0) {
            DropReached(reached);
        }
        const VAddr end = address + size;
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.begin < end && address < e.end && !reached(e.position);
        });
    }

    // The writes noted Unposted belong to the packet just published, which ends at `position`.
    void Settle(u64 position) {
        for (Entry& e : entries) {
            if (e.position == Unposted) {
                e.position = position;
            }
        }
    }

    // Whether any queued write is not reached yet; drops the entries already reached.
    template <typename Reached>
    bool Any(Reached&& reached) {
        if (entries.empty()) {
            return false;
        }
        DropReached(reached);
        return !entries.empty();
    }

    std::span<const Entry> Entries() const {
        return entries;
    }

private:
    template <typename Reached>
    void DropReached(Reached&& reached) {
        std::erase_if(entries, [&](const Entry& e) { return reached(e.position); });
        min = ~VAddr{0};
        max = 0;
        for (const Entry& e : entries) {
            min = std::min(min, e.begin);
            max = std::max(max, e.end);
        }
    }

    std::vector<Entry> entries;
    VAddr min = ~VAddr{0};
    VAddr max = 0;
    u32 checks = 0;
};

} // namespace Vulkan
