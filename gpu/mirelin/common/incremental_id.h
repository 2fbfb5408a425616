// A process-wide source of identities: each Next() returns one more than the last, from 1.
#pragma once

#include <atomic>

namespace Common {

template <typename T>
class IncrementalIdProvider {
public:
    T Next() noexcept {
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

private:
    std::atomic<T> counter{0};
};

} // namespace Common
