// A sorted list of disjoint half-open intervals. Adding an interval replaces the parts of the
// intervals it overlaps (their remainders are kept through SubRange) and merges neighbours that
// CanMergeWith allows.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "common/types.h"

namespace VideoCore {

// The plain interval: merges with the one that starts where it ends.
struct Interval {
    u64 start;
    u64 end;

    bool CanMergeWith(const Interval& next) const {
        return end == next.start;
    }
    Interval SubRange(u64 sub_start, u64 sub_end) const {
        return {sub_start, sub_end};
    }
    bool operator==(const Interval&) const = default;
};

// T has `start`, `end` (u64, end exclusive), `CanMergeWith` (const T& next) and `SubRange`
// (start, end), the part of a T between two addresses inside it.
template <typename T>
class IntervalList {
public:
    using Iterator = typename std::vector<T>::iterator;
    using ConstIterator = typename std::vector<T>::const_iterator;

    Iterator begin() {
        return intervals.begin();
    }
    Iterator end() {
        return intervals.end();
    }
    ConstIterator begin() const {
        return intervals.begin();
    }
    ConstIterator end() const {
        return intervals.end();
    }
    void Clear() {
        intervals.clear();
    }
    bool Empty() const {
        return intervals.empty();
    }
    size_t Size() const {
        return intervals.size();
    }
    void Reserve(size_t count) {
        intervals.reserve(count);
    }
    const T& operator[](size_t i) const {
        return intervals[i];
    }

    // Puts value in; the parts of existing intervals it covers give way to it. An empty value
    // (start >= end) changes nothing.
    void Add(const T& value) {
        if (value.start >= value.end) {
            return;
        }
        auto position = FirstEndingAfter(value.start);
        // Intervals that merely touch value.end are part of the replaced run.
        auto last = std::find_if(position, intervals.end(),
                                 [&](const T& item) { return item.start > value.end; });
        size_t first_index = static_cast<size_t>(position - intervals.begin());
        size_t inserted = 0;
        if (position == last) {
            intervals.insert(position, value);
            inserted = 1;
        } else {
            T replacement[3] = {value, value, value};
            size_t count = 0;
            const T& head = *position;
            const T& tail = *(last - 1);
            if (head.start < value.start) {
                replacement[count++] = head.SubRange(head.start, value.start);
            }
            replacement[count++] = value;
            if (tail.end > value.end) {
                replacement[count++] = tail.SubRange(value.end, tail.end);
            }
            const auto replaced = static_cast<size_t>(last - position);
            if (replaced >= count) {
                std::copy(replacement, replacement + count, position);
                intervals.erase(position + static_cast<std::ptrdiff_t>(count), last);
            } else {
                std::copy(replacement, replacement + replaced, position);
                intervals.insert(last, replacement + replaced, replacement + count);
            }
            inserted = count;
        }
        const size_t from = first_index == 0 ? 0 : first_index - 1;
        CoalesceRange(from, std::min(intervals.size(), first_index + inserted + 1));
    }

    // Removes [start, end): intervals it covers go, the remainders of cut ones stay.
    void Splice(u64 start, u64 end) {
        if (start >= end) {
            return;
        }
        auto position = FirstEndingAfter(start);
        auto last = std::find_if(position, intervals.end(),
                                 [&](const T& item) { return item.start >= end; });
        if (position == last) {
            return;
        }
        T keep[2] = {*position, *position};
        size_t count = 0;
        const T& head = *position;
        const T& tail = *(last - 1);
        if (head.start < start) {
            keep[count++] = head.SubRange(head.start, start);
        }
        if (tail.end > end) {
            keep[count++] = tail.SubRange(end, tail.end);
        }
        const auto removed = static_cast<size_t>(last - position);
        if (removed >= count) {
            std::copy(keep, keep + count, position);
            intervals.erase(position + static_cast<std::ptrdiff_t>(count), last);
        } else {
            std::copy(keep, keep + removed, position);
            intervals.insert(last, keep + removed, keep + count);
        }
    }

    // Merges every neighbour pair that CanMergeWith allows.
    void Coalesce() {
        CoalesceRange(0, intervals.size());
    }

    // The interval that holds address, or end().
    ConstIterator Find(u64 address) const {
        auto it = FirstEndingAfter(address);
        if (it != intervals.end() && it->start <= address) {
            return it;
        }
        return intervals.end();
    }
    bool Contains(u64 address) const {
        return Find(address) != intervals.end();
    }
    // Whether [start, end) is wholly covered (by one or several adjacent intervals).
    bool Contains(u64 start, u64 end) const {
        if (start >= end) {
            return true;
        }
        bool covered = true;
        ForEachGap(start, end, [&](u64, u64) { covered = false; });
        return covered;
    }
    bool Overlaps(u64 start, u64 end) const {
        if (start >= end) {
            return false;
        }
        auto it = FirstEndingAfter(start);
        return it != intervals.end() && it->start < end;
    }
    // The run of intervals that overlap [start, end).
    std::pair<ConstIterator, ConstIterator> OverlapRun(u64 start, u64 end) const {
        auto first = FirstEndingAfter(start);
        auto last = first;
        while (last != intervals.end() && last->start < end && start < end) {
            ++last;
        }
        return {first, last};
    }

    // Calls f (T) with the part of every interval inside [start, end), lowest first.
    template <typename F>
    void ForEachInRange(u64 start, u64 end, F&& f) const {
        const auto [first, last] = OverlapRun(start, end);
        for (auto it = first; it != last; ++it) {
            f(it->SubRange(std::max(it->start, start), std::min(it->end, end)));
        }
    }
    // Calls f (gap start, gap end) for every part of [start, end) no interval covers.
    template <typename F>
    void ForEachGap(u64 start, u64 end, F&& f) const {
        u64 cursor = start;
        const auto [first, last] = OverlapRun(start, end);
        for (auto it = first; it != last; ++it) {
            if (it->start > cursor) {
                f(cursor, it->start);
            }
            cursor = std::max(cursor, it->end);
        }
        if (cursor < end) {
            f(cursor, end);
        }
    }

private:
    Iterator FirstEndingAfter(u64 address) {
        return std::partition_point(intervals.begin(), intervals.end(),
                                    [&](const T& item) { return item.end <= address; });
    }
    ConstIterator FirstEndingAfter(u64 address) const {
        return std::partition_point(intervals.begin(), intervals.end(),
                                    [&](const T& item) { return item.end <= address; });
    }
    void CoalesceRange(size_t from, size_t to) {
        size_t i = from;
        while (i + 1 < to && i + 1 < intervals.size()) {
            T& left = intervals[i];
            const T& right = intervals[i + 1];
            if (left.CanMergeWith(right)) {
                const u64 right_end = right.end;
                left.end = right_end;
                intervals.erase(intervals.begin() + static_cast<std::ptrdiff_t>(i + 1));
                --to;
            } else {
                ++i;
            }
        }
    }

    std::vector<T> intervals;
};

} // namespace VideoCore
