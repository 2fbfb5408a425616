// A set of disjoint half-open byte ranges: adjacent or overlapping ranges merge on Add, Subtract
// splits.
#pragma once

#include "video_core/buffer_cache/interval_list.h"

namespace VideoCore {

class RangeSet {
public:
    void Add(VAddr address, u64 size) {
        if (size != 0) {
            list.Add({address, End(address, size)});
        }
    }
    void Subtract(VAddr address, u64 size) {
        if (size != 0) {
            list.Splice(address, End(address, size));
        }
    }
    void Clear() {
        list.Clear();
    }
    bool Empty() const {
        return list.Empty();
    }
    // The number of disjoint ranges.
    size_t Size() const {
        return list.Size();
    }
    // Whether every byte of the range is in the set.
    bool Contains(VAddr address, u64 size) const {
        return list.Contains(address, End(address, size));
    }
    // Whether some byte of the range is in the set.
    bool Intersects(VAddr address, u64 size) const {
        return list.Overlaps(address, End(address, size));
    }
    // f (start, end) for the part of every range inside [address, address + size).
    template <typename F>
    void ForEachInRange(VAddr address, u64 size, F&& f) const {
        list.ForEachInRange(address, End(address, size),
                            [&](const Interval& interval) { f(interval.start, interval.end); });
    }
    // f (start, end) for every part of [address, address + size) outside the set.
    template <typename F>
    void ForEachNotInRange(VAddr address, u64 size, F&& f) const {
        list.ForEachGap(address, End(address, size), f);
    }
    // f (start, end) for every range, lowest first.
    template <typename F>
    void ForEach(F&& f) const {
        for (const Interval& interval : list) {
            f(interval.start, interval.end);
        }
    }

private:
    // Ranges that would wrap end at the top of the address space.
    static u64 End(VAddr address, u64 size) {
        const u64 end = address + size;
        return end < address ? ~u64{0} : end;
    }

    IntervalList<Interval> list;
};

} // namespace VideoCore
