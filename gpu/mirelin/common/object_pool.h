// Chunked storage that hands out objects one by one and takes them all back at once. After a
// release the pool keeps one chunk as large as the largest working set it has seen.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/assert.h"

namespace Common {

template <typename T>
    requires std::is_destructible_v<T>
class ObjectPool {
public:
    explicit ObjectPool(std::size_t chunk_size = 8192) : new_chunk_size{chunk_size} {
        ASSERT_MSG(chunk_size > 0, "object pool chunks need room for at least one object");
        node = &chunks.emplace_back(new_chunk_size);
    }

    // Objects still held are destroyed with the pool.
    ~ObjectPool() {
        for (Chunk& chunk : chunks) {
            DestroyObjects(chunk);
        }
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
        requires std::is_constructible_v<T, Args...>
    T* Create(Args&&... args) {
        if (node->used_objects == node->num_objects) {
            node = &chunks.emplace_back(new_chunk_size);
        }
        T* object = std::construct_at(&node->storage[node->used_objects].object,
                                      std::forward<Args>(args)...);
        ++node->used_objects;
        return object;
    }

    // Destroys every object; the memory stays for the next round.
    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        Chunk& first = chunks.front();
        if (first.used_objects == first.num_objects && chunks.size() > 1) {
            // Objects spilled into later chunks: merge the room into one chunk. A single chunk
            // that is exactly full already has the room and is kept.
            const std::size_t total = first.num_objects + (chunks.size() - 1) * new_chunk_size;
            for (Chunk& chunk : chunks) {
                DestroyObjects(chunk);
            }
            chunks.clear();
            chunks.emplace_back(total);
        } else {
            DestroyObjects(first);
            chunks.erase(chunks.begin() + 1, chunks.end());
        }
        chunks.shrink_to_fit();
        node = &chunks.front();
    }

    // Objects the current chunks have room for (for owners that size their pools).
    [[nodiscard]] std::size_t Capacity() const noexcept {
        std::size_t total = 0;
        for (const Chunk& chunk : chunks) {
            total += chunk.num_objects;
        }
        return total;
    }

    [[nodiscard]] std::size_t ChunkCount() const noexcept {
        return chunks.size();
    }

private:
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };

    union Storage {
        Storage() noexcept : dummy{} {}
        ~Storage() noexcept {}

        NonTrivialDummy dummy;
        T object;
    };

    struct Chunk {
        explicit Chunk(std::size_t size)
            : num_objects{size}, storage{std::make_unique<Storage[]>(size)} {}

        std::size_t used_objects = 0;
        std::size_t num_objects = 0;
        std::unique_ptr<Storage[]> storage;
    };

    static void DestroyObjects(Chunk& chunk) noexcept {
        for (std::size_t i = 0; i < chunk.used_objects; ++i) {
            std::destroy_at(&chunk.storage[i].object);
        }
        chunk.used_objects = 0;
    }

    Chunk* node = nullptr;
    std::vector<Chunk> chunks;
    std::size_t new_chunk_size;
};

} // namespace Common
