/*
 * Records address ranges and answers whether a given range overlaps one recorded earlier for the
 * same kind of access. A hash of the resource picks a fixed root slot, and each root heads a
 * binary search tree whose nodes live in one shared array and link by index, 0 meaning none.
 * Inserting a range that overlaps stored ones merges them, so the ranges of a resource stay
 * disjoint in a tree. Root indices never change, so rotations and removals move contents between
 * slots. Clear drops the trees cheaply, and AllocateNode recovers their nodes bit by bit.
 */
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

#include <algorithm>
#include <bit>

#include "common/assert.h"

namespace Vulkan {

namespace {
// Each hash bucket has two trees: writes use the upper half of the roots, other accesses the lower
// half.
constexpr u32 NumRoots = 2 * BarrierTracker::HashTableSize;
} // namespace

// The limit is raised to at least NumRoots so that the loop below gets all its nodes. The first
// element only occupies index 0; the loop then hands out 1 to NumRoots in order, which become the
// roots.
BarrierTracker::BarrierTracker(u32 max_nodes_) : max_nodes{std::max(max_nodes_, NumRoots)} {
    nodes.reserve(NumRoots + 1);
    nodes.emplace_back();
    for (u32 i = 0; i < NumRoots; ++i) {
        AllocateNode();
    }
}

u32 BarrierTracker::ComputeRootIndex(const AddressRange& range, Access access) {
    const u32 h = static_cast<u32>(range.resource) * 0x16EBFu;
    // Masking with HashTableSize - 1 needs a power of two. Different resources can land in the
    // same bucket and share a tree.
    const u32 bucket = (h ^ (h >> 16)) & (HashTableSize - 1);
    return access == Access::Write ? bucket + 1 + HashTableSize : bucket + 1;
}

bool BarrierTracker::FindRange(const AddressRange& range, Access access_type) const {
    if (saturated) {
        return true;
    }
    return FindNode(range, ComputeRootIndex(range, access_type)) != 0;
}

u32 BarrierTracker::FindNode(const AddressRange& range, u32 root_index) const {
    // The mask decides whether a root is in use. After Clear its slot still holds an old address
    // range, which must not be matched.
    if (root_index == 0 || (root_mask_valid & RootBit(root_index)) == 0) {
        return 0;
    }
    u32 node = root_index;
    while (node != 0) {
        const BarrierTreeNode& current = nodes[node];
        if (current.address_range.Overlaps(range)) {
            return node;
        }
        // Child 1 leads to larger ranges, child 0 to smaller ones. The search returns the first
        // overlap on its path, which need not be the lowest one.
        node = current.Child(Smaller(current.address_range, range) ? 1 : 0);
    }
    return 0;
}

// Returns the node that already overlaps the range, leaving the tree unchanged, or 0 when there
// was none. In that case the range was stored, unless the tracker ran out of nodes.
u32 BarrierTracker::InsertNode(const AddressRange& range, u32 root_index) {
    const u64 bit = RootBit(root_index);
    if ((root_mask_valid & bit) == 0) {
        root_mask_valid |= bit;
        // Drops links and colour left from an earlier use of the slot; the root starts black and
        // without children.
        nodes[root_index].header = 0;
        nodes[root_index].address_range = range;
        return 0;
    }
    u32 node = root_index;
    u32 last = 0;
    u32 side = 0;
    while (node != 0) {
        const BarrierTreeNode& current = nodes[node];
        if (current.address_range.Overlaps(range)) {
            return node;
        }
        side = Smaller(current.address_range, range) ? 1 : 0;
        last = node;
        node = current.Child(side);
    }
    const u32 fresh = AllocateNode();
    if (fresh == 0) {
        // No index left: remember nothing more and answer every query with a hazard.
        saturated = true;
        return 0;
    }
    nodes[last].SetChild(side, fresh);
    // This reference is taken only after AllocateNode, which may grow the array and move its
    // elements.
    BarrierTreeNode& inserted = nodes[fresh];
    inserted.SetParent(last);
    inserted.SetRed(true);
    inserted.address_range = range;
    // A node directly below the root has a black parent and needs no repair. A red root marks a
    // tree that a removal left unbalanced, where the red-black rules no longer hold, so it is not
    // rebalanced.
    if (last != root_index && !nodes[root_index].IsRed()) {
        RebalancePostInsert(fresh, root_index);
    }
    root_mask_subtree |= bit;
    return 0;
}

void BarrierTracker::InsertRange(const AddressRange& range, Access access_type) {
    ASSERT_MSG(range.range_start <= range.range_end, "Inverted barrier range [{:#x}, {:#x}]",
               range.range_start, range.range_end);
    if (saturated) {
        return;
    }
    const u32 root = ComputeRootIndex(range, access_type);
    u32 node = InsertNode(range, root);
    if (node == 0) {
        return;
    }
    const AddressRange found = nodes[node].address_range;
    if (found.Contains(range)) {
        return;
    }
    // Looks for a second overlap in the parts of the new range outside the found one. With [10,
    // 20] stored and [5, 30] inserted, it searches [5, 9] and then [21, 30]. The comparisons
    // before each step keep the - 1 and + 1 from wrapping.
    u32 other = 0;
    if (range.range_start < found.range_start) {
        other = FindNode({range.resource, range.range_start, found.range_start - 1}, root);
    }
    if (other == 0 && range.range_end > found.range_end) {
        other = FindNode({range.resource, found.range_end + 1, range.range_end}, root);
    }
    if (other == 0) {
        // Nothing else lies between: widening in place keeps the search order.
        AddressRange& widened = nodes[node].address_range;
        widened.range_start = std::min(widened.range_start, range.range_start);
        widened.range_end = std::max(widened.range_end, range.range_end);
        return;
    }
    // Several stored ranges are touched, so they are replaced by one. With [10, 20] and [30, 40]
    // stored, inserting [15, 35] removes both and stores [10, 40]. Searching again with the
    // original range is enough, because the stored ranges do not overlap each other.
    AddressRange merged = range;
    while (node != 0) {
        const AddressRange& absorbed = nodes[node].address_range;
        merged.range_start = std::min(merged.range_start, absorbed.range_start);
        merged.range_end = std::max(merged.range_end, absorbed.range_end);
        RemoveNode(node, root);
        node = FindNode(range, root);
    }
    // This insert cannot run out of nodes: each removal above either freed an index or emptied the
    // root slot.
    InsertNode(merged, root);
}

// Removal may move another range into this slot, so node indices obtained before the call are
// stale afterwards and callers must search again.
void BarrierTracker::RemoveNode(u32 node_index, u32 root_index) {
    u32 node = node_index;
    if (nodes[node].Child(0) != 0 && nodes[node].Child(1) != 0) {
        // With two children, the next larger range takes this place and its old slot is removed
        // instead. That slot has no left child, so the rest deals with at most one child.
        u32 successor = nodes[node].Child(1);
        while (nodes[successor].Child(0) != 0) {
            successor = nodes[successor].Child(0);
        }
        nodes[node].address_range = nodes[successor].address_range;
        node = successor;
    }
    if (node != root_index && !nodes[node].IsRed()) {
        // Removal does no red-black repair: mark the tree unbalanced.
        nodes[root_index].SetRed(true);
    }
    const u32 child = nodes[node].Child(0) != 0 ? nodes[node].Child(0) : nodes[node].Child(1);
    if (child != 0) {
        // The only child's contents move up into this slot, so the parent's link stays valid and a
        // root keeps its index. The grandchildren then need their parent link changed.
        const BarrierTreeNode taken = nodes[child];
        BarrierTreeNode& slot = nodes[node];
        slot.SetChild(0, taken.Child(0));
        slot.SetChild(1, taken.Child(1));
        slot.address_range = taken.address_range;
        if (node != root_index) {
            slot.SetRed(taken.IsRed());
        }
        for (u32 side = 0; side < 2; ++side) {
            if (const u32 grandchild = taken.Child(side); grandchild != 0) {
                nodes[grandchild].SetParent(node);
            }
        }
        // Must come before FreeNode: the child's old links now belong to the slot above, and
        // AllocateNode would otherwise put those live nodes on the free list.
        nodes[child].header = 0;
        FreeNode(child);
        return;
    }
    // The last range of the tree is gone. The root slot is only marked unused and never enters the
    // free list.
    if (node == root_index) {
        root_mask_valid &= ~RootBit(root_index);
        root_mask_subtree &= ~RootBit(root_index);
        return;
    }
    const u32 parent = nodes[node].Parent();
    nodes[parent].SetChild(nodes[parent].Child(1) == node ? 1 : 0, 0);
    nodes[node].header = 0;
    FreeNode(node);
}

void BarrierTracker::RebalancePostInsert(u32 node_index, u32 root_index) {
    u32 node = node_index;
    while (node != root_index) {
        const u32 parent = nodes[node].Parent();
        if (!nodes[parent].IsRed()) {
            break;
        }
        // A red parent is never the root, which is black while the tree is balanced.
        const u32 grand = nodes[parent].Parent();
        const bool parent_is_right = nodes[grand].Child(1) == parent;
        const u32 uncle = nodes[grand].Child(parent_is_right ? 0 : 1);
        // A red uncle allows recolouring alone, but the grandparent turns red and may now clash
        // with its own parent, so the check moves up two levels.
        if (uncle != 0 && nodes[uncle].IsRed()) {
            nodes[grand].SetRed(true);
            nodes[uncle].SetRed(false);
            nodes[parent].SetRed(false);
            node = grand;
            continue;
        }
        if (parent_is_right) {
            // An inner grandchild is first turned into an outer one. The rotation swaps contents,
            // so the index in parent still names the upper node of the pair afterwards.
            if (nodes[parent].Child(0) == node) {
                RotateRight(parent, root_index);
            }
            nodes[parent].SetRed(false);
            nodes[grand].SetRed(true);
            RotateLeft(grand, root_index);
        } else {
            if (nodes[parent].Child(1) == node) {
                RotateLeft(parent, root_index);
            }
            nodes[parent].SetRed(false);
            nodes[grand].SetRed(true);
            RotateRight(grand, root_index);
        }
    }
    // Recolouring may have turned the root red. It must end black, since InsertNode takes a red
    // root for an unbalanced tree.
    nodes[root_index].SetRed(false);
}

// Both nodes keep their slots and exchange ranges, so links from above stay valid even when n is
// the root. If n holds 10 and its right child c holds 20 with 30 to its right, n ends with 20, c
// with 10 as its left child, and 30 sits right of n.
void BarrierTracker::RotateLeft(u32 n, u32 root_index) {
    const u32 c = nodes[n].Child(1);
    const BarrierTreeNode old_n = nodes[n];
    const BarrierTreeNode old_c = nodes[c];
    BarrierTreeNode& slot_n = nodes[n];
    slot_n.address_range = old_c.address_range;
    slot_n.SetChild(0, c);
    slot_n.SetChild(1, old_c.Child(1));
    slot_n.SetRed(n == root_index ? false : old_c.IsRed());
    BarrierTreeNode& slot_c = nodes[c];
    slot_c.address_range = old_n.address_range;
    slot_c.SetChild(0, old_n.Child(0));
    slot_c.SetChild(1, old_c.Child(0));
    slot_c.SetRed(old_n.IsRed());
    // Only the two outer subtrees change owner. The inner one stays below c and merely switches
    // sides, so its parent link is already right.
    if (const u32 moved = old_n.Child(0); moved != 0) {
        nodes[moved].SetParent(c);
    }
    if (const u32 moved = old_c.Child(1); moved != 0) {
        nodes[moved].SetParent(n);
    }
}

// Mirror image of RotateLeft; n must have a left child.
void BarrierTracker::RotateRight(u32 n, u32 root_index) {
    const u32 c = nodes[n].Child(0);
    const BarrierTreeNode old_n = nodes[n];
    const BarrierTreeNode old_c = nodes[c];
    BarrierTreeNode& slot_n = nodes[n];
    slot_n.address_range = old_c.address_range;
    slot_n.SetChild(1, c);
    slot_n.SetChild(0, old_c.Child(0));
    slot_n.SetRed(n == root_index ? false : old_c.IsRed());
    BarrierTreeNode& slot_c = nodes[c];
    slot_c.address_range = old_n.address_range;
    slot_c.SetChild(1, old_n.Child(1));
    slot_c.SetChild(0, old_c.Child(1));
    slot_c.SetRed(old_n.IsRed());
    if (const u32 moved = old_n.Child(1); moved != 0) {
        nodes[moved].SetParent(c);
    }
    if (const u32 moved = old_c.Child(0); moved != 0) {
        nodes[moved].SetParent(n);
    }
}

u32 BarrierTracker::AllocateNode() {
    if (free.empty()) {
        // The size includes the unused index 0, so a limit of 100 allows indices 1 to 100 before
        // this returns 0.
        if (nodes.size() > max_nodes) {
            return 0;
        }
        nodes.emplace_back();
        return static_cast<u32>(nodes.size() - 1);
    }
    const u32 node = free.back();
    free.pop_back();
    // Nodes of a tree dropped by Clear still link their subtrees: those flow back here.
    BarrierTreeNode& reused = nodes[node];
    for (u32 side = 0; side < 2; ++side) {
        if (const u32 child = reused.Child(side); child != 0) {
            free.push_back(child);
        }
    }
    reused.header = 0;
    return node;
}

void BarrierTracker::FreeNode(u32 node) {
    if (node != 0) {
        free.push_back(node);
    }
}

// Frees only the direct children of each root; deeper nodes follow when AllocateNode reuses their
// parents. The cost thus depends on the number of roots with children, not on the number of
// ranges. Nodes on the free list must keep their child links for this.
void BarrierTracker::Clear() {
    root_mask_valid = 0;
    u64 subtree = root_mask_subtree;
    while (subtree != 0) {
        const u32 root = static_cast<u32>(std::countr_zero(subtree)) + 1;
        subtree &= subtree - 1;
        BarrierTreeNode& slot = nodes[root];
        if (slot.header != 0) {
            for (u32 side = 0; side < 2; ++side) {
                if (const u32 child = slot.Child(side); child != 0) {
                    free.push_back(child);
                }
            }
            slot.header = 0;
        }
    }
    root_mask_subtree = 0;
    saturated = false;
}

// Appends the subtree's ranges in search order and stops at the first node whose parent link does
// not match the node it was reached from.
bool BarrierTracker::CheckSubtree(u32 node, u32 parent, std::vector<AddressRange>& order) const {
    if (node == 0) {
        return true;
    }
    const BarrierTreeNode& current = nodes[node];
    if (current.Parent() != parent) {
        return false;
    }
    if (!CheckSubtree(current.Child(0), node, order)) {
        return false;
    }
    order.push_back(current.address_range);
    return CheckSubtree(current.Child(1), node, order);
}

// Checks links, order and overlap of each tree in use, but neither colours nor balance, which
// removal is allowed to break.
bool BarrierTracker::CheckInvariants() const {
    for (u32 root = 1; root <= NumRoots; ++root) {
        if ((root_mask_valid & RootBit(root)) == 0) {
            continue;
        }
        std::vector<AddressRange> order;
        const BarrierTreeNode& slot = nodes[root];
        if (!CheckSubtree(slot.Child(0), root, order)) {
            return false;
        }
        order.push_back(slot.address_range);
        if (!CheckSubtree(slot.Child(1), root, order)) {
            return false;
        }
        // In order: strictly ascending, never inverted, and disjoint per resource.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i].range_start > order[i].range_end) {
                return false;
            }
            // Comparing neighbours is enough once the order is ascending. Ranges that merely
            // touch, such as [10, 20] and [21, 30], are allowed and stay separate.
            if (i > 0 && (!(order[i - 1] < order[i]) || order[i - 1].Overlaps(order[i]))) {
                return false;
            }
        }
    }
    return true;
}

} // namespace Vulkan
