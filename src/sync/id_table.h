// The kernel objects of a family by identifier, found without a lock, and the records behind
// them. Records are never given back to the host: a deleted record waits in its family's pool
// for the next creation, so a thread that found it just before the deletion still touches a
// record of the family, and its identifier check (made under the record's own lock, or as part
// of the record's state word) tells it that the object is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace sync_detail {

// Identifiers below 2^32 sit in a two-level table of atomic pointers, whose leaves are made as
// identifiers reach them; larger ones (far beyond what a run hands out) in a map under a lock.
// Set is called under the family's creation lock; Find from anywhere.
template <typename T>
class IdTable {
public:
    T* Find(uint64_t id) const {
        if (id >> 32 != 0) {
            std::lock_guard guard(large_lock_);
            const auto it = large_.find(id);
            return it != large_.end() ? it->second : nullptr;
        }
        const Leaf* leaf = leaves_[id >> kLeafBits].load(std::memory_order_acquire);
        return leaf != nullptr ? leaf->slots[id & kLeafMask].load(std::memory_order_acquire) : nullptr;
    }

    // False when there is no memory for the entry.
    bool Set(uint64_t id, T* object) {
        if (id >> 32 != 0) {
            std::lock_guard guard(large_lock_);
            try {
                if (object != nullptr) {
                    large_[id] = object;
                } else {
                    large_.erase(id);
                }
            } catch (const std::bad_alloc&) {
                return false;
            }
            return true;
        }
        std::atomic<Leaf*>& top = leaves_[id >> kLeafBits];
        Leaf* leaf = top.load(std::memory_order_acquire);
        if (leaf == nullptr) {
            if (object == nullptr) return true;
            leaf = static_cast<Leaf*>(std::calloc(1, sizeof(Leaf)));  // zero: every slot empty
            if (leaf == nullptr) return false;
            top.store(leaf, std::memory_order_release);
        }
        leaf->slots[id & kLeafMask].store(object, std::memory_order_release);
        return true;
    }

private:
    static constexpr unsigned kLeafBits = 16;
    static constexpr uint64_t kLeafMask = (uint64_t{1} << kLeafBits) - 1;
    struct Leaf {
        std::atomic<T*> slots[size_t{1} << kLeafBits];
    };
    std::atomic<Leaf*> leaves_[size_t{1} << (32 - kLeafBits)]{};
    mutable std::mutex large_lock_;
    std::unordered_map<uint64_t, T*> large_;
};

// Records of one family: taken at creation, given back when the object is deleted and nobody is
// inside a call on it any more. Both under the family's creation lock.
template <typename T>
class RecordPool {
public:
    T* Take() {
        if (!free_.empty()) {
            T* record = free_.back();
            free_.pop_back();
            return record;
        }
        return new (std::nothrow) T{};
    }
    void Give(T* record) {
        try {
            free_.push_back(record);
        } catch (const std::bad_alloc&) {
            // The record is only kept out of reuse.
        }
    }

private:
    std::vector<T*> free_;
};

}  // namespace sync_detail
