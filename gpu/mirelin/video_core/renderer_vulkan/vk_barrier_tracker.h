// Which byte ranges of which buffers GPU work has read or written since the copy layer last
// recorded a barrier: disjoint ranges per buffer and access kind, kept in 64 red-black trees
// with fixed root slots that share one pool of nodes.
#pragma once

#include <optional>
#include <vector>

#include "common/types.h"

namespace Vulkan {

enum class Access : u32 {
    None = 0,
    Read = 1,
    Write = 2,
};

struct AddressRange {
    // The identity of the buffer (the copy layer passes the buffer object's address).
    u64 resource = 0;
    u64 range_start = 0;
    // Inclusive.
    u64 range_end = 0;

    // The range of `size` bytes at `offset`; none for an empty range. An end past 2^64 - 1
    // saturates there, so a range is never inverted.
    static std::optional<AddressRange> FromSize(u64 resource, u64 offset, u64 size) {
        if (size == 0) {
            return std::nullopt;
        }
        const u64 last = size - 1;
        const u64 end = offset > ~u64{0} - last ? ~u64{0} : offset + last;
        return AddressRange{resource, offset, end};
    }

    bool Contains(const AddressRange& other) const {
        return resource == other.resource && range_start <= other.range_start &&
               range_end >= other.range_end;
    }
    bool Overlaps(const AddressRange& other) const {
        return resource == other.resource && range_end >= other.range_start &&
               other.range_end >= range_start;
    }
    bool operator<(const AddressRange& other) const {
        return resource != other.resource ? resource < other.resource
                                          : range_start < other.range_start;
    }
    bool operator==(const AddressRange&) const = default;
};

struct BarrierTreeNode {
    static constexpr u64 NodeIndexMask = 0x1FFFFF;

    u64 header = 0;
    AddressRange address_range{};

    bool IsRed() const {
        return (header & 1) != 0;
    }
    void SetRed(bool red) {
        header = (header & ~u64{1}) | (red ? 1 : 0);
    }
    u32 Child(u32 side) const {
        return static_cast<u32>((header >> ChildShift(side)) & NodeIndexMask);
    }
    void SetChild(u32 side, u32 index) {
        Set(ChildShift(side), index);
    }
    u32 Parent() const {
        return static_cast<u32>((header >> 43) & NodeIndexMask);
    }
    void SetParent(u32 index) {
        Set(43, index);
    }

private:
    static constexpr u32 ChildShift(u32 side) {
        return side == 0 ? 1 : 22;
    }
    void Set(u32 shift, u32 index) {
        header = (header & ~(NodeIndexMask << shift)) | (u64{index} << shift);
    }
};

class BarrierTracker {
public:
    static constexpr u32 HashTableSize = 32;
    // The most nodes the 21-bit indices can address besides the null node.
    static constexpr u32 MaxNodes = static_cast<u32>(BarrierTreeNode::NodeIndexMask);

    // `max_nodes` lowers the node limit (for tests); it is at least the 64 root slots.
    explicit BarrierTracker(u32 max_nodes = MaxNodes);

    BarrierTracker(const BarrierTracker&) = delete;
    BarrierTracker& operator=(const BarrierTracker&) = delete;

    // Whether a registered range of the same resource and kind overlaps `range`. A saturated
    // tracker answers true: a surplus barrier, never a missed one.
    bool FindRange(const AddressRange& range, Access access_type) const;
    // Registers the range under the kind; overlapping ranges are merged.
    void InsertRange(const AddressRange& range, Access access_type);
    // Forgets every range.
    void Clear();

    // Set once the node pool would pass its limit; cleared by Clear.
    bool IsSaturated() const {
        return saturated;
    }
    // Nodes in the pool, the null node and the root slots included.
    std::size_t PoolSize() const {
        return nodes.size();
    }
    // Checks the search order, the parent links and the disjointness of every tree.
    bool CheckInvariants() const;

    static u32 ComputeRootIndex(const AddressRange& range, Access access);

private:
    u32 FindNode(const AddressRange& range, u32 root_index) const;
    u32 InsertNode(const AddressRange& range, u32 root_index);
    void RemoveNode(u32 node_index, u32 root_index);
    void RebalancePostInsert(u32 node_index, u32 root_index);
    void RotateLeft(u32 node_index, u32 root_index);
    void RotateRight(u32 node_index, u32 root_index);
    u32 AllocateNode();
    void FreeNode(u32 node);
    bool CheckSubtree(u32 node, u32 parent, std::vector<AddressRange>& order) const;

    static bool Smaller(const AddressRange& node, const AddressRange& range) {
        return node.resource != range.resource ? node.resource < range.resource
                                               : node.range_start < range.range_start;
    }
    static u64 RootBit(u32 root_index) {
        return u64{1} << (root_index - 1);
    }

    u64 root_mask_valid = 0;
    u64 root_mask_subtree = 0;
    std::vector<BarrierTreeNode> nodes;
    std::vector<u32> free;
    u32 max_nodes;
    bool saturated = false;
};

} // namespace Vulkan
