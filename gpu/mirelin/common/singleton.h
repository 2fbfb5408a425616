// A process-wide object created on first use and freed at process exit.
#pragma once

#include <memory>

namespace Common {

template <typename T>
class Singleton {
public:
    // Creation on first use is thread-safe.
    static T* Instance() {
        static const std::unique_ptr<T> instance{new T};
        return instance.get();
    }
};

} // namespace Common
