// A list of objects by last use: items are appended with the current tick and moved to the end
// when touched with a later one, so ticks ascend from the oldest item to the newest. Item ids are
// indices into a pool whose items keep their addresses; freed ids are reused oldest first.
#pragma once

#include <deque>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

template <typename Obj, typename Tick>
class LeastRecentlyUsedCache {
public:
    using Id = u64;
    static constexpr Id NoItem = ~Id{0};

    struct Item {
        Obj obj{};
        Tick tick{};
        Id next = NoItem;
        Id prev = NoItem;
    };

    // An unlinked item: the oldest freed one with its links cleared, or a new one.
    Id Build() {
        if (!free_items.empty()) {
            const Id id = free_items.front();
            free_items.pop_front();
            Item& item = item_pool[id];
            item.next = item.prev = NoItem;
            return id;
        }
        item_pool.emplace_back();
        return static_cast<Id>(item_pool.size() - 1);
    }

    Id Insert(Obj obj, Tick tick) {
        const Id id = Build();
        Item& item = item_pool[id];
        item.obj = obj;
        item.tick = tick;
        Attach(id);
        return id;
    }

    // Moves the item to the newest end when its tick is below `tick`.
    void Touch(Id id, Tick tick) {
        Item& item = item_pool[id];
        if (!(item.tick < tick)) {
            return;
        }
        item.tick = tick;
        if (id == last_item) {
            return;
        }
        Detach(id);
        Attach(id);
    }

    void Free(Id id) {
        Detach(id);
        free_items.push_back(id);
    }

    // Calls func(obj) for the items from the oldest on while their tick is at most `tick`
    // (compared as signed numbers); func may free the item it is given.
    template <typename Func>
    void ForEachItemBelow(Tick tick, Func&& func) {
        using Signed = std::make_signed_t<Tick>;
        Id id = first_item;
        while (id != NoItem) {
            const Item& item = item_pool[id];
            if (static_cast<Signed>(item.tick) > static_cast<Signed>(tick)) {
                break;
            }
            const Id next = item.next;
            func(item.obj);
            id = next;
        }
    }

    const Item& GetItem(Id id) const {
        return item_pool[id];
    }
    Id First() const {
        return first_item;
    }
    Id Last() const {
        return last_item;
    }

private:
    void Attach(Id id) {
        Item& item = item_pool[id];
        item.prev = last_item;
        item.next = NoItem;
        if (last_item != NoItem) {
            item_pool[last_item].next = id;
        } else {
            first_item = id;
        }
        last_item = id;
    }

    void Detach(Id id) {
        Item& item = item_pool[id];
        if (item.prev != NoItem) {
            item_pool[item.prev].next = item.next;
        } else {
            ASSERT_MSG(first_item == id, "LRU item {} is not linked", id);
            first_item = item.next;
        }
        if (item.next != NoItem) {
            item_pool[item.next].prev = item.prev;
        } else {
            last_item = item.prev;
        }
        item.next = item.prev = NoItem;
    }

    std::deque<Item> item_pool;
    std::deque<Id> free_items;
    Id first_item = NoItem;
    Id last_item = NoItem;
};

} // namespace Common
