// A shared mutex that prefers readers: a reader enters whenever no writer holds the lock, even
// while writers wait. For data read on hot paths and changed rarely (the rasterizer's set of
// GPU-visible guest ranges), where a waiting writer must not stall the readers.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/types.h"

namespace Common {

class SharedFirstMutex {
public:
    void lock() {
        std::unique_lock lock{mutex};
        writer_cv.wait(lock, [this] { return !writer_active && readers == 0; });
        writer_active = true;
    }
    bool try_lock() {
        std::scoped_lock lock{mutex};
        if (writer_active || readers != 0) {
            return false;
        }
        writer_active = true;
        return true;
    }
    void unlock() {
        {
            std::scoped_lock lock{mutex};
            writer_active = false;
        }
        reader_cv.notify_all();
        writer_cv.notify_one();
    }

    void lock_shared() {
        std::unique_lock lock{mutex};
        reader_cv.wait(lock, [this] { return !writer_active; });
        ++readers;
    }
    bool try_lock_shared() {
        std::scoped_lock lock{mutex};
        if (writer_active) {
            return false;
        }
        ++readers;
        return true;
    }
    void unlock_shared() {
        bool last = false;
        {
            std::scoped_lock lock{mutex};
            last = --readers == 0;
        }
        if (last) {
            writer_cv.notify_one();
        }
    }

private:
    std::mutex mutex;
    std::condition_variable reader_cv;
    std::condition_variable writer_cv;
    u32 readers = 0;
    bool writer_active = false;
};

} // namespace Common
